// The paged KV cache of a decoder model: one tensor per layer for the keys and one for the
// values, described from the first pipeline of each device group, sized from the free DRAM of
// the devices and allocated once the block count is known. Axis 0 of every cache tensor counts
// blocks; the other axes hold one block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "generator/backend/segment.h"
#include "generator/pipeline/past_key_values.h"
#include "generator/pipeline/pipeline.h"

namespace generator {

using KvCacheTable = TextMap<std::shared_ptr<KvCacheSpec>>;

// One spec per key and value slice of every layer, by the slice's origin name (a later
// origin replaces an earlier one). Stops when the slice lists do not have `num_layers` layers
// and with "we don't support sharded kv cache now." for a layer with other than one key (then
// value) slice. Logs at INFO "KV caches on for each layer ({dtype}, total {size} * num_blocks
// over {n} layers)  will be allocated" when the layers hold any bytes.
KvCacheTable kv_cache_specs(DType dtype, const PastKeyValues& layers, std::uint64_t num_layers);

// The bytes one block of every cache tensor takes, per device, in the order devices come first.
using KvBytesPerBlock = std::vector<std::pair<sprinter::Device, std::uint64_t>>;
KvBytesPerBlock kv_bytes_per_block(std::span<const std::shared_ptr<KvCacheSpec>> specs);

// The blocks that fit every device: the least over the devices of free bytes / bytes per
// block. A device needing 0 bytes per block sets no limit; with no limit at all, 0.
std::uint64_t blocks_fitting(const KvBytesPerBlock& needs,
                             const std::function<std::uint64_t(const sprinter::Device&)>& free_bytes);

// The tensor of a spec with `num_blocks` blocks, from the backend's allocation.
using KvAllocate =
    std::function<UntypedShapedTensor(const sprinter::TensorLayout& layout, DType dtype, const sprinter::Device&)>;

// Fills every empty KV-cache cell that a segment binds, segment by segment; logs at TRACE "KV
// cache DRAM usage: {}" with the running total after each segment that allocated something.
void allocate_kv_caches(std::span<const PreparedSegment* const> segments, std::uint64_t num_blocks,
                        const KvAllocate& allocate);

}  // namespace generator
