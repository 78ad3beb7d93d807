/*
 * Checks how an untyped host tensor becomes a typed one of fixed rank, and how that tensor is then
 * cut and viewed. Conversion checks the buffer, fills in row-major strides where none are given,
 * and takes a write lock that lasts as long as the tensor or a piece of it. Splitting and slicing
 * do not copy elements: they yield new offsets, shapes and strides over the same memory and lock.
 * Most expectations are therefore offset arithmetic, lock holder counts, element addresses or the
 * exact text of a panic.
 */
#include "generator/tensor/shaped_tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/testing/panic_message.h"
#include "sprinter/buffer/cache.h"
#include "sprinter/buffer/storage.h"

namespace generator {
namespace {

using base::testing::panic_message;
using sprinter::Buffer;
using T = sprinter::BufferElementType;

Buffer host_buffer(T type, std::uint64_t len) { return *Buffer::allocate(type, len, sprinter::Device::host()); }

// Empty strides ask for the row-major layout. The parameters are ordered for short calls, so they
// differ from the member order in the braces: shape, offset, strides, buffer.
UntypedShapedTensor untyped(Buffer buffer, std::vector<std::uint64_t> shape, std::vector<std::int64_t> strides = {},
                            std::uint64_t offset = 0) {
  return {std::move(shape), offset, std::move(strides), std::move(buffer)};
}

TEST(ShapedTensor, ConversionTakesRowMajorOrGivenStridesAndLocks) {
  const Buffer buffer = host_buffer(T::I32, 16);
  {
    // The inner scope ends this tensor's lock; without it the strided conversion below would fail
    // as InUse. Row-major strides for {1, 8} are 8 to the next row and 1 to the next column.
    const auto tensor = ShapedTensor<std::int32_t, 2>::from_host_buffer(untyped(buffer, {1, 8}));
    EXPECT_EQ(tensor.strides(), (std::array<std::int64_t, 2>{8, 1}));
    // `buffer` and the copy given to the tensor share one storage, so the lock shows through this
    // handle too.
    EXPECT_FALSE(buffer.try_read());
    EXPECT_EQ(panic_message([&] { (void)ShapedTensor<std::int32_t, 2>::from_host_buffer(untyped(buffer, {1, 8})); }),
              "ShapedTensor conversion prelock failed: InUse");
  }
  const auto strided = ShapedTensor<std::int32_t, 2>::from_host_buffer(untyped(buffer, {1, 8}, {16, 1}));
  EXPECT_EQ(strided.strides(), (std::array<std::int64_t, 2>{16, 1}));
  // Compares the first 88 characters, which leaves the rest of the lock's own text free to change.
  EXPECT_EQ(strided.debug_text().substr(0, 88),
            "ShapedTensor { dtype: I32, shape: [1, 8], offset: 0, strides: [16, 1], buffer: BufferWri");
}

// Each case pins one panic text; where a case breaks several rules, it also shows which check
// comes first.
TEST(ShapedTensor, ConversionChecksInOrder) {
  // This buffer also has I32 elements where the conversion asks for float, so it breaks the type
  // rule as well as the rank rule.
  const Buffer device_buffer(sprinter::Storage::create(*sprinter::Cache::allocate(T::I32, 8, sprinter::NpuDevice{0, 0, 0})));
  // The `false` makes the storage read-only; the type and rank are right in its case, so the lock
  // is what fails.
  const Buffer read_only(sprinter::Storage::create(*sprinter::Cache::allocate(T::F32, 8, sprinter::HostRef{}), false));
  struct Case {
    Buffer buffer;
    std::vector<std::uint64_t> shape;
    std::vector<std::int64_t> strides;
    const char* message;
  };
  // In the third case the shape has the right rank and the strides do not, so both are checked. In
  // the last one, two extents of 2^32 already multiply to 2^64, one more than 64 bits can hold.
  const std::vector<Case> cases{
      // A device buffer is refused before its wrong rank is seen.
      {device_buffer, {8}, {}, "ShapedTensor need to be allocated on host buffer"},
      {host_buffer(T::F32, 8), {1, 8, 1, 1}, {}, "ShapedTensor conversion ndim mismatch"},
      {host_buffer(T::F32, 8), {1, 8, 1}, {8, 1}, "ShapedTensor conversion ndim mismatch"},
      {host_buffer(T::I32, 8), {1, 8, 1}, {}, "ShapedTensor conversion dtype mismatch"},
      {read_only, {1, 8, 1}, {}, "ShapedTensor conversion prelock failed: Access(ReadOnly)"},
      {host_buffer(T::F32, 8), {1ull << 32, 1ull << 32, 1ull << 32}, {}, "attempt to multiply with overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panic_message([&] { (void)ShapedTensor<float, 3>::from_host_buffer(untyped(c.buffer, c.shape, c.strides)); }),
              c.message)
        << c.message;
  }
}

TEST(ShapedTensor, SplitPiecesShareTheLock) {
  // 24 elements for the 4 x 2 x 3 tensor and 2 in front of it, so that a cut that forgets the
  // starting offset is noticed.
  const Buffer buffer = host_buffer(T::F32, 4 * 6 + 2);
  const auto tensor = ShapedTensor<float, 3>::from_host_buffer(untyped(buffer, {4, 2, 3}, {}, 2));
  const std::vector<std::uint64_t> sizes{1, 3};
  const std::vector<ShapedTensor<float, 3>> pieces = tensor.split_with(sizes);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].shape(), (std::array<std::uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(pieces[1].shape(), (std::array<std::uint64_t, 3>{3, 2, 3}));
  EXPECT_EQ(pieces[0].offset(), 2u);
  // One row is 2 * 3 = 6 elements, so the second piece starts at 2 + 1 * 6 = 8.
  EXPECT_EQ(pieces[1].offset(), 8u);
  EXPECT_EQ(pieces[1].strides(), (std::array<std::int64_t, 3>{6, 3, 1}));
  // A piece of one row comes back with the row-major step for it.
  EXPECT_EQ(pieces[0].strides(), (std::array<std::int64_t, 3>{6, 3, 1}));
  // The tensor and its two pieces hold the one lock together.
  EXPECT_EQ(tensor.lock_holders(), 3);
  // Equal addresses prove that the piece is a window on row 1 and not a copy.
  EXPECT_EQ(&pieces[1].view().at({0, 0, 0}), &tensor.view().at({1, 0, 0}));
  // The second piece cut alone.
  const ShapedTensor<float, 3> second = tensor.split_at(1, 3);
  EXPECT_EQ(second.offset(), pieces[1].offset());
  EXPECT_EQ(second.shape(), pieces[1].shape());
  EXPECT_EQ(second.strides(), pieces[1].strides());
  // The arguments are a start row and a row count: 2 + 3 = 5 passes the end of the 4 rows.
  EXPECT_EQ(panic_message([&] { (void)tensor.split_at(2, 3); }), "assertion failed: index <= self.len_of(axis)");
  // Pieces of a layout checked once are the same pieces, and out of range the same panic.
  ASSERT_TRUE(tensor.rows_cut_in_place());
  const ShapedTensor<float, 3> again = tensor.split_rows_at(1, 3);
  EXPECT_EQ(again.offset(), second.offset());
  EXPECT_EQ(again.shape(), second.shape());
  EXPECT_EQ(again.strides(), second.strides());
  EXPECT_EQ(panic_message([&] { (void)tensor.split_rows_at(2, 3); }), "assertion failed: index <= self.len_of(axis)");
  // Strides that are not row-major are cut by views.
  const auto columns_first =
      ShapedTensor<float, 3>::from_host_buffer(untyped(host_buffer(T::F32, 4 * 6), {4, 2, 3}, {6, 1, 2}));
  // The row step is 6 as in the row-major layout, but the inner steps are 1 and 2 instead of 3 and
  // 1, so the row step alone does not decide it.
  EXPECT_FALSE(columns_first.rows_cut_in_place());

  // A piece of no rows is refused, even though 1 + 0 stays within the 4 rows.
  const std::vector<std::uint64_t> with_zero{1, 0};
  // 3 + 2 = 5 rows are asked of 4, so the second cut fails.
  const std::vector<std::uint64_t> too_many{3, 2};
  EXPECT_EQ(panic_message([&] { (void)tensor.split_with(with_zero); }),
            "invalid layout detected after ShapedTensor::split_with()");
  EXPECT_EQ(panic_message([&] { (void)tensor.split_with(too_many); }), "assertion failed: index <= self.len_of(axis)");

  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 1}, {1, 2}};
  const std::vector<ShapedTensor<float, 2>> rows = tensor.split_ranges(ranges);
  ASSERT_EQ(rows.size(), 2u);
  // The range {1, 2} counts steps of 3 elements, not whole rows of 6: 2 + 1 * 3 = 5. The pieces
  // have one axis less than the tensor.
  EXPECT_EQ(rows[1].offset(), 5u);
  EXPECT_EQ(rows[1].shape(), (std::array<std::uint64_t, 2>{1, 3}));
  const std::vector<ShapedTensor<float, 2>> per_index = tensor.split_per_index();
  ASSERT_EQ(per_index.size(), 4u);
  // Index 3 starts at 2 + 3 * 6 = 20.
  EXPECT_EQ(per_index[3].offset(), 20u);
}

