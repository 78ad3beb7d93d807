/*
 * Routes a fetched stream between slices and, for loads, cuts the routed result down to
 * register-file rows. calculate_fetch_network sends the two Dim1 shifts to a plain block move over
 * bytes and everything else to a copy driven by the network's shapes, which is skipped when both
 * sides already lie alike. The load path refuses the shifts, runs that same routing, then takes
 * one range of elements from each slice. Failures come back as reports, and sizes that could pass
 * 64 bits are mostly multiplied with checks before they serve as offsets.
 */
#include "npu-executor-common/tu_stages/fetch_network.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/arith.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/access/multi_shape_array_view.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

namespace {

using npu_ir::FetchNetwork;
using npu_ir_common::AxisClass;
using npu_ir_common::BufferShape;
using npu_ir_common::IrBuffer;
using npu_ir_common::MultiShape;
using npu_ir_common::TensorLike;

// The shift output starts out full of this byte, so whatever no block move overwrites keeps it.
constexpr uint8_t kShiftFill = 0x80;

base::Report unsupported(std::string_view what) {
  return base::Report(fmt::format("the fetch network's shift is outside the supported range: {}", what));
}

// Within each block of d1 groups of d0 slices, every group moves one group position to the left
// (`leftward`) or to the right.
template <class Shift>
base::Result<TensorLike, base::Report> shift_groups(const FetchNetwork& network, const Shift& shift, bool leftward,
                                                    const IrBuffer& input) {
  // With d0 = 2, d1 = 4 and a packet of 16 bytes, a group is 32 bytes, a block 128 and the moved
  // part 96. Leftward, bytes 32..128 of the block land at 0..96 and 96..128 keep the fill;
  // rightward, bytes 0..96 land at 32..128 and 0..32 keep it.
  const uint64_t d0 = shift.dim0_volume;
  const uint64_t d1 = shift.dim1_volume;
  // Both volumes are divisors below, so zero has to be turned away first.
  if (d0 == 0 || d1 == 0) return base::unexpected(unsupported(fmt::format("dim0_volume {}, dim1_volume {}", d0, d1)));
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t groups_per_cluster = config.num_slices / d0;
  const uint64_t blocks_per_cluster = groups_per_cluster / d1;
  const uint64_t clusters = config.num_clusters_per_execution();
  const BufferShape input_shape = VL_TRY(npu_ir::input_buffer_shape(network));
  const uint64_t packet = network.element_type.storage_size(VL_TRY(input_shape.slice_volume()));
  const std::optional<uint64_t> group = base::checked_mul(d0, packet);
  const std::optional<uint64_t> block = group ? base::checked_mul(d1, *group) : std::nullopt;
  if (!block) return base::unexpected(unsupported("a block of slice groups passes 64 bits"));
  std::vector<uint8_t> output(input.len(), kShiftFill);
  const std::span<const uint8_t> from = input.as_slice();
  // More groups to a block than a cluster has means no whole block, and the output stays all fill.
  if (d1 <= groups_per_cluster) {
    const uint64_t moved = *block - *group;
    for (uint64_t k = 0; k < clusters * blocks_per_cluster; ++k) {
      const std::optional<uint64_t> start = base::checked_mul(*block, k);
      // The start is compared before it is subtracted, so the remaining length cannot wrap. The
      // output is as long as the input, which makes this one test cover the writes as well as the
      // reads.
      if (!start || *start > from.size() || *block > from.size() - *start) {
        return base::unexpected(unsupported(
            fmt::format("slice group block {} of {} bytes passes the input of {} bytes", k, *block, from.size())));
      }
      const uint64_t source = leftward ? *start + *group : *start;
      const uint64_t target = leftward ? *start : *start + *group;
      // The output is a separate vector, so source and target never overlap even though their
      // ranges within the block do.
      std::memcpy(output.data() + target, from.data() + source, moved);
    }
  }
  return TensorLike::with_buffer(npu_ir_common::Shape(VL_TRY(npu_ir::output_buffer_shape(network))),
                                 network.element_type, IrBuffer::from_vec(std::move(output)));
}

// Both parts address each of the `elements` elements of their buffers at the same place, in
// row-major order, so that the copy gives the input's bytes as they lie.
bool moves_nothing(const npu_ir_common::MultiShapeArrayView& view, uint64_t elements) {
  // Offsets must be 0 on both sides, and axes of size 1 are squeezed away first because their
  // strides would not affect any address.
  const std::vector<npu_ir_common::StridedShape>& parts = view.parts();
  if (parts.size() != 2 || parts[0].offset != 0 || parts[1].offset != 0) return false;
  const npu_ir_common::StridedShape from = parts[0].squeeze();
  const npu_ir_common::StridedShape to = parts[1].squeeze();
  if (from.axes.size() != to.axes.size()) return false;
  uint64_t dense = 1;
  // Walks from the innermost axis outwards, where each stride must equal the product of the sizes
  // already seen. Sizes 4 and 8 with strides 8 and 1 pass, taking dense from 1 to 8 to 32; a
  // broadcast axis with stride 0 fails. The sign is tested before the cast, which would turn a
  // negative stride into a huge one.
  for (std::size_t k = from.axes.size(); k > 0; --k) {
    const npu_ir_common::StridedAxis& a = from.axes[k - 1];
    const npu_ir_common::StridedAxis& b = to.axes[k - 1];
    if (a.size != b.size || a.stride != b.stride || a.stride < 0 || static_cast<uint64_t>(a.stride) != dense) {
      return false;
    }
    const std::optional<uint64_t> next = base::checked_mul(dense, a.size);
    if (!next) return false;
    dense = *next;
  }
  // A dense view smaller than the buffer is not enough: the positions it leaves out must read 0 in
  // the result, and taking the input's bytes would carry other values there.
  return dense == elements;
}

// Every other kind: the broadcast iteration space copies from the input shape to the output
// shape, one 4-bit value a byte.
base::Result<TensorLike, base::Report> broadcast_copy(const FetchNetwork& network, const IrBuffer& input) {
  // The result stays in the decoded form, one value a byte, until the copy is done, so that 4-bit
  // elements can be addressed singly; into_int4 at the end packs them again.
  TensorLike result = TensorLike(network.output_shape, network.element_type).into_int4_decoded();
  MultiShape input_shape = network.input_shape;
  MultiShape broadcasted = network.broadcasted_shape;
  MultiShape output_shape = network.output_shape;
  // The shapes are changed on local copies, leaving the caller's network as it was. Only the
  // iteration space also has its aliases removed.
  VL_TRY(input_shape.normalize_class(AxisClass::InSlice));
  VL_TRY(broadcasted.normalize_class(AxisClass::InSlice));
  VL_TRY(broadcasted.remove_alias(AxisClass::InSlice, "fn_packet"));
  VL_TRY(output_shape.normalize_class(AxisClass::InSlice));
  const npu_ir_common::MultiShapeArrayView view =
      VL_TRY(npu_ir_common::MultiShapeArrayView::from_shapes(
                 broadcasted, {{std::move(input_shape), false}, {std::move(output_shape), true}}))
          .with_element_type(result.element_type);
  const uint64_t size = VL_TRY(result.size_in_bytes());
  const uint64_t width = network.element_type.storage_bits() / 8;
  // The shortcut is closed to packed 4-bit types, whose input bytes hold two values each and do
  // not match the decoded layout. The width test comes before the remainder, since types under 8
  // bits give a width of 0.
  if (!npu_ir_common::is_packed_int4(network.element_type.kind()) && width != 0 && size % width == 0 &&
      input.len() >= size && moves_nothing(view, size / width)) {
    result.buffer = VL_TRY(input.slice(0, size));
    return result;
  }
  const IrBuffer source = IrBuffer::decode_int4(input, network.element_type);
  VL_TRY(result.allocate_buffer());
  VL_TRY(view.copy_between_parts(source, result.buffer));
  return std::move(result).into_int4();
}

// Both load entry points call this: fetch_network_to_register_file can be reached with a tensor
// routed elsewhere, and calculate_fetch_network_for_load must refuse before it spends work on
// routing.
base::Result<void, base::Report> refuse_shift_for_load(const FetchNetwork& network) {
  if (std::holds_alternative<npu_ir_common::Dim1LeftwardBroadcast>(network.broadcast_kind) ||
      std::holds_alternative<npu_ir_common::Dim1RightwardBroadcast>(network.broadcast_kind)) {
    return base::unexpected(
        base::Report("Dim1Leftward or Dim1Rightward topology is not yet suppored for LoadTensorRegisterFile"));
  }
  return {};
}

}  // namespace

