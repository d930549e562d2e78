// A real Debian package made for one test with dpkg-deb: the update's installer, whose
// control data carries the version the test gives it.
#pragma once

#include <QByteArray>
#include <QString>

namespace vorn::ui::test {

// The package's bytes (uncompressed, so `payload` bytes of filler make it that much larger),
// or an empty array when dpkg-deb could not build it.
QByteArray debianPackage(const QString& version, qsizetype payload = 0);

}  // namespace vorn::ui::test
