// The commit unit's projection onto its destination, the commit sequencer derived from it and
// the checks of the commit hardware. The sequencer takes the destination's innermost contiguous
// block in commits of J bytes, J the largest commit size of the channels that divides both the
// block and the bytes one commit takes in; a block of more than 65535 commits is split into
// loops by its smallest factors.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/shape/velmops.h"
#include "npu-ir/tu_commands/commit_sequencer.h"
#include "npu-ir/tu_commands/fetch_layout.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::AxisTag;
using npu_ir_common::StridedAxis;

// The largest count a block loop may have; verify holds the tail volume to the same bound.
constexpr uint64_t kLoopLimit = 65535;

base::Report failure(std::string message) { return base::Report(std::move(message)); }

// A loop without a label does not count as a dummy.
bool labelled_dummy(const StridedAxis& loop) {
  const npu_ir_common::AxisTagLabel* label = loop.tag.find_label();
  return label != nullptr && npu_ir_common::is_dummy_label(label->text());
}

// Every loop loses its tag but the first loop of each SparseLabelStride tag.
void untag_all_but_sparse(std::vector<StridedAxis>& loops) {
  std::vector<AxisTag> kept;
  for (const StridedAxis& loop : loops) {
    if (std::holds_alternative<npu_ir_common::SparseLabelStrideTag>(loop.tag)) kept.push_back(loop.tag);
  }
  std::vector<bool> keep(loops.size(), false);
  // A tag that occurs on several loops is listed several times in `kept`, yet each search stops at
  // the same first loop, so the later ones lose it. The search cannot miss, since each tag was
  // copied from `loops`.
  for (const AxisTag& tag : kept) {
    const auto first = std::ranges::find(loops, tag, &StridedAxis::tag);
    keep[static_cast<std::size_t>(first - loops.begin())] = true;
  }
  for (std::size_t k = 0; k < loops.size(); ++k) {
    if (!keep[k]) loops[k].tag = AxisTag{};
  }
}

bool contains(std::span<const uint64_t> sizes, uint64_t size) { return std::ranges::find(sizes, size) != sizes.end(); }

}  // namespace

// Returns the loops outermost first. For 200000 commits of 32 bytes, two splits by 2 leave 100000
// and then 50000 commits, giving loops of 2 with stride 3200000, 2 with stride 1600000 and 50000
// with stride 32. A count within the limit gives one loop.
base::Result<std::vector<StridedAxis>, base::Report> commit_block_loops(uint64_t count, uint64_t commit) {
  std::vector<StridedAxis> loops;
  while (count > kLoopLimit) {
    uint64_t factor = count % 2 == 0 ? 2 : 0;
    // Trial division finds the smallest factor; comparing with count / odd avoids the overflow of
    // odd * odd. If the factor stays 0 the count is prime, as 65537 is, and cannot be split.
    for (uint64_t odd = 3; factor == 0 && odd <= count / odd; odd += 2) {
      if (count % odd == 0) factor = odd;
    }
    if (factor == 0) return base::unexpected(failure(fmt::format("infeasible commit size({})", count)));
    count /= factor;
    // The count is already divided here, so the stride is the size in bytes of all loops inside
    // this one.
    const std::optional<uint64_t> stride = base::checked_mul(count, commit);
    if (!stride || *stride > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::unexpected(failure(fmt::format("a commit loop of {} commits of {} bytes passes 63 bits", count, commit)));
    }
    loops.push_back(StridedAxis{AxisTag{}, factor, static_cast<int64_t>(*stride)});
  }
  loops.push_back(StridedAxis{AxisTag{}, count, static_cast<int64_t>(commit)});
  return loops;
}


std::optional<uint64_t> largest_commit_size(uint64_t g, uint32_t channels) {
  const std::span<const uint64_t> sizes = npu_config::global_config().feasible_commit_sizes(channels);
  // The search runs from the back, so it finds the largest divisor provided the sizes are listed
  // in ascending order. With sizes 32, 64 and 128, a `g` of 96 gives 32.
  const auto divisor = std::ranges::find_if(sizes.rbegin(), sizes.rend(), [&](uint64_t size) { return g % size == 0; });
  if (divisor == sizes.rend()) return std::nullopt;
  return *divisor;
}

