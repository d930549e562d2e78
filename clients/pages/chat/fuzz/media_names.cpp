// The names and paths the chat takes from messages: a file's name reduced for its private
// copy never leaves the directory, names the directory itself, holds control characters or
// exceeds 255 bytes, and keeps a short extension; a media path that is already a path stays
// as it is.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pages/chat/media_kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  const QString name = vorn::ui::reducedFileName(text);
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) std::abort();
  if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) std::abort();
  if (name.toUtf8().size() > 255) std::abort();
  for (QChar c : name) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control) std::abort();
  }
  if (vorn::ui::reducedFileName(name) != name) std::abort();  // reducing twice changes nothing
  // A short extension of the last component survives the cut.
  const QString last = text.mid(std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\'))) + 1);
  const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) {
    const QString ext = last.mid(dot);
    bool plain = ext.size() <= 8;
    for (QChar c : ext) plain = plain && c.unicode() >= 0x21 && c.unicode() < 0x7F;
    if (plain && name != QLatin1String("file") && !name.endsWith(ext)) std::abort();
  }

  const QString path = vorn::ui::extractMediaPath(text);
  if (text.startsWith(QLatin1Char('/')) && path != text) std::abort();
  (void)vorn::ui::fileCardParts(text);
  (void)vorn::ui::mimeTypeForExtension(vorn::ui::fileExtension(text));
  return 0;
}
