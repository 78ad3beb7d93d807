/*
 * Finds out which graphs a split operator holds, how it prints, and, for a Repeat, which graph
 * position and which input coordinate belong to a given coordinate. Listing and printing dispatch
 * over the variant, with a generic branch for the alternatives that need nothing special. The two
 * Repeat functions are independent lookups over slice and input_broadcasts; they change nothing
 * and return bad input as an error, whose text list_text builds from the lists involved.
 */
#include "npu-ir/operators/split_operation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/arith.h"
#include "base/overloaded.h"
#include "npu-ir/graph/graph.h"

namespace npu_ir {

std::vector<const Graph*> SplitOperation::graphs() const {
  using namespace split_operation;
  std::vector<const Graph*> out;
  // The pointers are borrowed from this operation, so they must not outlive it or a change to its
  // graphs. The last branch accepts every alternative not named above it: a new alternative that
  // holds a graph compiles without a branch of its own, but its graph is then left out.
  std::visit(base::Overloaded{
                 [&](const Repeat& repeat) {
                   for (const InnerGraph& graph : repeat.graphs) out.push_back(&*graph);
                 },
                 [&](const Chain& chain) { out.push_back(&*chain.inner); },
                 [&](const Contraction& contraction) { out.push_back(&*contraction.inner); },
                 [&](const Seq& seq) {
                   for (const GraphWithSource& entry : seq.inner) out.push_back(&*entry.inner);
                 },
                 [&](const Fold& fold) { out.push_back(&*fold.inner); },
                 [](const auto&) {},
             },
             static_cast<const variant&>(*this));
  return out;
}

namespace {

// "[4, 4]" and "[(1, [0, 2])]": pairs in parentheses, lists in brackets, numbers in decimal.
template <class T>
std::string list_text(const std::vector<T>& list) {
  std::string text = "[";
  for (const T& entry : list) {
    // The opening bracket alone has size 1, so only the first entry goes without a separator.
    if (text.size() > 1) text += ", ";
    if constexpr (requires { entry.second; }) {
      text += fmt::format("({}, {})", entry.first, list_text(entry.second));
    } else {
      text += fmt::format("{}", entry);
    }
  }
  return text + "]";
}

constexpr std::string_view kLine = "\n                    ";
constexpr std::string_view kEnd = "\n                ";

}  // namespace

fmt::appender format_display(fmt::appender out, const SplitOperation& operation) {
  using namespace split_operation;
  return std::visit(base::Overloaded{
                        [&](const Repeat& repeat) {
                          return fmt::format_to(
                              out, "SplitOperation::Repeat{}num_graphs: {}{}input_broadcasts: {}{}slice: {}{}", kLine,
                              repeat.graphs.size(), kLine, list_text(repeat.input_broadcasts), kLine,
                              list_text(repeat.slice), kEnd);
                        },
                        [&](const Contraction& contraction) {
                          return fmt::format_to(out, "SplitOperation::Contraction{}mode: {}{}", kLine,
                                                base::reflect::enumerator_name(contraction.mode), kEnd);
                        },
                        [&]<class Variant>(const Variant&) {
                          return fmt::format_to(out, "SplitOperation::{}", base::reflect::record_name<Variant>());
                        },
                    },
                    static_cast<const SplitOperation::variant&>(operation));
}

namespace split_operation {

base::Result<uint64_t, base::Report> Repeat::find_position(std::span<const uint64_t> coordinate) const {
  uint64_t position = 0;
  for (const auto& [axis, sizes] : slice) {
    if (axis >= coordinate.size()) {
      return base::unexpected(
          base::Report(fmt::format("cannot find position: slice axis {} is beyond the coordinate {}", axis,
                                   list_text(std::vector<uint64_t>(coordinate.begin(), coordinate.end())))));
    }
    const uint64_t c = coordinate[axis];
    // A sum beyond 64 bits is beyond every coordinate, so its piece is the one.
    std::optional<uint64_t> end = 0;
    std::size_t piece = 0;
    // Here `end` is the exclusive end of the pieces added so far, and `piece` advances only once
    // the coordinate is known to lie at or past it. With sizes [4, 4] and c = 5, end becomes 4 and
    // piece 1, then end becomes 8 and the loop stops at piece 1. With c = 9 piece reaches 2, the
    // size of the list, which is the error below. A piece of length 0 is stepped over, and an
    // empty list fails for every coordinate.
    while (piece < sizes.size() && end && c >= *end) {
      end = base::checked_add(*end, sizes[piece]);
      if (end && c >= *end) ++piece;
    }
    if (piece == sizes.size()) {
      return base::unexpected(
          base::Report(fmt::format("cannot find position: coordinate={}, sizes= {}", c, list_text(sizes))));
    }
    // Mixed-radix step: with 2 pieces on the first cut axis and 3 on the second, pieces 1 and 2
    // give 1 * 3 + 2 = 5. The order of the slice entries therefore decides the numbering.
    const std::optional<uint64_t> scaled = base::checked_mul(position, static_cast<uint64_t>(sizes.size()));
    const std::optional<uint64_t> next = scaled ? base::checked_add(*scaled, static_cast<uint64_t>(piece)) : scaled;
    if (!next) {
      return base::unexpected(
          base::Report(fmt::format("cannot find position: the position of coordinate {} leaves 64 bits",
                                   list_text(std::vector<uint64_t>(coordinate.begin(), coordinate.end())))));
    }
    position = *next;
  }
  return position;
}

base::Result<std::vector<uint64_t>, base::Report> Repeat::input_coordinate(uint64_t input_position,
                                                                           std::span<const uint64_t> coordinate) const {
  std::vector<uint64_t> copy(coordinate.begin(), coordinate.end());
  const auto entry = std::find_if(input_broadcasts.begin(), input_broadcasts.end(),
                                  [&](const auto& broadcast) { return broadcast.first == input_position; });
  if (entry == input_broadcasts.end()) return copy;
  // Erasing from the back keeps the smaller axes of an ascending list valid: axes [0, 2] of [5, 6,
  // 7] erase the 7, then the 5, and leave [6]. From the front, axis 2 would already be out of
  // range after the first erase.
  for (auto axis = entry->second.rbegin(); axis != entry->second.rend(); ++axis) {
    if (*axis >= copy.size()) {
      return base::unexpected(base::Report(fmt::format("broadcast axis {} of input {} is beyond the coordinate {}",
                                                       *axis, input_position, list_text(copy))));
    }
    copy.erase(copy.begin() + *axis);
  }
  return copy;
}

}  // namespace split_operation

}  // namespace npu_ir