base::Result<npu_ir_common::StridedAxes, base::Report> CommitUnit::commit_projection() const {
  // Both shapes are normalised as copies, so the unit's own fields stay unchanged.
  npu_ir_common::MultiShape sliced = sliced_shape;
  VL_TRY(sliced.normalize());
  npu_ir_common::MultiShape output = output_shape;
  VL_TRY(output.normalize());
  const uint64_t unit = VL_TRY(commit_size_in_elements());
  npu_ir_common::StridedAxes projection =
      VL_TRY(npu_ir_common::MultiShape::stream_pack_class(std::move(output), sliced, AxisClass::InSlice, unit, true));
  for (const StridedAxis& loop : projection.axes) {
    // A zero stride would send every step of the loop to the same place. A loop of size 1 never
    // steps, so its stride does not matter.
    if (loop.stride != 0 || loop.size == 1) continue;
    std::string text;
    VL_TRY(print(text));
    return base::unexpected(
        failure(fmt::format("commit projection does not allow zero stride. \n{} \n{}", text, projection)));
  }
  return projection;
}

base::Result<CommitSfrConfig, base::Report> CommitUnit::sfr_config(uint64_t address) const {
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t access = config.sram_access_width;
  // 1.
  npu_ir_common::StridedAxes projection = VL_TRY(commit_projection());
  // The projection counts in elements until here. It must be in bytes before the address is added
  // to its base, and all later steps reckon in bytes.
  projection.to_byte_strides(output_element_type());
  // The address counts SRAM words: word 3 at an access width of 32 starts at byte 96. The product,
  // the cast and the sum are each checked, and any overflow ends in the one error below.
  const std::optional<uint64_t> address_bytes = base::checked_mul(address, access);
  const std::optional<int64_t> start =
      address_bytes ? base::checked_cast<int64_t>(*address_bytes) : std::optional<int64_t>();
  const std::optional<int64_t> base_offset = start ? base::checked_add(projection.base, *start) : std::nullopt;
  if (!base_offset) return base::unexpected(failure(fmt::format("the commit at SRAM word {} passes 63 bits", address)));
  projection.base = *base_offset;
  // 2. The innermost contiguous block, which must hold no SparseLabelStride loop.
  std::vector<StridedAxis>& loops = projection.axes;
  // Taking the later of the two starts keeps sparse loops out of the block even where they would
  // be contiguous.
  const std::size_t first = std::max(projection.contiguous_suffix_start(), projection.sparse_prefix_len());
  if (first >= loops.size()) {
    return base::unexpected(
        failure(fmt::format("the commit projection {} ends in no contiguous block to commit", projection)));
  }
  // The outermost loop of a contiguous block spans all of it: 4 steps of stride 64 make 256 bytes.
  // A negative stride gives a negative extent and is refused.
  const std::optional<int64_t> extent = base::checked_mul(loops[first].stride, static_cast<int64_t>(loops[first].size));
  if (!extent || *extent < 0) {
    return base::unexpected(failure(fmt::format("the contiguous block of the commit projection {} is out of range", projection)));
  }
  uint64_t block = static_cast<uint64_t>(*extent);
  // The block's loops are dropped here and replaced below by loops that count whole commits.
  loops.erase(loops.begin() + static_cast<std::ptrdiff_t>(first), loops.end());
  // 3.
  if (std::ranges::all_of(loops, labelled_dummy)) block = block + (access - block % access) % access;
  // 4. and 5.
  const uint64_t g = std::gcd(block, commit_in_size / conversion_ratio());
  const auto misaligned = [&] {
    return failure(fmt::format("input shape({}) is not aligned with commit size({})", input_shape, commit_in_size));
  };
  uint64_t commit = access;
  // The Sub context always commits one access width at a time, while the other takes the largest
  // size the channels allow. Both need a commit that divides `g`, so block / commit below has no
  // remainder.
  if (std::holds_alternative<execution_context::Sub>(execution_context)) {
    if (g % commit != 0) return base::unexpected(misaligned());
  } else {
    const std::optional<uint64_t> divisor = largest_commit_size(g, static_cast<uint32_t>(num_channels()));
    if (!divisor) return base::unexpected(misaligned());
    commit = *divisor;
  }
  // 6. and 7.
  const std::vector<StridedAxis> block_loops = VL_TRY(commit_block_loops(block / commit, commit));
  loops.insert(loops.end(), block_loops.begin(), block_loops.end());
  untag_all_but_sparse(loops);
  npu_ir_common::velmops::merge_axes_between(loops, {0}, true, std::nullopt);
  // 8. and 9.
  if (commit_in_size % (commit * conversion_ratio()) != 0) {
    return base::unexpected(failure(fmt::format("commit_in_size: {}, commit_size: {}, conversion: {}", commit_in_size,
                                                commit, base::reflect::enumerator_name(conversion))));
  }
  for (const StridedAxis& loop : loops) {
    // Each step must land on a whole SRAM word. The cast keeps the remainder signed, so a negative
    // stride is tested correctly.
    if (loop.stride % static_cast<int64_t>(access) != 0) {
      return base::unexpected(failure(fmt::format("sequencer stride should be multiple of {}", access)));
    }
  }
  // 10. and 11.
  CommitSfrConfig sfr;
  // `loops` refers into `projection`, so the registers must be derived before the loops are moved
  // out at the end.
  sfr.sequencer = VL_TRY(sequencer_registers(projection));
  sfr.commit_in_size = commit_in_size;
  sfr.commit_size = commit;
  sfr.slice_bitmap = slice_bitmap;
  sfr.base_offset = static_cast<uint64_t>(projection.base);
  sfr.loops = std::move(loops);
  return sfr;
}

