/*
 * Sorts and shapes the names and values that arrive with chat media. Extensions are taken from a
 * name, lower-cased by fileExtension and matched against fixed lower-case lists to choose a media
 * kind, a MIME type or an icon. Message paths are reduced to a path, and file names to one bounded
 * component. Durations and byte budgets are formatted for display. oneOf compares exactly, so an
 * upper-case extension matches only after it has passed through fileExtension.
 */
#include "pages/chat/media_kinds.h"

#include <QUrl>
#include <array>

namespace vorn::ui {
namespace {

bool oneOf(const QString& ext, std::initializer_list<const char*> list) {
  for (const char* e : list) {
    if (ext == QLatin1String(e)) return true;
  }
  return false;
}

constexpr int kMaxNameBytes = 255;

}  // namespace

QString fileExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // Without a dot the whole name is returned, lower-cased: "README" gives "readme", and "a.tar.GZ"
  // gives "gz".
  return (dot < 0 ? name : name.mid(dot + 1)).toLower();
}

bool isImageExtension(const QString& ext) {
  return oneOf(ext, {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "bmp", "tiff", "tif", "svg"});
}

bool isVideoExtension(const QString& ext) {
  return oneOf(ext, {"mp4", "mov", "avi", "webm", "mkv", "3gp", "m4v", "flv", "wmv", "ts"});
}

MediaKind mediaKindOf(const QString& ext) {
  if (isImageExtension(ext)) return MediaKind::picture;
  if (isVideoExtension(ext)) return MediaKind::video;
  return MediaKind::file;
}

QString mimeTypeForExtension(const QString& ext) {
  struct Entry {
    std::initializer_list<const char*> exts;
    const char* type;
  };
  static const std::array<Entry, 18> table{{
      {{"pdf"}, "application/pdf"},
      {{"txt", "log"}, "text/plain"},
      {{"doc"}, "application/msword"},
      {{"docx"}, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {{"xls"}, "application/vnd.ms-excel"},
      {{"xlsx"}, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {{"ppt"}, "application/vnd.ms-powerpoint"},
      {{"pptx"}, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {{"zip"}, "application/zip"},
      {{"rar"}, "application/x-rar-compressed"},
      {{"json"}, "application/json"},
      {{"xml"}, "application/xml"},
      {{"csv"}, "text/csv"},
      {{"html"}, "text/html"},
      {{"mp3"}, "audio/mpeg"},
      {{"wav"}, "audio/wav"},
      {{"aac"}, "audio/aac"},
      {{"md"}, "text/markdown"},
  }};
  // The first entry whose list holds the extension wins. Anything unlisted falls back to
  // application/octet-stream.
  for (const Entry& e : table) {
    if (oneOf(ext, e.exts)) return QString::fromLatin1(e.type);
  }
  return QStringLiteral("application/octet-stream");
}

FileIcon fileIcon(const QString& ext) {
  // Material colours: red accent, blue grey, blue, green, orange, amber, purple.
  if (ext == QLatin1String("pdf")) return {QStringLiteral("\ue415"), QColor(0xFF, 0x52, 0x52)};
  if (oneOf(ext, {"txt", "log", "md"})) return {QStringLiteral("\ue873"), QColor(0x60, 0x7D, 0x8B)};
  if (oneOf(ext, {"doc", "docx"})) return {QStringLiteral("\uef42"), QColor(0x21, 0x96, 0xF3)};
  if (oneOf(ext, {"xls", "xlsx", "csv"})) return {QStringLiteral("\ue265"), QColor(0x4C, 0xAF, 0x50)};
  if (oneOf(ext, {"ppt", "pptx"})) return {QStringLiteral("\ue41b"), QColor(0xFF, 0x98, 0x00)};
  if (oneOf(ext, {"zip", "rar", "7z", "tar", "gz"})) return {QStringLiteral("\ueb2c"), QColor(0xFF, 0xC1, 0x07)};
  if (oneOf(ext, {"mp3", "wav", "aac", "flac"})) return {QStringLiteral("\ueb82"), QColor(0x9C, 0x27, 0xB0)};
  return {QStringLiteral("\ue24d"), QColor(0xFF8E8E93u)};
}

QString extractMediaPath(const QString& mediaPath) {
  // Empty input and absolute paths come back untouched. A string that parses as a strict URL gives
  // its path part, and anything else is returned as it came.
  if (mediaPath.isEmpty() || mediaPath.startsWith(QLatin1Char('/'))) return mediaPath;
  const QUrl url(mediaPath, QUrl::StrictMode);
  if (!url.isValid()) return mediaPath;
  return url.path();
}

QString reducedFileName(const QString& name) {
  // Both separator kinds are stripped in turn, so "a/b\c.txt" and "a\b/c.txt" both end as "c.txt".
  QString last = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
  last = last.mid(last.lastIndexOf(QLatin1Char('\\')) + 1);
  QString clean;
  clean.reserve(last.size());
  for (QChar c : last) {
    // Drops C0 controls, DEL and any other control-category character, so no line break or tab
    // survives in the name.
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control) continue;
    clean.append(c);
  }
  // A name that is empty or would refer to a directory becomes "file".
  if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..")) return QStringLiteral("file");
  if (clean.toUtf8().size() <= kMaxNameBytes) return clean;
  // Too long: the stem is cut (whole characters), the extension kept when it leaves room.
  const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
  QString ext = dot > 0 ? clean.mid(dot) : QString();
  // An extension longer than half the limit, meaning over 127 bytes, is dropped so the stem keeps
  // room.
  if (ext.toUtf8().size() > kMaxNameBytes / 2) ext.clear();
  QString stem = ext.isEmpty() ? clean : clean.left(dot);
  const qsizetype room = kMaxNameBytes - ext.toUtf8().size();
  while (!stem.isEmpty() && stem.toUtf8().size() > room) {
    // A low surrogate is chopped together with its high half, so the cut never splits a character.
    // The byte count is taken again on each pass.
    stem.chop(stem.size() >= 2 && stem.at(stem.size() - 1).isLowSurrogate() ? 2 : 1);
  }
  return stem + ext;
}

FileCardParts fileCardParts(const QString& content) {
  const QStringList parts = content.split(QLatin1Char('|'));
  // Anything after a second "|" is ignored. Without a "|" the second part is empty.
  return {parts.value(0), parts.size() >= 2 ? parts.at(1) : QString()};
}

QString formatDuration(qint64 milliseconds) {
  const qint64 totalSeconds = std::max<qint64>(0, milliseconds / 1000);
  const qint64 hours = totalSeconds / 3600;
  // Hours are not wrapped, while minutes and seconds are taken modulo 60. 3725000 ms is 3725 s,
  // which gives "1:02:05"; under an hour only "mm:ss" is shown.
  const qint64 minutes = totalSeconds / 60 - 60 * hours;
  const qint64 seconds = totalSeconds - 60 * (totalSeconds / 60);
  const QString mmss = QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
  return hours == 0 ? mmss : QStringLiteral("%1:").arg(hours) + mmss;
}

QString budgetInMiB(qint64 bytes) {
  // Truncates to tenths of a MiB: 1572864 bytes gives 15 tenths, shown as "1.5".
  const qint64 tenths = bytes * 10 / (1024 * 1024);
  return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

}  // namespace vorn::ui
