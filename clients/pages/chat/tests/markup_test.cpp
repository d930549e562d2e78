// The inline markup: spans of a line, lines and bullets, the scanner against the pattern it
// stands for, and the document built from it (formats, literal content, the bubble's cut).
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <gtest/gtest.h>

#include "pages/chat/inline_markup.h"
#include "pages/chat/markup_document.h"
#include "support/chat_test_support.h"

namespace vorn::ui::test {
namespace {

using S = MarkupSpan::Style;

// Renders spans as "style[text] " for failure messages. The names are indexed by the style's
// integer value, so they must keep the order of MarkupSpan::Style: plain, bold, italic, code,
// strike, bullet, then line break.
std::string dump(const QList<MarkupSpan>& spans) {
  static const char* names[] = {"plain", "bold", "italic", "code", "strike", "bullet", "br"};
  std::string out;
  for (const auto& s : spans) out += std::string(names[static_cast<int>(s.style)]) + "[" + s.text.toStdString() + "] ";
  return out;
}

TEST(InlineMarkup, SpansOfALine) {
  struct Case {
    QString line;
    QList<MarkupSpan> spans;
  };
  // An opening marker needs a closing one with at least one character between. So "***" is no bold
  // span, since bold needs five characters, but it is an italic "*". "****" gives that italic span
  // plus a plain "*" left over. "~~~x~~" lazily closes at the first "~~" after "~x".
  const Case cases[] = {
      {QStringLiteral("**bold** and *it* then `code` or ~~gone~~"),
       {{S::bold, "bold"}, {S::plain, " and "}, {S::italic, "it"}, {S::plain, " then "}, {S::code, "code"},
        {S::plain, " or "}, {S::strike, "gone"}}},
      {QStringLiteral("2*3*4"), {{S::plain, "2"}, {S::italic, "3"}, {S::plain, "4"}}},
      {QStringLiteral("**open"), {{S::plain, "**open"}}},
      {QStringLiteral("**a *b* c**"), {{S::bold, "a *b* c"}}},  // no nesting
      {QStringLiteral("***"), {{S::italic, "*"}}},
      {QStringLiteral("****"), {{S::italic, "*"}, {S::plain, "*"}}},
      {QStringLiteral("**"), {{S::plain, "**"}}},
      {QStringLiteral("``"), {{S::plain, "``"}}},
      {QStringLiteral("~~~x~~"), {{S::strike, "~x"}}},
      {QStringLiteral("a*b\u2028c*d"), {{S::plain, "a*b\u2028c*d"}}},  // "." stops at line terminators
      {QString(), {{S::plain, ""}}},
      {QStringLiteral("`<a href=\"x\">`"), {{S::code, "<a href=\"x\">"}}},
  };
  // The actual spans are printed through dump, so a mismatch shows every span and its style, not
  // only that the lists differ.
  for (const auto& c : cases) EXPECT_EQ(parseInlineMarkdown(c.line), c.spans) << c.line.toStdString() << " -> " << dump(parseInlineMarkdown(c.line));
}

TEST(InlineMarkup, LinesAndBullets) {
  struct Case {
    QString text;
    QList<MarkupSpan> spans;
  };
  // Every newline between lines becomes one lineBreak span with empty text, so an empty line shows
  // as an empty plain span between two breaks.
  const MarkupSpan br{S::lineBreak, {}};
  // A line starting with "- " or "* " turns that prefix into this fixed indented bullet text. "-x"
  // without the space stays plain, and "*y*" at a line start is italic.
  const MarkupSpan bullet{S::bullet, QStringLiteral("  • ")};
  const Case cases[] = {
      {QStringLiteral("- one\n- two"), {bullet, {S::plain, "one"}, br, bullet, {S::plain, "two"}}},
      {QStringLiteral("a\n\nb"), {{S::plain, "a"}, br, {S::plain, ""}, br, {S::plain, "b"}}},
      {QStringLiteral("* **x**"), {bullet, {S::bold, "x"}}},
      {QStringLiteral("\n- x"), {{S::plain, ""}, br, bullet, {S::plain, "x"}}},
      {QStringLiteral("-x\n*y*"), {{S::plain, "-x"}, br, {S::italic, "y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(markupSpans(c.text), c.spans) << c.text.toStdString() << " -> " << dump(markupSpans(c.text));
}

// The scanner stands for the pattern below, with "." as any code unit but a line terminator.
TEST(InlineMarkup, MatchesThePatternOnRandomLines) {
  // The alternatives are tried in order bold, italic, code, strike at each position. Each body is
  // lazy and must not hold \n, \r, U+2028 or U+2029, so a marker pair across a line terminator
  // never matches.
  const QRegularExpression pattern(QStringLiteral(
      "(\\*\\*([^\\n\\r\\x{2028}\\x{2029}]+?)\\*\\*|\\*([^\\n\\r\\x{2028}\\x{2029}]+?)\\*|"
      "`([^\\n\\r\\x{2028}\\x{2029}]+?)`|~~([^\\n\\r\\x{2028}\\x{2029}]+?)~~)"));
  // The markers are doubled so that pairs of them turn up often. "\r" and U+2028 check that both
  // kinds of line terminator stop a span.
  const QString alphabet = QStringLiteral("**`~~ab \r\u2028");
  // The fixed seed makes the 3000 random lines, each 0 to 23 characters long, the same on every
  // run.
  QRandomGenerator random(12345);
  for (int round = 0; round < 3000; ++round) {
    QString line;
    const int n = static_cast<int>(random.bounded(24));
    for (int i = 0; i < n; ++i) line += alphabet.at(static_cast<int>(random.bounded(alphabet.size())));
    QList<MarkupSpan> expected;
    qsizetype last = 0;
    auto it = pattern.globalMatch(line);
    while (it.hasNext()) {
      const auto m = it.next();
      // Text between the end of the last match and the start of this one becomes a plain span.
      if (m.capturedStart() > last) expected.append({S::plain, line.mid(last, m.capturedStart() - last)});
      // Only one of groups 2 to 5 takes part in a match. Group g maps to style g-1, for example
      // group 3, the italic body, maps to style 2, italic.
      for (int g = 2; g <= 5; ++g) {
        if (m.capturedStart(g) >= 0) expected.append({static_cast<S>(g - 1), m.captured(g)});
      }
      last = m.capturedEnd();
    }
    if (last < line.size()) expected.append({S::plain, line.mid(last)});
    // No spans at all happens only for an empty line. The parser gives one empty plain span for
    // it, as the SpansOfALine case for QString() shows.
    if (expected.isEmpty()) expected.append({S::plain, line});
    ASSERT_EQ(parseInlineMarkdown(line), expected) << line.toStdString();
  }
}

// Every fragment of the document with its text and format.
struct Run {
  QString text;
  QTextCharFormat format;
};
// Collects the fragments of every block. A fragment is a longest run of one character format, so
// each styled span shows as a run of its own.
std::vector<Run> runs(const QTextDocument& doc) {
  std::vector<Run> out;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) out.push_back({it.fragment().text(), it.fragment().charFormat()});
  }
  return out;
}

TEST(MarkupDocument, FormatsComeFromTheSpans) {
  QTextDocument doc;
  buildMarkdownText(doc, QStringLiteral("**b** *i* `c` ~~s~~\n- item"), MarkupStyle::bubble());
  // The markers are dropped from the text. The "- " line becomes a second block whose text starts
  // with the bullet span.
  EXPECT_EQ(doc.toPlainText(), QStringLiteral("b i c s\n  • item"));
  EXPECT_EQ(doc.blockCount(), 2);
  const auto r = runs(doc);
  // Returns the format of the first run with exactly this text. If there is none, it records a
  // non-fatal failure and returns a default format, so the checks after it still run.
  auto find = [&](const QString& text) {
    for (const auto& run : r) {
      if (run.text == text) return run.format;
    }
    ADD_FAILURE() << "no run " << text.toStdString();
    return QTextCharFormat();
  };
  EXPECT_EQ(find("b").fontWeight(), QFont::Bold);
  EXPECT_TRUE(find("i").fontItalic());
  EXPECT_EQ(find("c").fontFamilies().toStringList(), QStringList{"monospace"});
  // In the bubble style, code is 14 px and plain text 15 px. The full-screen style below makes
  // code 16 px.
  EXPECT_EQ(find("c").property(QTextFormat::FontPixelSize).toInt(), 14);
  // Code gets a black background with alpha 13 of 255, a faint grey tint.
  EXPECT_EQ(find("c").background().color(), QColor(0, 0, 0, 13));
  EXPECT_TRUE(find("s").fontStrikeOut());
  EXPECT_EQ(find("  • ").foreground().color(), QColor::fromRgba(0xFF08CFBB));
  EXPECT_EQ(find("  • ").fontWeight(), QFont::Bold);
  EXPECT_EQ(find("item").property(QTextFormat::FontPixelSize).toInt(), 15);
  EXPECT_EQ(find("item").foreground().color(), QColor::fromRgb(0x1A1A1A));

  // The same document is built again. Run 0 must be the new code span, so the build has to replace
  // the earlier content rather than add to it.
  buildMarkdownText(doc, QStringLiteral("`x`"), MarkupStyle::fullScreen());
  EXPECT_EQ(runs(doc).at(0).format.property(QTextFormat::FontPixelSize).toInt(), 16);
  EXPECT_EQ(doc.begin().blockFormat().lineHeight(), 160);
}

// HTML tags, entities and link syntax must come out as plain text equal to the input. No run may
// become an anchor or an image, so nothing is fetched from or linked to the addresses.
TEST(MarkupDocument, MarkupOfTheWebStaysLiteralText) {
  const QString content = QStringLiteral(
      "<a href=\"http://127.0.0.1:1/x\">link</a> <img src=\"http://127.0.0.1:1/x\"> &amp; &lt;b&gt; [t](http://x) "
      "<style>*{}</style>");
  QTextDocument doc;
  buildMarkdownText(doc, content, MarkupStyle::bubble());
  EXPECT_EQ(doc.toPlainText(), content);
  for (const auto& run : runs(doc)) {
    EXPECT_FALSE(run.format.isAnchor());
    EXPECT_FALSE(run.format.isImageFormat());
  }
}

// The limit counts UTF-16 code units. 4000 units pass unchanged, and 4001 are cut to 4000 plus
// "…".
TEST(MarkupDocument, BubbleShowsAtMost4000CodeUnitsAndAnEllipsis) {
  EXPECT_EQ(bubbleText(QString(4000, 'x')), QString(4000, 'x'));
  EXPECT_EQ(bubbleText(QString(4001, 'x')), QString(4000, 'x') + QStringLiteral("…"));
  // A character that straddles the limit goes whole.
  const QString astral = QString(3999, 'x') + QStringLiteral("\U0001F600") + QStringLiteral("tail");
  // The emoji is a surrogate pair at units 3999 and 4000. Cutting at 4000 would split it, so the
  // pair is dropped whole and 3999 "x" remain before the ellipsis.
  EXPECT_EQ(bubbleText(astral), QString(3999, 'x') + QStringLiteral("…"));
}

}  // namespace
}  // namespace vorn::ui::test
