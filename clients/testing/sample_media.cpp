/*
 * Makes sample media in memory and posts it into a ChatWorld. samplePicture paints a landscape and
 * encodes it, samplePdf writes a one-page PDF with a valid cross-reference table, and sampleZip
 * gives an empty archive. seedMediaConversation stores these bytes with put_media and posts the
 * returned paths as messages through sayMedia, one per card kind. makeTestClip encodes a clip with
 * an external ffmpeg process.
 */
#include "testing/sample_media.h"

#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "pages/chat/file_size.h"
#include "testing/sample_chat.h"

namespace vorn::ui::testing {
namespace {

// Turns Qt bytes into the std::string that put_media takes.
std::string bytes(const QByteArray& b) { return b.toStdString(); }

}  // namespace

QByteArray samplePicture(QSize size, const char* format) {
  // Every pixel is covered by the gradient fill below, so the image needs no clearing first.
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = size.width(), h = size.height();
  // A vertical gradient, from sky blue at the top to a warm tone at the bottom.
  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, QColor(0x4F, 0xA3, 0xE0));
  sky.setColorAt(1, QColor(0xF6, 0xD3, 0x9B));
  p.fillRect(image.rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF, 0xE0, 0x82));
  // Both radii are a fraction of the height, so the sun stays round; for 1600x1000 its centre is
  // (1152, 320) and its radius 120.
  p.drawEllipse(QPointF(w * 0.72, h * 0.32), h * 0.12, h * 0.12);
  // Both hills close along the right and bottom edges; the far one is drawn first so the near one
  // covers its lower part.
  QPainterPath far;
  far.moveTo(0, h * 0.7);
  far.cubicTo(w * 0.25, h * 0.45, w * 0.45, h * 0.75, w * 0.7, h * 0.55);
  far.cubicTo(w * 0.85, h * 0.45, w, h * 0.6, w, h * 0.6);
  far.lineTo(w, h);
  far.lineTo(0, h);
  p.setBrush(QColor(0x5C, 0x8F, 0x6B));
  p.drawPath(far);
  QPainterPath near;
  near.moveTo(0, h * 0.85);
  near.cubicTo(w * 0.3, h * 0.7, w * 0.6, h * 0.95, w, h * 0.78);
  near.lineTo(w, h);
  near.lineTo(0, h);
  p.setBrush(QColor(0x2F, 0x6B, 0x4F));
  p.drawPath(near);
  // The painter must end before the image is saved, or the encoder could see an unfinished image.
  p.end();
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  // Quality 90 applies to lossy formats; if encoding fails, out stays empty.
  image.save(&buffer, format, 90);
  return out;
}

