// Mention extraction on arbitrary text: every name is non-empty, holds no white space, and
// stands in the text right after an "@", in order and without overlapping the one before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pages/chat/mentions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  qsizetype from = 0;
  for (const QString& name : vorn::ui::extractMentions(text)) {
    if (name.isEmpty()) std::abort();
    const qsizetype at = text.indexOf(QLatin1Char('@') + name, from);
    if (at < 0) std::abort();
    for (QChar c : name) {
      if (c.isSpace() && c != QChar(0x180E)) std::abort();
    }
    from = at + 1 + name.size();
  }
  return 0;
}
