// Mention extraction on arbitrary text against the pattern it stands for, @(\S+), with
// white space as that pattern's \s reads it (not Unicode's White_Space: U+0085 is no space
// there, U+FEFF is).
#include <QRegularExpression>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pages/chat/mentions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QRegularExpression pattern(QStringLiteral(
      "@([^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
      "\\x{3000}\\x{FEFF}]+)"));
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QStringList expected;
  for (auto it = pattern.globalMatch(text); it.hasNext();) expected.append(it.next().captured(1));
  if (vorn::ui::extractMentions(text) != expected) std::abort();
  return 0;
}