// Checks that apply to both contexts come first; the Sub context then returns early, and the rest
// concerns the main context only.
base::Result<void, base::Report> CommitUnit::verify() const {
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t access = config.sram_access_width;
  // 1. and 2.
  // The slice volume before the data width: operands of one expression are evaluated in no fixed
  // order.
  const uint64_t slice_volume = VL_TRY(input_shape.in_slice_volume());
  if (slice_volume % VL_TRY(data_width()) != 0) {
    return base::unexpected(failure(fmt::format("slice volume should be divisible by data width(shape: {})", input_shape)));
  }
  if (output_tail_shape_alignment % VL_TRY(commit_size_in_elements()) != 0) {
    return base::unexpected(failure(fmt::format("invalid output_tail_shape_alignment({})", output_tail_shape_alignment)));
  }
  // 3.
  VL_TRY(base::with_context(sfr_config(0), "try get sfr config"));
  // 4. and 5.
  const auto channels = static_cast<uint32_t>(num_channels());
  if (!contains(npu_config::Config::commit_sizes(channels), commit_in_size)) {
    return base::unexpected(failure(fmt::format("invalid commit in size: {}", commit_in_size)));
  }
  // After conversion a commit must still fill whole SRAM words: with an access width of 32 and a
  // ratio of 2, commit_in_size has to be a multiple of 64.
  if (commit_in_size % (access * conversion_ratio()) != 0) {
    return base::unexpected(failure(fmt::format("commit_in_size({}) should be a multiple of commit_size({}) * conversion_ratio({})",
                                                commit_in_size, access, conversion_ratio())));
  }
  // 6.
  if (std::holds_alternative<execution_context::Sub>(execution_context)) {
    // The tail volume is derived only when packing is in use, so with a valid_count of 0 an error
    // in it cannot surface.
    if (valid_count != 0 && VL_TRY(tail_volume()) > kLoopLimit) {
      return base::unexpected(failure("too large tail volume to be packed"));
    }
    if (conversion != CommitConversion::NoCommitConversion) {
      return base::unexpected(failure("shape packing should be done with no conversion"));
    }
    return {};
  }
  // 7.
  if (valid_count != 0) {
    return base::unexpected(failure(
        fmt::format("shape packing is not allowed in main context: self.valid_count ({}) != 0 ({})", valid_count, 0)));
  }
  if (!contains(config.feasible_commit_sizes(channels), access)) {
    return base::unexpected(failure(fmt::format("invalid commit size({})", access)));
  }
  // The conversions read their input as 4-byte f32 values, so another type would be misread.
  if (conversion != CommitConversion::NoCommitConversion &&
      input_element_type.kind() != npu_ir_common::ElementKind::Float32) {
    return base::unexpected(failure(fmt::format("input_element_type should be `ElementType::Float32` for {}",
                                                base::reflect::enumerator_name(conversion))));
  }
  return {};
}

}  // namespace npu_ir