base::Result<TensorLike, base::Report> calculate_fetch_network(const FetchNetwork& network, const IrBuffer& input) {
  if (const auto* left = std::get_if<npu_ir_common::Dim1LeftwardBroadcast>(&network.broadcast_kind)) {
    return shift_groups(network, *left, true, input);
  }
  if (const auto* right = std::get_if<npu_ir_common::Dim1RightwardBroadcast>(&network.broadcast_kind)) {
    return shift_groups(network, *right, false, input);
  }
  return broadcast_copy(network, input);
}

base::Result<IrBuffer, base::Report> fetch_network_to_register_file(const FetchNetwork& network,
                                                                    const TensorLike& fetched, uint64_t data_offset,
                                                                    uint64_t rf_size) {
  VL_TRY(refuse_shift_for_load(network));
  const BufferShape output = VL_TRY(npu_ir::output_buffer_shape(network));
  // One row per slice of every chip and cluster: the partitioning axes' sizes, each rounded up
  // to a power of two, make the rows of a cluster.
  uint64_t rows = 1;
  // Partitioning axes of 3 and 5 count as 4 and 8 and give 32 rows; an axis of size 0 counts as 1.
  for (const npu_ir_common::TaggedAxis& axis : output.partitioning_shape.inner) {
    const std::optional<uint64_t> next = base::checked_mul(rows, std::bit_ceil(std::max<uint64_t>(axis.size, 1)));
    if (!next) return base::unexpected(base::Report("the register file's rows pass 64 bits"));
    rows = *next;
  }
  // Chips and clusters are kept from the output shape, while all partitioning axes collapse into
  // one axis of rows and the slice's contents into one of rf_size elements. The size of the
  // contents follows from this shape.
  BufferShape register_file;
  register_file.chip_shape = output.chip_shape;
  register_file.cluster_shape = output.cluster_shape;
  register_file.partitioning_shape.inner = {{npu_ir_common::AxisTag{}, rows}};
  register_file.in_slice_shape.inner = {{npu_ir_common::AxisTag{}, rf_size}};
  const npu_ir_common::ElementType& type = network.element_type;
  // Offsets below are element counts times a byte width, which has no meaning for elements that
  // share a byte.
  if (type.storage_bits() % 8 != 0 || npu_ir_common::is_packed_int4(type.kind())) {
    return base::unexpected(
        base::Report(fmt::format("the register file takes no {} elements one by one; they must be Int4Decoded", type)));
  }
  const uint64_t width = type.storage_bits() / 8;
  const uint64_t group = VL_TRY(output.slice_volume());
  // The slice volume becomes a divisor when the fetched buffer is measured.
  if (group == 0) return base::unexpected(base::Report("the fetch network's output has slices of no elements"));
  // The end is exclusive and may equal the slice volume: offset 4 with rf_size 12 fits a slice of
  // 16 elements, offset 5 does not.
  const std::optional<uint64_t> end = base::checked_add(data_offset, rf_size);
  if (!end || *end > group) {
    return base::unexpected(
        base::Report(fmt::format("the register file's elements {}..{} pass the {} fetched elements of a slice",
                                 data_offset, end ? fmt::format("{}", *end) : std::string("(overflow)"), group)));
  }
  IrBuffer contents = IrBuffer::allocate(VL_TRY(register_file.size_in_bytes(type)));
  const std::optional<uint64_t> group_bytes = base::checked_mul(group, width);
  // Needs no overflow check of its own: rf_size is at most the slice volume here, and a slice
  // volume that overflows in bytes is refused before any copy.
  const uint64_t row_bytes = rf_size * width;
  // An rf_size of 0 gives no rows, and the next test then lets only an empty fetched buffer
  // through.
  const uint64_t row_count = row_bytes == 0 ? 0 : contents.len() / row_bytes;
  // The fetched buffer must hold exactly one whole slice for each row, so the copy loop can pair
  // row r with slice r without further bounds tests.
  if (!group_bytes || fetched.buffer.len() % *group_bytes != 0 || fetched.buffer.len() / *group_bytes != row_count) {
    return base::unexpected(base::Report(
        fmt::format("the fetched tensor of {} bytes holds no {} slices of {} elements for the register file's rows",
                    fetched.buffer.len(), row_count, group)));
  }
  // Source steps by whole slices and target by rows. With 16 elements a slice, a width of 2,
  // offset 4 and rf_size 8, row 1 takes 16 bytes from byte 32 + 8 = 40 and writes them at byte 16.
  for (uint64_t r = 0; r < row_count; ++r) {
    contents.copy_from(fetched.buffer, r * *group_bytes + data_offset * width, row_bytes, r * row_bytes);
  }
  // The contents are wrapped in a tensor so that an error from with_buffer reaches the caller,
  // then unwrapped again.
  return TensorLike::with_buffer(npu_ir_common::Shape(std::move(register_file)), type, std::move(contents))
      .transform([](TensorLike tensor) { return std::move(tensor).into_buffer(); });
}

base::Result<IrBuffer, base::Report> calculate_fetch_network_for_load(const FetchNetwork& network,
                                                                      const IrBuffer& fetched, uint64_t data_offset,
                                                                      uint64_t rf_size) {
  VL_TRY(refuse_shift_for_load(network));
  const TensorLike routed = VL_TRY(calculate_fetch_network(network, fetched));
  return fetch_network_to_register_file(network, routed, data_offset, rf_size);
}

}  // namespace npu_executor_common
