// The chat's small inline markup, read without any HTML or Markdown parser: **bold**, *italic*,
// `code` and ~~struck~~ within a line (no nesting: the inner text is shown as it is, inner
// markers included), and lines that begin with "- " or "* " as bullets. The result is a
// sequence of styled runs that a document builder turns into character formats.
#pragma once

#include <QList>
#include <QString>
#include <QStringView>

namespace vorn::ui {

struct MarkupSpan {
  enum class Style { plain, bold, italic, code, strike, bullet, lineBreak };
  Style style = Style::plain;
  QString text;  // empty for a line break

  friend bool operator==(const MarkupSpan&, const MarkupSpan&) = default;
};

// The spans of one line: the non-overlapping matches of
// (\*\*(.+?)\*\*|\*(.+?)\*|`(.+?)`|~~(.+?)~~) from the left, the alternatives tried in this order
// at each position, "." being any code unit but a line terminator; plain text between them.
// An empty line gives one empty plain span.
QList<MarkupSpan> parseInlineMarkdown(QStringView line);

// The whole text: lines split at line feeds; a bullet line becomes the bullet mark "  • " and
// the spans of its rest; a line break between lines (before a bullet only once a span exists).
QList<MarkupSpan> markupSpans(const QString& text);

// The text a reader sees: the spans' texts, with "\n" for line breaks.
QString plainTextOf(const QList<MarkupSpan>& spans);

}  // namespace vorn::ui
