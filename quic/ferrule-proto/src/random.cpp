/*
 * Provides two byte sources. SystemRng fills spans from the GnuTLS random generator and aborts if
 * it fails. SeededRng is a deterministic generator: its four-word state comes from a seed through
 * splitmix, next returns 64-bit words, and fill spreads them over a byte span, so the same seed
 * always gives the same bytes.
 */
#include "ferrule/proto/random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>

namespace ferrule::proto {

void SystemRng::fill(std::span<uint8_t> out) {
  // An empty span returns without calling the library.
  if (out.empty()) return;
  // The generator failing means the process cannot make keys at all; going on with
  // predictable bytes would be worse than stopping.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) != 0) {
    std::fputs("ferrule: random generator failed\n", stderr);
    std::abort();
  }
}

namespace {
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRng::SeededRng(uint64_t seed) {
  // Each state word takes the next splitmix output from the one seed, so the same seed always
  // gives the same state.
  for (auto& s : s_) s = splitmix(seed);
}

uint64_t SeededRng::next() {
  uint64_t result = rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

void SeededRng::fill(std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    uint64_t v = next();
    // Bytes are taken from each word least significant first. A length that is not a multiple of 8
    // uses only part of the last word; for example, 10 bytes uses all of one word and 2 bytes of
    // the next.
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<uint8_t>(v >> (8 * k));
  }
}

}  // namespace ferrule::proto
