// The ALU's in-order f32 sums of many rows at once, for the local sum over the innermost axes
// (`LocalReduceAddF`): row r's result is its first word as it is, or for two or more words
// flush(flush(acc) + flush(x)) folded over the rest in order, as eval_f's AddF steps it.
//
// The rows are independent, so eight of them share each vector step, and four such vectors are
// folded side by side (a block of 32 rows, whose words are first turned into columns, 512 of
// them at a time); each row still takes its own additions in its own order, which gives the
// bits of the row-by-row fold. Two steps of the fold are moved without changing a bit: the
// flush of the accumulator before an addition (the accumulator already is a flushed sum), and
// the replacement of a NaN by the canonical 0x7FC00000, made once at the end (a NaN stays a
// NaN through every later addition, and the end replaces whichever NaN it is).
//
// Blocks of 32 rows go to oneTBB's workers; each row's result comes from its own words alone,
// so the bytes are the same for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace npu_executor_common {

// Whether the processor runs the side-by-side sums (AVX2); sum_rows_in_order needs it.
bool row_sums_available();

// out[r] for r < rows: the sum of the `length` words from row_words + r * stride (in words),
// which need no alignment. A length of 0 gives 0.
void sum_rows_in_order(const std::byte* row_words, size_t rows, size_t length, size_t stride, uint32_t* out);

}  // namespace npu_executor_common
