// The random source of random sampling: a ChaCha generator with 12 rounds per thread, seeded
// from the operating system when the thread first draws and reseeded from it after every
// 64 KiB it gave out. There is no per-request seed.
//
// Tests fix the draws with `set_sampling_seed`: from then on every thread draws from one
// generator seeded with that value, under a lock, so that the same seed gives the same words
// in the same order of draws whichever thread polls a sample; `std::nullopt` goes back to the
// per-thread generators.
#pragma once

#include <cstdint>
#include <optional>

namespace generator {

// One 32-bit word of the calling thread's generator.
std::uint32_t next_sampling_word();

void set_sampling_seed(std::optional<std::uint64_t> seed);

// The uniform f32 in [0, 1) of 23 random bits of one word.
float unit_float_of(std::uint32_t word);

}  // namespace generator
