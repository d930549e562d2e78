// How the chat sorts and names media: the extension of a file name, the kind of attachment it
// is (picture, video or file), the MIME type a file is uploaded with, the icon of a file card,
// the media path a message names in the form the cache takes, the name a downloaded file is
// opened under, and the texts shown beside media (durations, the size limit).
#pragma once

#include <QColor>
#include <QString>

namespace vorn::ui {

enum class MediaKind { picture, video, file };

// The text after the last "." of the name (the whole name when it has none), lower-cased.
QString fileExtension(const QString& name);
bool isImageExtension(const QString& ext);
bool isVideoExtension(const QString& ext);
MediaKind mediaKindOf(const QString& ext);
QString mimeTypeForExtension(const QString& ext);

struct FileIcon {
  QString glyph;  // a Material Icons code point
  QColor color;
};
FileIcon fileIcon(const QString& ext);

// "" stays ""; a text that begins with "/" is used as it is; anything else is read as a URI
// and its path is used (unchanged when it does not parse). A message's media never name a
// place to fetch from: the path only selects a file through the chat's download call.
QString extractMediaPath(const QString& mediaPath);

// The name a file from the chat is saved or opened under: the last component of `name`
// without "/", "\", NUL or control characters; "", "." and ".." become "file"; at most 255
// bytes of UTF-8, cut before the extension so that the extension stays.
QString reducedFileName(const QString& name);

// A file message's content: "<name>|<size text>"; without "|" the whole content is the name.
struct FileCardParts {
  QString name;
  QString size;
};
FileCardParts fileCardParts(const QString& content);

// "03:07", "1:02:03".
QString formatDuration(qint64 milliseconds);

// The media budget in MiB with one decimal, rounded down ("9.9" for 10 MiB − 64 KiB).
QString budgetInMiB(qint64 bytes);

}  // namespace vorn::ui
