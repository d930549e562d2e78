/*
 * Collects the mentioned names by scanning the text once: each "@" followed by one or more
 * non-space characters yields those characters.
 */
#include "pages/chat/mentions.h"

namespace vorn::ui {
namespace {

// This is the set of white space that ends a name.
bool isPatternSpace(char16_t c) {
  switch (c) {
    case u'\t': case u'\n': case u'\v': case u'\f': case u'\r': case u' ':
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // Also counts U+2000 to U+200A, the run of typographic spaces, as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

QStringList extractMentions(const QString& text) {
  QStringList names;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    if (text.at(i) != QLatin1Char('@')) {
      ++i;
      continue;
    }
    qsizetype end = i + 1;
    while (end < n && !isPatternSpace(text.at(end).unicode())) ++end;
    // A lone "@", or one directly before white space, names nobody, so the scan moves on by one
    // character.
    if (end == i + 1) {
      ++i;
      continue;
    }
    names.append(text.mid(i + 1, end - i - 1));
    // Scanning resumes after the name, so matches never overlap. For example, "@a@b" yields the
    // single name "a@b".
    i = end;
  }
  return names;
}

}  // namespace vorn::ui
