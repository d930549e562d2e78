// Decimal integers in texts that come from elsewhere (build numbers, latency-probe results):
// ASCII digits with an optional leading minus, nothing else, and within the type's range.
#pragma once

#include <QStringView>
#include <limits>
#include <optional>
#include <type_traits>

namespace vorn::ui {

template <class T = qint64>
  requires std::is_integral_v<T> && std::is_signed_v<T>
std::optional<T> parseDecimal(QStringView text) {
  const bool negative = text.startsWith(QLatin1Char('-'));
  const QStringView digits = negative ? text.mid(1) : text;
  if (digits.isEmpty()) return std::nullopt;
  // Accumulate towards the negative end, which holds one value more than the positive one.
  T value = 0;
  constexpr T kMin = std::numeric_limits<T>::min();
  for (const QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    const T digit = static_cast<T>(c.unicode() - u'0');
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 - digit);
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return static_cast<T>(-value);
}

}  // namespace vorn::ui
