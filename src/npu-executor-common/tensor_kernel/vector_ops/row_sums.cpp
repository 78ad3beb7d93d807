#include "npu-executor-common/tensor_kernel/vector_ops/row_sums.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "vod-izodo/parallel_chunks.h"
#include "vod-izodo/vector_isa.h"

namespace npu_executor_common {

namespace {

#define VL_AVX2 __attribute__((target("avx2")))

constexpr size_t kLanes = 8;                      // rows in one vector
constexpr size_t kVectors = 4;                    // vectors folded side by side
constexpr size_t kBlockRows = kLanes * kVectors;  // rows of one block
// Words of each row turned into columns in one pass: the tile of a block is 64 KiB.
constexpr size_t kWindow = 512;
// Words of one oneTBB task, about.
constexpr size_t kTaskWords = size_t{1} << 16;

// One column of eight rows.
struct Turned {
  __m256i words;
};

constexpr int kMagnitudeBits = 0x7FFFFFFF;
constexpr int kSmallestNormal = 0x00800000;
constexpr int kInfinity = 0x7F800000;
constexpr int kCanonicalNan = 0x7FC00000;

// Subnormal magnitudes cleared, the sign kept; every other word as it is.
VL_AVX2 inline __m256i flush_subnormals(__m256i words) {
  const __m256i magnitude_bits = _mm256_set1_epi32(kMagnitudeBits);
  const __m256i tiny =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(kSmallestNormal), _mm256_and_si256(words, magnitude_bits));
  return _mm256_andnot_si256(_mm256_and_si256(tiny, magnitude_bits), words);
}

VL_AVX2 inline __m256i add_flushed(__m256i sum, __m256i words) {
  const __m256 added = _mm256_add_ps(_mm256_castsi256_ps(sum), _mm256_castsi256_ps(flush_subnormals(words)));
  return flush_subnormals(_mm256_castps_si256(added));
}

VL_AVX2 inline __m256i canonical_nans(__m256i words) {
  const __m256i magnitude = _mm256_and_si256(words, _mm256_set1_epi32(kMagnitudeBits));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(kInfinity));
  return _mm256_blendv_epi8(words, _mm256_set1_epi32(kCanonicalNan), nan);
}

VL_AVX2 inline __m256i load_words(const std::byte* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The words [column, column + 8) of eight rows as eight vectors, one per column.
VL_AVX2 inline void eight_columns(const std::byte* const* rows, size_t column, Turned* columns) {
  __m256 r[kLanes];
  for (size_t i = 0; i < kLanes; ++i) r[i] = _mm256_castsi256_ps(load_words(rows[i] + column * 4));
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  columns[0].words = _mm256_castps_si256(_mm256_permute2f128_ps(s0, s4, 0x20));
  columns[1].words = _mm256_castps_si256(_mm256_permute2f128_ps(s1, s5, 0x20));
  columns[2].words = _mm256_castps_si256(_mm256_permute2f128_ps(s2, s6, 0x20));
  columns[3].words = _mm256_castps_si256(_mm256_permute2f128_ps(s3, s7, 0x20));
  columns[4].words = _mm256_castps_si256(_mm256_permute2f128_ps(s0, s4, 0x31));
  columns[5].words = _mm256_castps_si256(_mm256_permute2f128_ps(s1, s5, 0x31));
  columns[6].words = _mm256_castps_si256(_mm256_permute2f128_ps(s2, s6, 0x31));
  columns[7].words = _mm256_castps_si256(_mm256_permute2f128_ps(s3, s7, 0x31));
}

// The same for the `count` (< 8) words from `column` on.
VL_AVX2 inline void last_columns(const std::byte* const* rows, size_t column, size_t count, Turned* columns) {
  alignas(32) std::array<std::array<uint32_t, kLanes>, 8> words{};
  for (size_t lane = 0; lane < kLanes; ++lane) {
    for (size_t j = 0; j < count; ++j) std::memcpy(&words[j][lane], rows[lane] + (column + j) * 4, 4);
  }
  for (size_t j = 0; j < count; ++j) columns[j].words = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[j].data()));
}

// Columns [column, column + count) of a block's rows turned: tile[v * count + j] holds word
// column + j of rows 8v to 8v + 7. One group of eight rows after the other, so that the reads
// run along few rows at a time.
VL_AVX2 void turn_window(const std::byte* const* rows, size_t column, size_t count, Turned* tile) {
  for (size_t v = 0; v < kVectors; ++v) {
    const std::byte* const* group = rows + v * kLanes;
    Turned* turned = tile + v * count;
    size_t j = 0;
    for (; j + 8 <= count; j += 8) eight_columns(group, column + j, turned + j);
    if (j < count) last_columns(group, column + j, count - j, turned + j);
  }
}

// The sums of kBlockRows rows of `length` >= 2 words, through `tile` (kVectors x window, the
// window being kWindow or the shorter length).
VL_AVX2 void sum_block(const std::byte* const* rows, size_t length, Turned* tile, uint32_t* out) {
  __m256i sums[kVectors];
  for (size_t column = 0; column < length; column += kWindow) {
    const size_t count = std::min(length - column, kWindow);
    turn_window(rows, column, count, tile);
    size_t j = 0;
    if (column == 0) {
      for (size_t v = 0; v < kVectors; ++v) sums[v] = flush_subnormals(tile[v * count].words);
      j = 1;
    }
    for (; j < count; ++j) {
      for (size_t v = 0; v < kVectors; ++v) sums[v] = add_flushed(sums[v], tile[v * count + j].words);
    }
  }
  for (size_t v = 0; v < kVectors; ++v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + v * kLanes), canonical_nans(sums[v]));
  }
}

// Blocks [first, last) of the rows.
VL_AVX2 void sum_blocks(const std::byte* row_words, size_t rows, size_t length, size_t row_bytes, size_t first,
                        size_t last, uint32_t* out) {
  const std::unique_ptr<Turned[]> tile(new Turned[kVectors * std::min(length, kWindow)]);
  for (size_t block = first; block < last; ++block) {
    // The last block's lanes past the rows fold the last row again, and are not stored.
    std::array<const std::byte*, kBlockRows> pointers;
    for (size_t i = 0; i < kBlockRows; ++i) {
      pointers[i] = row_words + std::min(block * kBlockRows + i, rows - 1) * row_bytes;
    }
    std::array<uint32_t, kBlockRows> sums;
    sum_block(pointers.data(), length, tile.get(), sums.data());
    const size_t stored = std::min(kBlockRows, rows - block * kBlockRows);
    std::copy_n(sums.begin(), stored, out + block * kBlockRows);
  }
}

}  // namespace

bool row_sums_available() { return vod_izodo::vector_isa() != vod_izodo::VectorIsa::Base; }

void sum_rows_in_order(const std::byte* row_words, size_t rows, size_t length, size_t stride, uint32_t* out) {
  const size_t row_bytes = stride * 4;
  if (length < 2) {
    for (size_t r = 0; r < rows; ++r) {
      out[r] = 0;
      if (length == 1) std::memcpy(&out[r], row_words + r * row_bytes, 4);
    }
    return;
  }
  const size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  const size_t grain = std::max<size_t>(1, kTaskWords / (kBlockRows * length));
  vod_izodo::parallel_chunks(0, blocks, grain, [&](size_t first, size_t last) {
    sum_blocks(row_words, rows, length, row_bytes, first, last, out);
  });
}

}  // namespace npu_executor_common
