#include "generator/scheduler/i32_matrix.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/testing/panic_message.h"

namespace generator {
namespace {

using base::testing::panic_message;
using Rows = std::vector<std::vector<std::int32_t>>;

// rows x cols values 100 * row + col + base.
I32Matrix numbered(std::uint64_t rows, std::uint64_t cols, std::int32_t base = 0) {
  I32Matrix m(rows, cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) m.at(r, c) = static_cast<std::int32_t>(100 * r + c) + base;
  }
  return m;
}

Rows rows_of(const I32Matrix& m) {
  Rows out;
  for (std::uint64_t r = 0; r < m.rows(); ++r) out.emplace_back(m.row(r).begin(), m.row(r).end());
  return out;
}

Rows numbered_rows(std::uint64_t rows, std::uint64_t cols, std::int32_t base = 0) {
  Rows out(rows, std::vector<std::int32_t>(cols));
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) out[r][c] = static_cast<std::int32_t>(100 * r + c) + base;
  }
  return out;
}

// Shapes on both sides of the inline room, so that each operation also moves values between
// the object and the heap.
const std::pair<std::uint64_t, std::uint64_t> kShapes[] = {{0, 0}, {1, 1}, {1, 4}, {2, 2}, {1, 5}, {3, 3}, {2, 7}};

TEST(I32Matrix, CopiesMovesAndAppendsAcrossTheInlineRoom) {
  for (const auto& [rows, cols] : kShapes) {
    SCOPED_TRACE(testing::Message() << rows << " x " << cols);
    const I32Matrix original = numbered(rows, cols);
    EXPECT_EQ(rows_of(original), numbered_rows(rows, cols));
    EXPECT_EQ(original.values().size(), rows * cols);

    I32Matrix copy = original;
    if (rows * cols > 0) copy.at(0, 0) += 1;
    EXPECT_EQ(rows_of(original), numbered_rows(rows, cols)) << "a copy shares no values";

    I32Matrix moved = std::move(copy);
    EXPECT_EQ(copy.rows(), 0u);
    EXPECT_EQ(copy.cols(), 0u);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved == original, rows * cols == 0);

    for (const auto& [other_rows, other_cols] : kShapes) {
      I32Matrix target = numbered(other_rows, other_cols, 7);
      target = original;
      EXPECT_EQ(target, original);
      I32Matrix moved_into = numbered(other_rows, other_cols, 7);
      moved_into = I32Matrix(original);
      EXPECT_EQ(moved_into, original);
    }

    if (rows == 0) continue;
    for (const std::uint64_t more : {1u, 3u, 6u}) {
      I32Matrix joined = original;
      joined.append_cols(numbered(rows, more, 50));
      Rows expected = numbered_rows(rows, cols);
      const Rows tail = numbered_rows(rows, more, 50);
      for (std::uint64_t r = 0; r < rows; ++r) expected[r].insert(expected[r].end(), tail[r].begin(), tail[r].end());
      EXPECT_EQ(rows_of(joined), expected);
      EXPECT_EQ(joined.block(0, rows, cols, cols + more), numbered(rows, more, 50));
      EXPECT_EQ(joined.block(0, rows, 0, cols), original);
    }
  }
}

// A single row grows in place a column or a few at a time, past the inline room and past
// its heap room again and again; copies and assignments taken on the way keep their values.
TEST(I32Matrix, ASingleRowGrowsInPlace) {
  I32Matrix row(1, 1, 0);
  std::vector<std::int32_t> expected{0};
  std::vector<std::pair<I32Matrix, std::vector<std::int32_t>>> taken;
  for (std::int32_t step = 1; expected.size() < 70; ++step) {
    const std::uint64_t more = step % 3 == 0 ? 3 : 1;
    I32Matrix tail = numbered(1, more, 10 * step);
    row.append_cols(tail);
    expected.insert(expected.end(), tail.values().begin(), tail.values().end());
    ASSERT_EQ(row.to_vector(), expected);
    ASSERT_EQ(row.cols(), expected.size());
    if (step % 5 == 0) {
      I32Matrix assigned = numbered(1, expected.size());
      assigned = row;
      taken.emplace_back(std::move(assigned), expected);
    }
  }
  I32Matrix moved = std::move(row);
  EXPECT_EQ(moved.to_vector(), expected);
  moved.append_cols(numbered(1, 2, 5));
  expected.insert(expected.end(), {5, 6});
  EXPECT_EQ(moved.to_vector(), expected);
  for (auto& [copy, values] : taken) {
    EXPECT_EQ(copy.to_vector(), values);
    copy.append_cols(numbered(1, 1, 9));
    values.push_back(9);
    EXPECT_EQ(copy.to_vector(), values);
  }
  // A grown row lends all its room, also what its values do not fill yet: four values and one
  // more leave room for eight, which a block of seven takes.
  I32Matrix grown(1, 4, 1);
  grown.append_cols(I32Matrix(1, 1, 2));
  const std::int32_t* memory = grown.values().data();
  const I32Matrix wide = numbered(1, 8);
  const I32Matrix block = wide.block(0, 1, 0, 7, std::move(grown));
  EXPECT_EQ(block.values().data(), memory);
  EXPECT_EQ(block, wide.block(0, 1, 0, 7));
}