QByteArray samplePdf() {
  // Objects with their byte offsets in the cross-reference table, as a reader checks them.
  const QByteArray stream = "BT /F1 18 Tf 72 720 Td (VornVPN connection report) Tj ET";
  QList<QByteArray> objects{
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  // Objects are numbered from 1 in list order, so references such as "2 0 R" depend on this order.
  // Each offset is taken before its object is written; after the 9-byte "%PDF-1.4\n" header,
  // object 1 starts at offset 9.
  for (int i = 0; i < objects.size(); ++i) {
    offsets.append(pdf.size());
    pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const qsizetype xref = pdf.size();
  // The table has objects + 1 entries, entry 0 being the free-list head, and each entry is 20
  // bytes: for object 1, "0000000009 00000 n " and a newline.
  pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (qsizetype o : offsets) pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
  // /Size 6 matches the table, and startxref gives the byte where "xref" begins.
  pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

// A 22-byte end-of-central-directory record whose fields after the signature are all zero, so the
// archive lists no entries.
QByteArray sampleZip() { return QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'); }

// Like say, but with media and thumbnail paths and no reply.
vorn::ChatMessageItem sayMedia(vorn::peers::ChatWorld& world, const std::string& device, std::int64_t room,
                               const std::string& type, const std::string& content, const std::string& mediaPath,
                               const std::string& thumbnailPath, const QDateTime& at) {
  vorn::ChatSendMessageRequest m;
  m.set_message_type(type);
  m.set_content(content);
  m.set_media_path(mediaPath);
  m.set_media_thumbnail_path(thumbnailPath);
  auto r = world.post(device, room, m, at.toMSecsSinceEpoch());
  return r ? *r : vorn::ChatMessageItem{};
}

MediaConversation seedMediaConversation(vorn::peers::ChatWorld& world, const std::string& viewerDevice,
                                        const QDateTime& now, const QByteArray& videoBytes) {
  const auto g = world.group_room();
  MediaConversation c;
  // The 1600x1000 picture and its 600x375 thumbnail share the 16:10 ratio.
  const std::string picture = world.put_media("lake.jpg", "image/jpeg", bytes(samplePicture({1600, 1000}, "JPG")));
  const std::string thumb = world.put_media("thumb_1.jpg", "image/jpeg", bytes(samplePicture({600, 375}, "JPG")));
  c.picture = sayMedia(world, ChatPeople::kMia, g, "image", "", picture, thumb, now.addSecs(-40 * 60)).message_id();
  // With no clip given, a few bytes that decode as no video stand in for it.
  const QByteArray video = videoBytes.isEmpty() ? QByteArray("not a video") : videoBytes;
  const std::string clip = world.put_media("ride.mp4", "video/mp4", bytes(video));
  const std::string poster = world.put_media("thumb_2.jpg", "image/jpeg", bytes(samplePicture({600, 450}, "JPG")));
  // The content is a formatted fixed size, not the size of the stored bytes.
  c.video = sayMedia(world, viewerDevice, g, "video", formatFileSize(13'212'876).toStdString(), clip, poster,
                     now.addSecs(-30 * 60))
                .message_id();
  const QByteArray pdf = samplePdf();
  const std::string pdfPath = world.put_media("connection-report.pdf", "application/pdf", bytes(pdf));
  // File content is "name|size", here with the PDF's real size.
  c.pdf = sayMedia(world, ChatPeople::kStaff, g, "file",
                   "connection-report.pdf|" + formatFileSize(pdf.size()).toStdString(), pdfPath, "",
                   now.addSecs(-20 * 60))
              .message_id();
  const std::string zipPath = world.put_media("logs-2024-05.zip", "application/zip", bytes(sampleZip()));
  c.zip = sayMedia(world, ChatPeople::kOmar, g, "file", "logs-2024-05.zip|" + formatFileSize(2'411'724).toStdString(),
                   zipPath, "", now.addSecs(-15 * 60))
              .message_id();
  // The stored text is 18 bytes ("#!/bin/sh" 9, "echo hi" 7, two newlines), matching "18 B".
  const std::string otherPath = world.put_media("setup.sh", "application/octet-stream", "#!/bin/sh\necho hi\n");
  c.other = sayMedia(world, ChatPeople::kOmar, g, "file", "setup.sh|18 B", otherPath, "", now.addSecs(-10 * 60))
                .message_id();
  // No thumbnail and bytes that do not decode, for the picture that fails. The six messages run
  // from 40 to 5 minutes before now, oldest first.
  const std::string heic = world.put_media("IMG_0042.heic", "image/heic", "ftypheic-not-decodable-here");
  c.broken = sayMedia(world, ChatPeople::kMia, g, "image", "", heic, "", now.addSecs(-5 * 60)).message_id();
  return c;
}

}  // namespace vorn::ui::testing

#include <QProcess>
#include <QTemporaryDir>

namespace vorn::ui::testing {

QByteArray makeTestClip(int seconds, QSize size) {
  // The directory and the clip are removed when the function returns, after the bytes are read.
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("clip.mp4"));
  QProcess ffmpeg;
  // For the defaults this asks lavfi for "testsrc=duration=4:size=640x360:rate=25", encodes it
  // with libx264 in yuv420p, and overwrites any earlier output with -y.
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                QStringLiteral("-i"),
                QStringLiteral("testsrc=duration=%1:size=%2x%3:rate=25").arg(seconds).arg(size.width()).arg(size.height()),
                QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                QStringLiteral("-y"), out});
  // waitForFinished is false when ffmpeg did not start or ran over 60 seconds; that, a crash or a
  // nonzero exit gives empty bytes.
  if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) return {};
  QFile f(out);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace vorn::ui::testing
