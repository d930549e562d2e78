// A message's text as a rich document for a read-only, selectable text view: the markup's
// runs are inserted through a text cursor with character formats, so the content is never
// read by an HTML or Markdown parser (no links, no pictures, no entities: what was typed is
// what shows).
#pragma once

#include <QColor>
#include <QString>

class QTextDocument;

namespace vorn::ui {

struct MarkupStyle {
  qreal basePixels = 15;
  qreal codePixels = 14;
  // Proportional line height in percent; 0 keeps the font's own.
  int lineHeightPercent = 0;
  QColor text = QColor::fromRgb(0x1A1A1A);
  QColor brand = QColor::fromRgba(0xFF08CFBB);
  QColor codeBackground = QColor(0, 0, 0, 13);  // black at 5 %

  static MarkupStyle bubble() { return {}; }
  static MarkupStyle fullScreen() { return {18, 16, 160}; }
};

// Replaces the document's content with the text's runs.
void buildMarkdownText(QTextDocument& document, const QString& text, const MarkupStyle& style);

// The most a bubble shows; longer texts are cut (never inside a character) and end in "…".
inline constexpr qsizetype kBubbleTextLimit = 4000;
QString bubbleText(const QString& content);

}  // namespace vorn::ui
