// The random source a protocol core is given (it never picks one itself), so that tests
// can run it on a seeded generator.
#pragma once

#include <cstdint>
#include <span>

namespace ferrule::proto {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<uint8_t> out) = 0;

  uint64_t next_u64() {
    uint8_t b[8];
    fill(b);
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
  }
  // Uniform in [0, bound); bound > 0.
  uint64_t below(uint64_t bound) {
    // Reject the top partial copy of [0, bound) so that every value is equally likely.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t v;
    do {
      v = next_u64();
    } while (v >= limit);
    return v % bound;
  }
};

// The crypto library's generator: what production uses for IDs, tokens and keys.
class SystemRng final : public Rng {
 public:
  void fill(std::span<uint8_t> out) override;
};

// A fast seeded generator (xoshiro256**) for tests and simulations. Not for secrets.
class SeededRng final : public Rng {
 public:
  explicit SeededRng(uint64_t seed);
  void fill(std::span<uint8_t> out) override;

 private:
  uint64_t next();
  uint64_t s_[4];
};

}  // namespace ferrule::proto
