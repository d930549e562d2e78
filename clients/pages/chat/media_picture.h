// A chat picture drawn by the item itself: decoded off the UI thread from a local file only
// (the media cache's), at most `maxDecodeSize` pixels on its longer side and within Qt's
// allocation limit, then painted to cover or fit the item, with rounded corners. Anything
// that is not a local file, or does not decode, ends in the error status, and the page shows
// its fallback or the broken-image icon.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace vorn::ui {

class MediaPicture : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(int maxDecodeSize READ maxDecodeSize WRITE setMaxDecodeSize NOTIFY maxDecodeSizeChanged)
  Q_PROPERTY(bool crop READ crop WRITE setCrop NOTIFY cropChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(QSize pictureSize READ pictureSize NOTIFY statusChanged)

 public:
  enum Status { Null, Loading, Ready, Error };
  Q_ENUM(Status)

  explicit MediaPicture(QQuickItem* parent = nullptr);
  ~MediaPicture() override;

  QUrl source() const { return source_; }
  void setSource(const QUrl& source);
  int maxDecodeSize() const { return max_decode_; }
  void setMaxDecodeSize(int pixels);
  bool crop() const { return crop_; }
  void setCrop(bool crop);
  qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  Status status() const { return status_; }
  QSize pictureSize() const { return image_.size(); }

  void paint(QPainter* painter) override;

  // The decoding itself: the picture in the file, its longer side at most `maxSide`; a null
  // image when the file cannot be read or decoded.
  static QImage decode(const QString& file, int maxSide);

 signals:
  void sourceChanged();
  void maxDecodeSizeChanged();
  void cropChanged();
  void radiusChanged();
  void statusChanged();

 private:
  void load();
  void finish(quint64 generation, QImage image);

  QUrl source_;
  int max_decode_ = 1024;
  bool crop_ = true;
  qreal radius_ = 0;
  Status status_ = Null;
  QImage image_;
  quint64 generation_ = 0;
};

}  // namespace vorn::ui
