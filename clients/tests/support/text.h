// Short forms for the texts tests compare.
#pragma once

#include <QString>
#include <ostream>

// Failed comparisons show texts as texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace vorn::ui::test {

inline QString q(const char* text) {
  return QString::fromUtf8(text);
}

// The start of every direct list, spelled out once for the tests.
inline const QString kFixedDirectList = QStringLiteral(
    "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,223.5.5.5/32,223.6.6.6/32,119.29.29.29/32,119.28.28.28/32,"
    "114.114.114.114/32,180.76.76.76/32,1.12.12.12/32,120.53.53.53/32");

}  // namespace vorn::ui::test
