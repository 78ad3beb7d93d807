/*
 * Describes, sizes and allocates the key and value tensors of a model. Slices become specs, the
 * specs give the bytes a block needs on each device, free memory divided by that gives a block
 * count, and allocation puts such a count into axis 0 and fills the cells that segments bind.
 * Specs must therefore exist before anything is sized, and the count must be known before cells
 * are filled.
 */
#include "generator/backend/kv_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/arith.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/device_handles.h"
#include "generator/byte_size_text.h"
#include "generator/pipeline/placements.h"
#include "generator/pipeline/shape_utilities.h"

namespace generator {

namespace {

constexpr std::string_view kKvCacheTarget = "velmora_generator::backend";

std::uint64_t checked_product(std::span<const std::uint64_t> axes) {
  const std::optional<std::uint64_t> count = shape_element_count(axes);
  if (!count) base::panic("a KV-cache tensor's size overflows 64 bits");
  return *count;
}

// Stops instead of wrapping, as a wrapped size would look like a small, valid one.
std::uint64_t bytes_of(std::uint64_t elements, DType dtype) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, sprinter::element_size(dtype), &bytes)) {
    base::panic("a KV-cache tensor's size overflows 64 bits");
  }
  return bytes;
}

std::shared_ptr<KvCacheSpec> spec_of(const KvSlice& slice, DType dtype) {
  auto extents = placement_extents(slice.placements);
  if (!extents) base::panic(fmt::format("the KV-cache slice of {} ends before it starts", slice.origin));
  const std::optional<sprinter::Device> device = sprinter_device(slice.device);
  if (!device) base::panic(fmt::format("the KV-cache slice of {} lies on no device", slice.origin));
  auto spec = std::make_shared<KvCacheSpec>();
  spec->shape = std::move(*extents);
  spec->device = *device;
  spec->dtype = dtype;
  return spec;
}

}  // namespace

KvCacheTable kv_cache_specs(DType dtype, const PastKeyValues& layers, std::uint64_t num_layers) {
  // Checked up front because the loop below indexes both lists by layer up to num_layers.
  for (const auto* list : {&layers.keys, &layers.values}) {
    if (list->size() != num_layers) {
      base::panic_assert_eq_failed(fmt::format("{}", list->size()), fmt::format("{}", num_layers),
                                   "the KV-cache layers of the pipeline and the model's num_hidden_layers");
    }
  }
  KvCacheTable table;
  std::uint64_t sum = 0;
  for (std::uint64_t layer = 0; layer < num_layers; ++layer) {
    // Keys and values are both checked before either spec is made, so front() below has an element
    // to return.
    for (const auto* slices : {&layers.keys[layer], &layers.values[layer]}) {
      if (slices->size() != 1) {
        base::panic_assert_eq_failed(fmt::format("{}", slices->size()), "1", "we don't support sharded kv cache now.");
      }
    }
    for (const auto* slices : {&layers.keys[layer], &layers.values[layer]}) {
      const KvSlice& slice = slices->front();
      auto spec = spec_of(slice, dtype);
      // The sum serves the overflow check and the log line; the specs do not carry it.
      const auto added = base::checked_add(sum, bytes_of(checked_product(spec->shape), dtype));
      if (!added) base::panic("the KV cache of a block overflows 64 bits");
      sum = *added;
      table.insert_or_assign(slice.origin, std::move(spec));
    }
  }
  if (sum != 0) {
    VL_INFO(kKvCacheTarget, "KV caches on for each layer ({}, total {} * num_blocks over {} layers)  will be allocated",
            fmt::format("{:?}", base::dbg(dtype)), decimal_size_text(sum), num_layers);
  }
  return table;
}

KvBytesPerBlock kv_bytes_per_block(std::span<const std::shared_ptr<KvCacheSpec>> specs) {
  KvBytesPerBlock needs;
  for (const auto& spec : specs) {
    if (spec->shape.empty()) base::panic("a KV-cache tensor has no block axis");
    // Axis 0 counts blocks and is left out: a shape of 1 x 8 x 128 x 64 with 2-byte elements gives
    // 65,536 elements, so 131,072 bytes per block.
    const std::uint64_t bytes = bytes_of(checked_product(std::span(spec->shape).subspan(1)), spec->dtype);
    // Searching a vector keeps the devices in order of first appearance.
    auto known = std::find_if(needs.begin(), needs.end(), [&](const auto& entry) { return entry.first == spec->device; });
    if (known == needs.end()) {
      needs.emplace_back(spec->device, bytes);
    } else {
      known->second += bytes;
    }
  }
  return needs;
}

std::uint64_t blocks_fitting(const KvBytesPerBlock& needs,
                             const std::function<std::uint64_t(const sprinter::Device&)>& free_bytes) {
  // Empty means that no device has set a limit yet, which differs from a device with room for 0
  // blocks.
  std::optional<std::uint64_t> blocks;
  for (const auto& [device, bytes] : needs) {
    if (bytes == 0) continue;
    const std::uint64_t fit = free_bytes(device) / bytes;
    // Needs of 100 and 300 bytes with 1,000 and 2,400 bytes free fit 10 and 8 blocks, so the
    // result is 8.
    blocks = std::min(blocks.value_or(fit), fit);
  }
  return blocks.value_or(0);
}

void allocate_kv_caches(std::span<const PreparedSegment* const> segments, std::uint64_t num_blocks,
                        const KvAllocate& allocate) {
  std::uint64_t total = 0;
  for (const PreparedSegment* segment : segments) {
    std::uint64_t segment_bytes = 0;
    for (const OwnDataBinding& binding : segment->tensors.params) {
      const KvCacheSpec* spec = binding.kv_cache.get();
      // A filled cell was served by an earlier binding or call, so a tensor bound by several
      // segments is allocated once and counted for the first of them.
      if (spec == nullptr || spec->cell->get() != nullptr) continue;
      spec->cell->get_or_init([&] {
        // A copy, because the spec keeps its own extent on axis 0.
        std::vector<std::uint64_t> shape = spec->shape;
        if (shape.empty()) base::panic("a KV-cache tensor has no block axis");
        shape[0] = num_blocks;
        // Counted inside the initializer, so a segment's bytes cover just the tensors created
        // here.
        segment_bytes += bytes_of(checked_product(shape), spec->dtype);
        auto layout = sprinter::TensorLayout::contiguous(shape);
        if (!layout) base::panic(fmt::format("the layout of a KV-cache tensor fails: {}", layout.error()));
        return allocate(*layout, spec->dtype, spec->device);
      });
    }
    if (segment_bytes != 0) {
      total += segment_bytes;
      VL_TRACE(kKvCacheTarget, "KV cache DRAM usage: {}", binary_size_text(total));
    }
  }
}

}  // namespace generator
