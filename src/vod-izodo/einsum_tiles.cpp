#include "vod-izodo/einsum_tiles.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/target_clones.h"

namespace vod_izodo::einsum_detail {

namespace {

struct KeptPanels {
  std::unique_ptr<std::byte[]> bytes;
  size_t size = 0;
};
thread_local KeptPanels kept_panels;

}  // namespace

OwnMovingBlock& own_moving_block() {
  thread_local OwnMovingBlock block;
  return block;
}

uint64_t next_tile_job_id() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

PanelMemory::PanelMemory(size_t bytes) {
  if (kept_panels.bytes && kept_panels.size >= bytes) {
    bytes_ = std::move(kept_panels.bytes);
    size_ = std::exchange(kept_panels.size, 0);
  } else {
    bytes_ = std::make_unique_for_overwrite<std::byte[]>(bytes + kAlignment - 1);
    size_ = bytes;
  }
}

PanelMemory::~PanelMemory() {
  if (size_ > kKeptPanelBytes || (kept_panels.bytes && kept_panels.size >= size_)) return;
  kept_panels.bytes = std::move(bytes_);
  kept_panels.size = size_;
}

namespace {

typedef uint32_t Words __attribute__((vector_size(32)));
constexpr size_t kWords = sizeof(Words) / sizeof(uint32_t);

// The transposition of eight vectors: word i of vector j becomes word j of vector i.
[[gnu::always_inline]] inline void transpose_eight(Words (&v)[kWords]) {
  Words t[kWords];
  unrolled<kWords / 2>([&](auto k) __attribute__((always_inline)) {
    t[2 * k] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[2 * k + 1] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  });
  Words u[kWords];
  unrolled<kWords / 2>([&](auto k) __attribute__((always_inline)) {
    const size_t from = k / 2 * 4 + k % 2;
    u[2 * k] = __builtin_shufflevector(t[from], t[from + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[2 * k + 1] = __builtin_shufflevector(t[from], t[from + 2], 2, 3, 10, 11, 6, 7, 14, 15);
  });
  unrolled<kWords / 2>([&](auto k) __attribute__((always_inline)) {
    v[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    v[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  });
}

// The magnitude bits of f32 words: a word is an infinity or NaN where they reach kExponent, so
// that the largest of them tells whether any copied word is.
constexpr uint32_t kMagnitude = 0x7fffffff;
constexpr uint32_t kExponent = 0x7f800000;

[[gnu::always_inline]] inline Words larger(Words a, Words b) { return a > b ? a : b; }

[[gnu::always_inline]] inline bool any_special(Words top, uint32_t tail_top) {
  for (size_t k = 0; k < kWords; ++k) tail_top = std::max(tail_top, top[k]);
  return tail_top >= kExponent;
}

// Eight words from each of the first kRows of eight rows `row_stride` apart at `at`, transposed
// into entries `width` apart at `to`, the words of the other rows 0, the last entry's first
// `last_words` words only where kPartial; `top` keeps the largest magnitude bits of the words.
template <size_t kRows, bool kPartial, class Width>
[[gnu::always_inline]] inline void transpose_block(const uint32_t* at, ptrdiff_t row_stride, Width width, uint32_t* to,
                                                   size_t last_words, Words& top) {
  Words v[kWords];
  unrolled<kWords>([&](auto r) __attribute__((always_inline)) {
    // r is a constant where the build optimises, and the branch goes.
    if (r < kRows) {
      std::memcpy(&v[r], at + static_cast<ptrdiff_t>(r) * row_stride, sizeof(Words));
      top = larger(top, v[r] & kMagnitude);
    } else {
      v[r] = Words{};
    }
  });
  transpose_eight(v);
  unrolled<kWords - 1>([&](auto k)
                           __attribute__((always_inline)) { std::memcpy(to + k * width, &v[k], sizeof(Words)); });
  if constexpr (kPartial) {
    std::memcpy(to + (kWords - 1) * width, &v[kWords - 1], last_words * sizeof(uint32_t));
  } else {
    std::memcpy(to + (kWords - 1) * width, &v[kWords - 1], sizeof(Words));
  }
}

// The rows of a block of eight rows of a panel `Width` words wide: fewer than eight where the
// width is a constant below eight.
template <class Width>
constexpr size_t kMaxBlockRows = kWords;
template <size_t kWidth>
constexpr size_t kMaxBlockRows<std::integral_constant<size_t, kWidth>> = std::min(kWords, kWidth);

// The transposition for a panel width: a constant for the tiles' widths, so that the entries'
// offsets are constants too.
template <class Width>
[[gnu::always_inline]] inline bool transpose_rows(const uint32_t* from, ptrdiff_t row_stride, size_t rows, size_t steps,
                                                  Width width, uint32_t* panel) {
  Words top{};
  // A vector reaches at most one entry past its own where entries hold four words or more.
  const size_t blocked = width < kWords / 2 ? 0 : steps / kWords * kWords;
  for (size_t first_row = (width - 1) / kWords * kWords; blocked != 0; first_row -= kWords) {
    const uint32_t* at = from + static_cast<ptrdiff_t>(first_row) * row_stride;
    uint32_t* to = panel + first_row;
    const size_t last_words = blocked == steps ? std::min(kWords, width - first_row) : kWords;
    // The blocks before the last store whole vectors.
    const size_t whole = last_words == kWords ? blocked : blocked - kWords;
    const auto blocks = [&]<size_t kRows>() __attribute__((always_inline)) {
      for (size_t step = 0; step < whole; step += kWords) {
        transpose_block<kRows, false>(at + step, row_stride, width, to + step * width, kWords, top);
      }
      if (whole != blocked) {
        transpose_block<kRows, true>(at + whole, row_stride, width, to + whole * width, last_words, top);
      }
    };
    // A block of a panel of constant width holds at most that many rows.
    const auto rows_of = [&]<size_t kRows>() __attribute__((always_inline)) {
      if constexpr (kRows <= kMaxBlockRows<Width>) blocks.template operator()<kRows>();
    };
    switch (std::min(kWords, rows - std::min(rows, first_row))) {
      case 0: rows_of.template operator()<0>(); break;
      case 1: rows_of.template operator()<1>(); break;
      case 2: rows_of.template operator()<2>(); break;
      case 3: rows_of.template operator()<3>(); break;
      case 4: rows_of.template operator()<4>(); break;
      case 5: rows_of.template operator()<5>(); break;
      case 6: rows_of.template operator()<6>(); break;
      case 7: rows_of.template operator()<7>(); break;
      default: rows_of.template operator()<8>(); break;
    }
    if (first_row == 0) break;
  }
  uint32_t tail_top = 0;
  for (size_t step = blocked; step < steps; ++step) {
    for (size_t r = 0; r < width; ++r) {
      uint32_t word = 0;
      if (r < rows) {
        std::memcpy(&word, from + static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(step), sizeof word);
      }
      tail_top = std::max(tail_top, word & kMagnitude);
      std::memcpy(panel + step * width + r, &word, sizeof word);
    }
  }
  return any_special(top, tail_top);
}

}  // namespace

// Blocks of eight rows by eight words go through vectors: eight words of each row loaded, the
// block transposed, and each word position stored as one vector at its entry. Where a block
// covers fewer rows than eight, its missing rows are zeros, so that a vector reaching past an
// entry's last word writes zeros into the first words of the next entry, which that entry's
// first block writes later (the blocks of the last rows go first, the entries in order); at
// the panel's last entry it stops at the entry's end. A block walks its rows along, eight
// words at a time; the steps past the last eight take their words one by one.
VL_CLONED_BODY inline bool transpose_rows_into_panel_body(const uint32_t* from, ptrdiff_t row_stride, size_t rows,
                                                          size_t steps, size_t width, uint32_t* panel) {
  switch (width) {
    case 6: return transpose_rows(from, row_stride, rows, steps, std::integral_constant<size_t, 6>(), panel);
    case 16: return transpose_rows(from, row_stride, rows, steps, std::integral_constant<size_t, 16>(), panel);
    default: return transpose_rows(from, row_stride, rows, steps, width, panel);
  }
}

bool transpose_rows_into_panel(const uint32_t* from, ptrdiff_t row_stride, size_t rows, size_t steps, size_t width,
                               uint32_t* panel) {
  return base::avx2_or_baseline(
      [&]() VL_CLONED_BODY { return transpose_rows_into_panel_body(from, row_stride, rows, steps, width, panel); });
}

// Steps of a whole panel width of 8 or 16 words copy as that many vectors; others a vector at a
// time, then word by word.
VL_CLONED_BODY inline bool copy_rows_into_panel_body(const uint32_t* from, ptrdiff_t step_stride, size_t steps,
                                                     size_t filled, size_t width, uint32_t* panel) {
  Words top{};
  const auto copy = [&]<size_t kVectors>() __attribute__((always_inline)) {
    for (size_t step = 0; step < steps; ++step) {
      const uint32_t* at = from + static_cast<ptrdiff_t>(step) * step_stride;
      uint32_t* to = panel + step * width;
      unrolled<kVectors>([&](auto k) __attribute__((always_inline)) {
        Words v;
        std::memcpy(&v, at + k * kWords, sizeof v);
        top = larger(top, v & kMagnitude);
        std::memcpy(to + k * kWords, &v, sizeof v);
      });
    }
  };
  uint32_t tail_top = 0;
  if (filled == 2 * kWords) {
    copy.template operator()<2>();
  } else if (filled == kWords) {
    copy.template operator()<1>();
  } else {
    for (size_t step = 0; step < steps; ++step) {
      const uint32_t* at = from + static_cast<ptrdiff_t>(step) * step_stride;
      uint32_t* to = panel + step * width;
      size_t i = 0;
      for (; i + kWords <= filled; i += kWords) {
        Words v;
        std::memcpy(&v, at + i, sizeof v);
        top = larger(top, v & kMagnitude);
        std::memcpy(to + i, &v, sizeof v);
      }
      for (; i < filled; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, at + i, sizeof word);
        tail_top = std::max(tail_top, word & kMagnitude);
        std::memcpy(to + i, &word, sizeof word);
      }
    }
  }
  return any_special(top, tail_top);
}

bool copy_rows_into_panel(const uint32_t* from, ptrdiff_t step_stride, size_t steps, size_t filled, size_t width,
                          uint32_t* panel) {
  return base::avx2_or_baseline(
      [&]() VL_CLONED_BODY { return copy_rows_into_panel_body(from, step_stride, steps, filled, width, panel); });
}

VL_CLONED_BODY inline bool copy_rows_into_panels_body(const uint32_t* from, ptrdiff_t step_stride, size_t steps,
                                                      size_t filled, size_t width, size_t panel_size,
                                                      uint32_t* panels) {
  if (width != 2 * kWords) {
    bool special = false;
    for (size_t first = 0; first < filled; first += width) {
      special |= copy_rows_into_panel_body(from + first, step_stride, steps, std::min(width, filled - first), width,
                                           panels + first / width * panel_size);
    }
    return special;
  }
  Words top{};
  const size_t count = filled / width;
  for (size_t step = 0; step < steps; ++step) {
    const uint32_t* at = from + static_cast<ptrdiff_t>(step) * step_stride;
    uint32_t* to = panels + step * width;
    for (size_t p = 0; p < count; ++p, at += width, to += panel_size) {
      unrolled<2>([&](auto k) __attribute__((always_inline)) {
        Words v;
        std::memcpy(&v, at + k * kWords, sizeof v);
        top = larger(top, v & kMagnitude);
        std::memcpy(to + k * kWords, &v, sizeof v);
      });
    }
  }
  bool special = any_special(top, 0);
  // A short last panel on its own (its missing positions are zero already).
  if (const size_t rest = filled % width; rest != 0) {
    special |=
        copy_rows_into_panel_body(from + count * width, step_stride, steps, rest, width, panels + count * panel_size);
  }
  return special;
}

bool copy_rows_into_panels(const uint32_t* from, ptrdiff_t step_stride, size_t steps, size_t filled, size_t width,
                           size_t panel_size, uint32_t* panels) {
  return base::avx2_or_baseline([&]() VL_CLONED_BODY {
    return copy_rows_into_panels_body(from, step_stride, steps, filled, width, panel_size, panels);
  });
}

size_t default_panel_bytes() {
  return (size_t{256} << 10) * static_cast<size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
}

std::optional<TilePlan> tile_plan(std::span<const size_t> kept, std::span<const ptrdiff_t> lhs_strides,
                                  std::span<const ptrdiff_t> rhs_strides) {
  std::optional<TilePlan> best;
  const auto rank = [&](const TilePlan& plan) {
    return std::tuple(std::min(kept[plan.lane], kTileLanes), plan.lane + 1 == kept.size(), kept[plan.lane],
                      kept[plan.row], plan.lane);
  };
  for (size_t lane = 0; lane < kept.size(); ++lane) {
    const bool lhs_moves = lhs_strides[lane] != 0;
    if (kept[lane] < 2 || lhs_moves == (rhs_strides[lane] != 0)) continue;
    const std::span<const ptrdiff_t> moving = lhs_moves ? lhs_strides : rhs_strides;
    for (size_t row = 0; row < kept.size(); ++row) {
      if (row == lane || kept[row] < 2 || moving[row] != 0) continue;
      const TilePlan plan{lane, row, lhs_moves};
      if (!best || rank(plan) > rank(*best)) best = plan;
    }
  }
  return best;
}

TileLayout tile_layout(std::span<const size_t> kept, std::span<const size_t> contracted, const TilePlan& plan,
                       const PanelForm& form, size_t entry_bytes, size_t panel_bytes) {
  const size_t lanes = kept[plan.lane];
  const size_t rows = kept[plan.row];
  const size_t tile_rows = form.rows * kRowPanels;
  TileLayout layout;
  layout.still_grid = output_grid(kept, plan.lane, lanes, plan.row, tile_rows);
  layout.moving_grid = output_grid(kept, plan.lane, kTileLanes, plan.row, rows);
  layout.grid = output_grid(kept, plan.lane, kTileLanes, plan.row, tile_rows);
  layout.row_panels = (rows + form.rows - 1) / form.rows;
  layout.lane_panels = (lanes + form.lanes - 1) / form.lanes;
  layout.steps = 1;
  for (const size_t extent : contracted) layout.steps *= extent;
  layout.entries = (layout.steps + form.depth - 1) / form.depth;
  layout.still_size = layout.entries * form.rows * form.depth;
  layout.moving_size = layout.entries * form.lanes * form.depth + TileLayout::kPanelGap;
  layout.tiles_per_outer = layout.grid.row_tiles * layout.grid.lane_tiles;
  layout.outers = layout.grid.items / layout.tiles_per_outer;
  const size_t outer_bytes = std::max<size_t>(
      (layout.row_panels * layout.still_size + layout.lane_panels * layout.moving_size) * entry_bytes, 1);
  layout.group = std::clamp<size_t>(panel_bytes / outer_bytes, 1, layout.outers);
  layout.blocks_per_outer = layout.grid.row_tiles + layout.grid.lane_tiles;
  return layout;
}

void run_tile_groups(TileLayout& job, std::span<const uint8_t> finite, bool finite_form, size_t tile_rows,
                     bool still_by_row_tile, base::FunctionRef<void(TilePhase, size_t, size_t, size_t)> phase) {
  const size_t work = std::max<size_t>(job.steps, 1);
  const auto all_finite_in = [&](size_t begin, size_t end) {
    return finite_form &&
           std::all_of(finite.begin() + static_cast<ptrdiff_t>(begin), finite.begin() + static_cast<ptrdiff_t>(end),
                       [](uint8_t flag) { return flag != 0; });
  };
  for (size_t first = 0; first < job.outers; first += job.group) {
    const size_t count = std::min(job.group, job.outers - first);
    const size_t blocks = count * job.blocks_per_outer;
    job.first_outer = first;
    job.still_blocks = count * job.grid.row_tiles;
    job.still_from = 0;
    if (!still_by_row_tile) {
      phase(TilePhase::Pack, 0, blocks, work * kTileLanes);
      phase(all_finite_in(0, blocks) ? TilePhase::FoldFinite : TilePhase::Fold, first * job.tiles_per_outer,
            (first + count) * job.tiles_per_outer, work * kTileLanes * tile_rows);
      continue;
    }
    // Still block b holds row tile b mod row_tiles of outer position first + b / row_tiles,
    // whose items are lane_tiles consecutive ones; the moving block of its lane tile t is
    // block still_blocks + (b / row_tiles) x lane_tiles + t. The moving blocks of an outer
    // position are packed together (pack_blocks reads the operand's rows whole) before its
    // first item folds.
    for (size_t block = 0; block < job.still_blocks; ++block) {
      const size_t outer = block / job.grid.row_tiles;
      const size_t row_tile = block % job.grid.row_tiles;
      job.still_from = outer * job.row_panels + row_tile * kRowPanels;
      phase(TilePhase::Pack, block, block + 1, work * kTileLanes);
      const bool still_finite = all_finite_in(block, block + 1);
      const size_t first_moving = job.still_blocks + outer * job.grid.lane_tiles;
      if (row_tile == 0) phase(TilePhase::Pack, first_moving, first_moving + job.grid.lane_tiles, work * kTileLanes);
      for (size_t lane_tile = 0; lane_tile < job.grid.lane_tiles; ++lane_tile) {
        const size_t moving = first_moving + lane_tile;
        const size_t item = (first * job.grid.row_tiles + block) * job.grid.lane_tiles + lane_tile;
        phase(still_finite && all_finite_in(moving, moving + 1) ? TilePhase::FoldFinite : TilePhase::Fold, item,
              item + 1, work * kTileLanes * tile_rows);
      }
    }
  }
}

}  // namespace vod_izodo::einsum_detail
