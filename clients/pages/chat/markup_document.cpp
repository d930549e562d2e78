/*
 * Turns message text into a QTextDocument by feeding markupSpans output through one QTextCursor.
 * Each run is inserted with a copy of a base character format, changed for its style. Each
 * line-break run starts a new block with the base formats. bubbleText separately caps how much
 * text a bubble shows.
 */
#include "pages/chat/markup_document.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "pages/chat/inline_markup.h"

namespace vorn::ui {

void buildMarkdownText(QTextDocument& document, const QString& text, const MarkupStyle& style) {
  // Clearing first makes the call replace the content rather than append to it, so one document
  // can be rebuilt for new text.
  document.clear();
  document.setDocumentMargin(0);
  QFont base = document.defaultFont();
  base.setPixelSize(static_cast<int>(style.basePixels));
  document.setDefaultFont(base);

  QTextBlockFormat block;
  // A value of zero or less leaves the block line height alone, as bubble() does.
  if (style.lineHeightPercent > 0) block.setLineHeight(style.lineHeightPercent, QTextBlockFormat::ProportionalHeight);
  QTextCharFormat plain;
  plain.setForeground(style.text);
  plain.setProperty(QTextFormat::FontPixelSize, static_cast<int>(style.basePixels));

  QTextCursor cursor(&document);
  cursor.setBlockFormat(block);
  // Setting the first block's formats here gives an empty first line the same size and colour as
  // the blocks insertBlock makes later.
  cursor.setBlockCharFormat(plain);
  // A carriage return before a line feed would read as a line break of its own.
  const QString lines = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  for (const auto& span : markupSpans(lines)) {
    QTextCharFormat f = plain;
    switch (span.style) {
      case MarkupSpan::Style::lineBreak:
        cursor.insertBlock(block, plain);
        continue;
      case MarkupSpan::Style::plain:
        break;
      case MarkupSpan::Style::bold:
        f.setFontWeight(QFont::Bold);
        break;
      case MarkupSpan::Style::italic:
        f.setFontItalic(true);
        break;
      case MarkupSpan::Style::code:
        f.setFontFamilies({QStringLiteral("monospace")});
        f.setFontStyleHint(QFont::Monospace);
        f.setProperty(QTextFormat::FontPixelSize, static_cast<int>(style.codePixels));
        f.setBackground(style.codeBackground);
        break;
      case MarkupSpan::Style::strike:
        f.setFontStrikeOut(true);
        break;
      case MarkupSpan::Style::bullet:
        f.setFontWeight(QFont::Bold);
        f.setForeground(style.brand);
        break;
    }
    cursor.insertText(span.text, f);
  }
}

QString bubbleText(const QString& content) {
  if (content.size() <= kBubbleTextLimit) return content;
  qsizetype cut = kBubbleTextLimit;
  // Cutting at 4000 would split a surrogate pair when unit 3999 is its high half. In that case
  // that half is dropped too, and 3999 units come before the ellipsis.
  if (content.at(cut - 1).isHighSurrogate()) --cut;
  return content.left(cut) + QStringLiteral("…");
}

}  // namespace vorn::ui
