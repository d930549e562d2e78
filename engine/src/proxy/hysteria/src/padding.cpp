#include "padding.h"

#include <array>
#include <chrono>

namespace brimlet::hysteria {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The alphabet walked with a stride that is coprime to its length, so that the table does
// not repeat itself every 62 characters.
constexpr std::array<char, 512> make_table() {
  std::array<char, 512> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = kAlphabet[(i * 37 + i / 62) % kAlphabet.size()];
  return t;
}
constexpr std::array<char, 512> kTable = make_table();

}  // namespace

std::string_view padding_table() { return {kTable.data(), kTable.size()}; }

std::string padding_for(std::uint32_t nanos) {
  return std::string(padding_table().substr(0, 256 + (nanos & 0xFF)));
}

std::string padding_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return padding_for(nanos < 0 ? 0 : static_cast<std::uint32_t>(nanos % 1'000'000'000));
}

}  // namespace brimlet::hysteria
