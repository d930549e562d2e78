// The one JPEG encoding of the platform bridge: baseline (not progressive), as every viewer
// the chat's files reach can show it.
#pragma once

#include <QByteArray>
#include <QImage>
#include <optional>

namespace vorn::ui {

std::optional<QByteArray> encodeBaselineJpeg(const QImage& image, int quality);

}  // namespace vorn::ui
