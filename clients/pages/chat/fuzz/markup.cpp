// The message markup on arbitrary text: each line's spans put back together with their
// markers give the line again (so the shown text is the input less the markers of the
// matches), the scanner agrees with the pattern it stands for, and the document built from
// the text holds exactly the spans' text.
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextDocument>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pages/chat/inline_markup.h"
#include "pages/chat/markup_document.h"

namespace {

using vorn::ui::MarkupSpan;
using S = MarkupSpan::Style;

void require(bool ok) {
  if (!ok) std::abort();
}

QString marker(S style) {
  switch (style) {
    case S::bold: return QStringLiteral("**");
    case S::italic: return QStringLiteral("*");
    case S::code: return QStringLiteral("`");
    case S::strike: return QStringLiteral("~~");
    default: return {};
  }
}

bool terminator(QChar c) {
  return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029);
}

void checkLine(QStringView line) {
  const auto spans = vorn::ui::parseInlineMarkdown(line);
  require(!spans.isEmpty());
  QString rebuilt;
  for (const auto& s : spans) {
    require(s.style != S::bullet && s.style != S::lineBreak);
    if (s.style != S::plain) {
      require(!s.text.isEmpty());
      for (QChar c : s.text) require(!terminator(c));
    }
    rebuilt += marker(s.style) + s.text + marker(s.style);
  }
  require(rebuilt == line);

  if (line.size() > 200) return;
  static const QRegularExpression pattern(QStringLiteral(
      "(\\*\\*([^\\n\\r\\x{2028}\\x{2029}]+?)\\*\\*|\\*([^\\n\\r\\x{2028}\\x{2029}]+?)\\*|"
      "`([^\\n\\r\\x{2028}\\x{2029}]+?)`|~~([^\\n\\r\\x{2028}\\x{2029}]+?)~~)"));
  qsizetype matches = 0;
  for (auto it = pattern.globalMatch(line); it.hasNext(); it.next()) ++matches;
  qsizetype styled = 0;
  for (const auto& s : spans) styled += s.style != S::plain ? 1 : 0;
  require(matches == styled);
}

// Line breaks as the document stores them: a text cursor starts a new block at each of
// these characters.
QString blocks(QString text) {
  for (QChar& c : text) {
    if (c == QLatin1Char('\r') || c == QChar(0x2029) || c == QChar(0xFDD0) || c == QChar(0xFDD1)) c = QLatin1Char('\n');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char name[] = "vorn_chat_fuzz_markup";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  (void)app;

  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) checkLine(line);

  const auto spans = vorn::ui::markupSpans(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  QTextDocument doc;
  vorn::ui::buildMarkdownText(doc, text, vorn::ui::MarkupStyle::bubble());
  require(blocks(doc.toRawText()) == blocks(vorn::ui::plainTextOf(spans)));
  (void)vorn::ui::bubbleText(text);
  return 0;
}
