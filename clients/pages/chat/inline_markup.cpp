/*
 * Splits chat text into styled runs. Scanner precomputes, for one line, where each marker next
 * occurs. parseInlineMarkdown walks the line left to right, asks the scanner for a match at each
 * position, and emits plain runs for the gaps. markupSpans applies this line by line, adding
 * bullet marks and line-break runs, and plainTextOf flattens the runs back into the visible text.
 * At each position the first alternative that matches wins, and scanning resumes after its closing
 * marker, so spans never nest.
 */
#include "pages/chat/inline_markup.h"

#include <optional>
#include <vector>

namespace vorn::ui {
namespace {

// What "." of the markup's pattern does not match.
bool isLineTerminator(QChar c) {
  return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029);
}

// The scanner answers each alternative in constant time from tables of next occurrences, so a
// long line with many unclosed markers costs linear time, not the quadratic backtracking a
// lazy pattern would.
class Scanner {
 public:
  explicit Scanner(QStringView line) : line_(line) {
    const auto n = static_cast<size_t>(line.size());
    // none is n + 1, past every real index, so a lookup that finds no later marker compares
    // greater than n and is rejected.
    const size_t none = n + 1;
    next_star_.assign(n + 2, none);
    next_double_star_.assign(n + 2, none);
    next_tick_.assign(n + 2, none);
    next_double_tilde_.assign(n + 2, none);
    next_terminator_.assign(n + 2, none);
    // Filled right to left so each entry reuses the one after it. Entries n and n + 1 stay none,
    // which keeps lookups at inner + 1 = n in range.
    for (size_t i = n; i-- > 0;) {
      const QChar c = line[static_cast<qsizetype>(i)];
      const bool pairable = i + 1 < n;
      next_star_[i] = c == QLatin1Char('*') ? i : next_star_[i + 1];
      // A pair starts only where the next unit is the same marker. In "***" the entries for 0 and
      // 1 are themselves, and the entry for 2 is none.
      next_double_star_[i] =
          c == QLatin1Char('*') && pairable && line[static_cast<qsizetype>(i + 1)] == QLatin1Char('*') ? i : next_double_star_[i + 1];
      next_tick_[i] = c == QLatin1Char('`') ? i : next_tick_[i + 1];
      next_double_tilde_[i] =
          c == QLatin1Char('~') && pairable && line[static_cast<qsizetype>(i + 1)] == QLatin1Char('~') ? i : next_double_tilde_[i + 1];
      next_terminator_[i] = isLineTerminator(c) ? i : next_terminator_[i + 1];
    }
  }

  struct Match {
    size_t end = 0;  // one past the closing marker
    MarkupSpan span;
  };

  // The match that starts at `i`, if any.
  std::optional<Match> at(size_t i) const {
    // The order matters. For "**a**", trying italic first would match "*" with inner "*a" closed
    // by the star at 3, leaving a stray "*".
    if (auto m = delimited(i, QStringLiteral("**"), next_double_star_, MarkupSpan::Style::bold)) return m;
    if (auto m = delimited(i, QStringLiteral("*"), next_star_, MarkupSpan::Style::italic)) return m;
    if (auto m = delimited(i, QStringLiteral("`"), next_tick_, MarkupSpan::Style::code)) return m;
    return delimited(i, QStringLiteral("~~"), next_double_tilde_, MarkupSpan::Style::strike);
  }

 private:
  // marker, at least one code unit without a line terminator, the same marker: the closing
  // marker is the first occurrence after the first inner code unit (the lazy choice).
  std::optional<Match> delimited(size_t i, QStringView marker, const std::vector<size_t>& next,
                                 MarkupSpan::Style style) const {
    const size_t m = static_cast<size_t>(marker.size());
    const size_t n = static_cast<size_t>(line_.size());
    if (i + m > n || line_.sliced(static_cast<qsizetype>(i), static_cast<qsizetype>(m)) != marker) return std::nullopt;
    const size_t inner = i + m;
    if (inner + 1 > n) return std::nullopt;
    // Searching from inner + 1 forces at least one inner unit. In "****", bold at 0 has inner 2,
    // and next_double_star_[3] is none, so there is no bold match.
    const size_t close = next[inner + 1];
    if (close > n || close + m > n) return std::nullopt;
    // A terminator anywhere from the first inner unit up to the close rejects the match. A
    // terminator at close itself cannot occur, since close points at a marker.
    if (next_terminator_[inner] < close) return std::nullopt;
    return Match{close + m, {style, line_.sliced(static_cast<qsizetype>(inner), static_cast<qsizetype>(close - inner)).toString()}};
  }

  QStringView line_;
  std::vector<size_t> next_star_, next_double_star_, next_tick_, next_double_tilde_, next_terminator_;
};

}  // namespace

QList<MarkupSpan> parseInlineMarkdown(QStringView line) {
  QList<MarkupSpan> spans;
  const Scanner scanner(line);
  const auto n = static_cast<size_t>(line.size());
  size_t plain_from = 0;
  size_t i = 0;
  while (i < n) {
    auto match = scanner.at(i);
    if (!match) {
      ++i;
      continue;
    }
    if (i > plain_from) {
      spans.append({MarkupSpan::Style::plain,
                    line.sliced(static_cast<qsizetype>(plain_from), static_cast<qsizetype>(i - plain_from)).toString()});
    }
    spans.append(std::move(match->span));
    // Both indices move past the closing marker, so it cannot open the next match.
    i = plain_from = match->end;
  }
  if (plain_from < n) spans.append({MarkupSpan::Style::plain, line.sliced(static_cast<qsizetype>(plain_from)).toString()});
  // Only an empty line reaches this, since a non-empty line always yields a span above.
  if (spans.isEmpty()) spans.append({MarkupSpan::Style::plain, line.toString()});
  return spans;
}

QList<MarkupSpan> markupSpans(const QString& text) {
  QList<MarkupSpan> spans;
  const auto lines = QStringView(text).split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QStringView line = lines[i];
    // The two-unit bullet prefix is dropped and the rest is parsed alone. The guard keeps a bullet
    // on the first line from starting with a break.
    if (line.startsWith(QLatin1String("- ")) || line.startsWith(QLatin1String("* "))) {
      if (!spans.isEmpty()) spans.append({MarkupSpan::Style::lineBreak, {}});
      spans.append({MarkupSpan::Style::bullet, QStringLiteral("  • ")});
      spans.append(parseInlineMarkdown(line.sliced(2)));
    } else {
      // Every non-bullet line after the first gets a break. "a\n\nb" gives a, break, an empty
      // plain run, break, b.
      if (i >= 1) spans.append({MarkupSpan::Style::lineBreak, {}});
      spans.append(parseInlineMarkdown(line));
    }
  }
  return spans;
}

QString plainTextOf(const QList<MarkupSpan>& spans) {
  QString out;
  for (const auto& s : spans) out += s.style == MarkupSpan::Style::lineBreak ? QStringLiteral("\n") : s.text;
  return out;
}

}  // namespace vorn::ui
