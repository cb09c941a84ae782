// The seeded randomness of a build: xoshiro256++ generators whose four state
// words are the first four SplitMix64 outputs from a 64-bit seed, and a
// uniform draw below n from 32-bit words. Every random choice of a build
// makes its own generator from the seed plus a fixed offset, so results do
// not depend on the number of threads. Generators are plain values, one per
// thread of use.
#pragma once

#include <cstdint>

namespace tavrin::vector {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t state) : state_(state) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

class Xoshiro256pp {
 public:
  // State words: the first four SplitMix64 outputs from `seed`.
  explicit Xoshiro256pp(uint64_t seed) {
    SplitMix64 mix(seed);
    for (uint64_t& word : s_) word = mix.next();
  }

  uint64_t next() {
    const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// A uniform draw from [0, n) for 1 <= n < 2^32 from the upper 32 bits of
// the generator's outputs: hi of w * n, corrected by a second word only when
// the low half lies in the last n values (so the second word is consumed
// only then). Works with any generator that has next() -> uint64_t.
template <class Generator>
uint32_t uniform_below(Generator& gen, uint32_t n) {
  const uint64_t w = gen.next() >> 32;
  const uint64_t p = w * n;
  uint32_t hi = static_cast<uint32_t>(p >> 32);
  const uint64_t lo = p & 0xFFFFFFFFull;
  if (lo > (uint64_t{1} << 32) - n) {
    const uint64_t w2 = gen.next() >> 32;
    const uint64_t c2 = (w2 * n) >> 32;
    if (lo + c2 >= (uint64_t{1} << 32)) ++hi;
  }
  return hi;
}

}  // namespace tavrin::vector
