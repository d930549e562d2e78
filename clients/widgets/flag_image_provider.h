// Country flags for the locations list ("image://flags/<code>"): the picture of the upper-
// cased code from the flag set built into the resources, scaled to the requested size with
// rounded corners; a grey rounded placeholder for a code without a picture.
#pragma once

#include <QQuickImageProvider>

namespace vorn::ui {

class FlagImageProvider : public QQuickImageProvider {
 public:
  static constexpr int kWidth = 24;
  static constexpr int kHeight = 18;
  static constexpr qreal kRadius = 3;

  FlagImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // Whether the set holds a picture for the code.
  static bool hasFlag(const QString& code);
};

}  // namespace vorn::ui