// The tensor's write lock is uncounted: only a writable view counts as a write of the storage,
// so that a reader leaves the count as the buffer's last writer saw it.
TEST(ShapedTensor, OnlyWritableViewsCountAsWrites) {
  const Buffer buffer = host_buffer(T::F32, 4 * 6);
  const auto count = [&] { return buffer.storage()->write_count(); };
  // Read before the conversion, so that a write counted by the conversion itself would show up.
  const std::uint64_t start = count();
  const auto tensor = ShapedTensor<float, 3>::from_host_buffer(untyped(buffer, {4, 2, 3}));
  const std::vector<std::uint64_t> sizes{1, 3};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 1}};
  (void)tensor.split_with(sizes);
  (void)tensor.split_at(1, 2);
  (void)tensor.split_ranges(ranges);
  (void)tensor.split_per_index();
  // read_view is used because view would hand out a writable view and raise the count.
  const ArrayView<const float, 3> read = tensor.read_view();
  EXPECT_EQ(count(), start) << "conversion, pieces and reading";
  // The piece is a temporary; `tensor` still holds the shared lock while the view is in use.
  const ArrayView<float, 3> written = tensor.split_at(1, 2).view();
  EXPECT_EQ(count(), start + 1);
  // Row 1 of the tensor is row 0 of the piece, so both views reach the same element.
  EXPECT_EQ(&read.at({1, 0, 0}), &written.at({0, 0, 0}));
}

