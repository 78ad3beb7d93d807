// xoshiro256++ (Blackman and Vigna): a small, fast 64-bit generator for data that needs to look
// random, not for secrets. An all-zero state yields only zeros; callers seed around it.
#pragma once

#include <array>
#include <cstdint>

namespace base {

class Xoshiro256pp {
 public:
  explicit Xoshiro256pp(const std::array<uint64_t, 4>& state) : s_(state) {}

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
  std::array<uint64_t, 4> s_;
};

}  // namespace base