TEST(I32Matrix, BlockTakesTheMemoryOfALargeEnoughStorage) {
  const I32Matrix source = numbered(3, 4);
  struct Case {
    std::uint64_t storage_rows, storage_cols, rows, cols;
    bool reused;
  };
  // Only heap memory is taken: an inline storage has none to give, a smaller one too little.
  for (const Case& c : {Case{1, 32, 1, 1, true}, Case{2, 3, 3, 2, true}, Case{1, 5, 2, 3, false},
                        Case{1, 4, 1, 1, false}, Case{0, 0, 2, 2, false}}) {
    SCOPED_TRACE(testing::Message() << c.storage_rows << " x " << c.storage_cols << " -> " << c.rows << " x "
                                    << c.cols);
    I32Matrix storage = numbered(c.storage_rows, c.storage_cols, 7);
    const std::int32_t* memory = storage.values().data();
    const I32Matrix block = source.block(0, c.rows, 1, 1 + c.cols, std::move(storage));
    EXPECT_EQ(block, source.block(0, c.rows, 1, 1 + c.cols));
    EXPECT_EQ(block.values().data() == memory, c.reused);
    if (c.reused) {
      EXPECT_TRUE(storage.empty());
    } else {
      EXPECT_EQ(storage, numbered(c.storage_rows, c.storage_cols, 7)) << "a storage without room is left as it is";
    }
    // The reused memory is the block's own: copies and appends see only its values.
    I32Matrix grown = block;
    grown.append_cols(block);
    EXPECT_EQ(grown.block(0, c.rows, c.cols, 2 * c.cols), block);
  }
  EXPECT_EQ(panic_message([&] { (void)source.block(0, 4, 0, 1, numbered(1, 32)); }),
            "index out of bounds: the len is 3 but the index is 4");
}

TEST(I32Matrix, EqualityComparesShapesAndValues) {
  EXPECT_EQ(I32Matrix(2, 2, {1, 2, 3, 4}), I32Matrix(2, 2, {1, 2, 3, 4}));
  EXPECT_NE(I32Matrix(2, 2, {1, 2, 3, 4}), I32Matrix(1, 4, {1, 2, 3, 4}));
  EXPECT_NE(I32Matrix(1, 5, {1, 2, 3, 4, 5}), I32Matrix(1, 5, {1, 2, 3, 4, 6}));
  EXPECT_NE(I32Matrix(), I32Matrix(1, 0));
  EXPECT_EQ(I32Matrix(1, 6, 9).to_vector(), std::vector<std::int32_t>(6, 9));
  // Blocks away from the first row and column, of one column and of several.
  const I32Matrix source = numbered(4, 3);
  EXPECT_EQ(source.block(1, 4, 2, 3), I32Matrix(3, 1, {102, 202, 302}));
  EXPECT_EQ(source.block(2, 4, 1, 3), I32Matrix(2, 2, {201, 202, 301, 302}));
  EXPECT_EQ(source.block(1, 4, 2, 3, numbered(1, 8)), I32Matrix(3, 1, {102, 202, 302}));
  // One value into a storage's memory (each decode reply's block), away from row and column 0.
  for (const auto& [row, col] : {std::pair{2, 1}, std::pair{3, 2}, std::pair{0, 0}}) {
    const I32Matrix one = source.block(row, row + 1, col, col + 1, numbered(1, 8));
    EXPECT_EQ(one, I32Matrix(1, 1, {source.at(row, col)}));
  }
  EXPECT_EQ(panic_message([&] { (void)source.block(4, 5, 0, 1, numbered(1, 8)); }),
            "index out of bounds: the len is 4 but the index is 5");
  EXPECT_EQ(panic_message([&] { (void)source.block(0, 1, 3, 4, numbered(1, 8)); }),
            "index out of bounds: the len is 3 but the index is 4");
}

TEST(I32Matrix, RefusesCountsAndRangesOutsideTheArray) {
  EXPECT_EQ(panic_message([] { I32Matrix(2, 3, {1, 2}); }), "assertion `left == right` failed\n  left: 2\n right: 6");
  const I32Matrix m = numbered(2, 3);
  EXPECT_EQ(panic_message([&] { (void)m.block(0, 3, 0, 1); }), "index out of bounds: the len is 2 but the index is 3");
  EXPECT_EQ(panic_message([&] { (void)m.block(0, 1, 2, 4); }), "index out of bounds: the len is 3 but the index is 4");
  I32Matrix other = numbered(1, 2);
  EXPECT_EQ(panic_message([&] { other.append_cols(m); }), "assertion `left == right` failed\n  left: 1\n right: 2");
}

}  // namespace
}  // namespace generator
