/*
 * Turns durations into the short texts used in log lines and error messages. Each function formats
 * on its own, and all share no state. The private `decimal` helper builds "whole.fraction" with a
 * zero-padded fraction and its trailing zeros dropped.
 */
#include "time_text.h"

#include <cstdio>

namespace brimlet::hysteria {

namespace {

// `whole` units and `frac` of `scale` (a power of ten) parts of one, trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  std::string padded;
  // Left-pads the fraction to the scale's width: for frac 5 and scale 1000 it adds two zeros, so
  // the result is "0.005". For 23.456789 ms, frac 456789 needs no padding.
  for (std::uint64_t s = scale / 10; s > 1 && frac < s; s /= 10) padded.push_back('0');
  padded += digits;
  while (!padded.empty() && padded.back() == '0') padded.pop_back();
  return out + "." + padded;
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds d) {
  // Negative durations are clamped to zero and print as "0ns".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

std::string seconds_text(std::chrono::nanoseconds d) {
  const std::uint64_t ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  // The value is truncated to whole milliseconds first, so 250 ms gives "0.25" and 6 s gives "6".
  return decimal(ms / 1000, ms % 1000, 1000);
}

std::string ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  return buf;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace brimlet::hysteria
