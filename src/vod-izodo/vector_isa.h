// The widest vector instruction set of the processor among those the host kernels are built
// for, found once per process.
#pragma once

#include <cstdint>

namespace vod_izodo {

// 16-byte vectors (every x86-64 processor), AVX2 (32 bytes), AVX-512 (64 bytes); in order.
enum class VectorIsa : uint8_t { Base, Avx2, Avx512 };
// AVX-512 where the processor has it, else AVX2 where it has that.
VectorIsa vector_isa();

}  // namespace vod_izodo
