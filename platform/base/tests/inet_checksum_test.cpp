#include "vorn/inet_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// RFC 1071 word by word in network order, apart from the code under test.
std::uint16_t network_sum(const std::uint8_t* d, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(d[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The sum of words as they lie in memory, which is what the routine returns.
std::uint16_t in_memory_order(std::uint16_t network) {
  const std::uint16_t probe = 1;
  return *reinterpret_cast<const std::uint8_t*>(&probe) == 1 ? static_cast<std::uint16_t>(network << 8 | network >> 8)
                                                             : network;
}

TEST(InetChecksum, MatchesTheWordByWordSumAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> buf(300 + 8);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t len = 0; len <= 300; ++len) {
      const std::uint8_t* d = buf.data() + offset;
      ASSERT_EQ(vorn_ones_sum(d, len), in_memory_order(network_sum(d, len))) << "offset " << offset << " length " << len;
    }
  }
}

TEST(InetChecksum, KnownSumsAndCarries) {
  // RFC 1071 §3's example: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const std::uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(vorn_ones_sum(rfc, sizeof rfc), in_memory_order(0xddf2));
  // The largest IP packet of all ones: every addition carries, and the sum stays ffff.
  const std::vector<std::uint8_t> ones(65535, 0xff);
  EXPECT_EQ(vorn_ones_sum(ones.data(), ones.size()), in_memory_order(network_sum(ones.data(), ones.size())));
  EXPECT_EQ(vorn_ones_sum(ones.data(), 65534), 0xffff);
  EXPECT_EQ(vorn_ones_sum(nullptr, 0), 0);
}

}  // namespace