TEST(ShapedTensor, SliceNarrowsOverTheSameLock) {
  const Buffer buffer = host_buffer(T::F32, 4 * 32000);
  auto logits = ShapedTensor<float, 3>::from_host_buffer(untyped(buffer, {4, 1, 32000}));
  const std::vector<SliceSpec> rows{SliceSpec::range(1, 3), SliceSpec::all(), SliceSpec::all()};
  // slice consumes the tensor, hence the move here and the explicit copies of `sliced` further
  // down.
  const ShapedTensor<float, 3> sliced = std::move(logits).slice(rows);
  EXPECT_EQ(sliced.shape(), (std::array<std::uint64_t, 3>{2, 1, 32000}));
  // Rows 1 and 2 remain, and the first of them starts at 1 * 32000.
  EXPECT_EQ(sliced.offset(), 32000u);
  EXPECT_EQ(sliced.strides(), (std::array<std::int64_t, 3>{32000, 32000, 1}));
  // The lock moved along with the tensor, so there is still one holder, whereas a split adds
  // holders.
  EXPECT_EQ(sliced.lock_holders(), 1);

  const std::vector<SliceSpec> last{SliceSpec::range(-1, std::nullopt), SliceSpec::all(), SliceSpec::all()};
  // A start of -1 counts from the end: row 1 of the 2 left, at 32000 + 32000 = 64000.
  EXPECT_EQ((ShapedTensor<float, 3>(sliced).slice(last).offset()), 64000u);
  const std::vector<SliceSpec> stepped{SliceSpec::range(0, 2, 2), SliceSpec::all(), SliceSpec::all()};
  EXPECT_EQ(panic_message([&] { (void)ShapedTensor<float, 3>(sliced).slice(stepped); }),
            "Slicing with steps is not yet supported");
  // The middle axis has extent 1, so its only valid index is 0.
  const std::vector<SliceSpec> outside{SliceSpec::range(0, 2), SliceSpec::index(1), SliceSpec::all()};
  EXPECT_EQ(panic_message([&] { (void)ShapedTensor<float, 3>(sliced).slice(outside); }).substr(0, 37),
            "Invalid slice: shape=[2, 1, 32000], i");
}

TEST(ShapedTensor, ViewRefusesNegativeStrides) {
  const Buffer buffer = host_buffer(T::I32, 8);
  // Starting at 7 and stepping by -1 stays inside the 8 elements, so the conversion accepts the
  // layout; the refusal comes when a view is asked for.
  const auto reversed = ShapedTensor<std::int32_t, 1>::from_host_buffer(untyped(buffer, {8}, {-1}, 7));
  EXPECT_EQ(panic_message([&] { (void)reversed.view(); }), "ShapedTensor view of a negative stride: [-1]");
}

}  // namespace
}  // namespace generator
