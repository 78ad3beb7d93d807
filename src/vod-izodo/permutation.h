// Axis orders between sequences of axis identities (tags, labels, sizes).
//
// An order p of length n holds each of 0..n-1 once; reordering a sequence s by it gives
// s'[i] = s[p[i]]. The order found from `from` to `to` satisfies from[p[i]] == to[i], so
// reordering `from` by it gives `to`. Equal items are matched in turn: the k-th occurrence
// in `to` takes the k-th occurrence in `from`. Sequences are a tensor's axes, so the
// searches are linear.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/nd_shape.h"
#include "base/report.h"
#include "base/result.h"

namespace vod_izodo {

using Permutation = std::vector<size_t>;

// The items of `from` with their positions, the list that take_matching_axes takes entries
// from; lvalue items are referred to, others kept.
template <class Range>
auto numbered_entries(Range&& from) {
  using Ref = std::ranges::range_reference_t<Range>;
  using Item = std::conditional_t<std::is_lvalue_reference_v<Ref>, std::reference_wrapper<std::remove_reference_t<Ref>>,
                                  std::remove_cvref_t<Ref>>;
  std::vector<std::pair<size_t, Item>> items;
  size_t position = 0;
  for (auto&& item : from) items.emplace_back(position++, item);
  return items;
}

namespace permutation_detail {

// Takes the first entry equal to `wanted` out of `items`; its position, or nothing.
template <class Items, class Wanted, class Equal>
std::optional<size_t> take_first(Items& items, const Wanted& wanted, Equal& equal) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (equal(std::unwrap_reference_t<decltype(it->second)>(it->second), wanted)) {
      const size_t position = it->first;
      items.erase(it);
      return position;
    }
  }
  return std::nullopt;
}

}  // namespace permutation_detail

// The order from `from` to `to`, which must be rearrangements of each other: "incompatible
// sequences" when an item of `to` has no unmatched equal in `from`, "different length of
// sequences: ..." when items of `from` are left over.
struct SkipNone {
  template <class Item>
  constexpr bool operator()(const Item&) const {
    return false;
  }
};

// The matching step of the order searches: each item of `to` in turn, but those `skip` passes
// over, takes the first entry (position, item) of `entries` equal to it out of the list, and its
// position joins the result, in the order of `to`. Nothing at the first item without an equal
// entry; the entries taken before stay out. The list keeps the entries nothing took.
template <std::ranges::input_range To, class Entries, class Equal = std::ranges::equal_to, class Skip = SkipNone>
std::optional<Permutation> take_matching_axes(To&& to, Entries& entries, Equal equal = {}, Skip skip = {}) {
  Permutation order;
  for (auto&& wanted : to) {
    if (skip(wanted)) continue;
    const std::optional<size_t> position = permutation_detail::take_first(entries, wanted, equal);
    if (!position) return std::nullopt;
    order.push_back(*position);
  }
  return order;
}

template <std::ranges::input_range From, std::ranges::input_range To, class Equal = std::ranges::equal_to>
base::Result<Permutation, base::Report> permutation_between(From&& from, To&& to, Equal equal = {}) {
  auto items = numbered_entries(std::forward<From>(from));
  const size_t from_len = items.size();
  std::optional<Permutation> found = take_matching_axes(std::forward<To>(to), items, equal);
  if (!found) return base::unexpected(base::Report("incompatible sequences"));
  Permutation order = std::move(*found);
  if (from_len != order.size()) {
    return base::unexpected(base::Report(
        fmt::format("different length of sequences: from_len ({}) != permutation.len() ({})", from_len, order.size())));
  }
  return order;
}

// Like permutation_between, but an item of `to` without an unmatched equal in `from` is
// skipped; fails with "invalid permutation" unless the positions found are 0..m-1.
template <std::ranges::input_range From, std::ranges::input_range To, class Equal = std::ranges::equal_to>
base::Result<Permutation, base::Report> loose_permutation_between(From&& from, To&& to, Equal equal = {}) {
  auto items = numbered_entries(std::forward<From>(from));
  Permutation order;
  for (auto&& wanted : to) {
    if (const std::optional<size_t> position = permutation_detail::take_first(items, wanted, equal)) {
      order.push_back(*position);
    }
  }
  if (!base::is_permutation(order)) return base::unexpected(base::Report("invalid permutation"));
  return order;
}

// Stops with the index-out-of-bounds text unless `order` has an entry below `count` for
// each of `count` items.
void check_order_covers(std::span<const size_t> order, size_t count);

// Reorders `items` in place by `order` (item k then holds what was at order[k]), with one
// flag per item and no copy of the items. `order` comes from permutation_between over the
// same items; one that cannot index them stops before anything moves.
template <class T>
void apply_permutation(std::span<const size_t> order, std::span<T> items) {
  check_order_covers(order, items.size());
  std::vector<bool> visited(items.size(), false);
  for (size_t start = 0; start < items.size(); ++start) {
    if (visited[start]) continue;
    size_t current = start;
    size_t next = order[current];
    while (!visited[next]) {
      visited[current] = true;
      std::swap(items[current], items[next]);
      current = next;
      next = order[current];
    }
  }
}

// The labels at the positions of `order`, in that order, each label once (a repeated
// position adds nothing). A position past the labels is an error naming it.
template <class Label>
base::Result<std::vector<Label>, base::Report> labels_in_order(std::span<const size_t> order,
                                                               std::span<const Label> labels) {
  std::vector<Label> ordered;
  for (const size_t position : order) {
    if (position >= labels.size()) {
      return base::unexpected(
          base::Report(fmt::format("axis position {} is out of range for {} labels", position, labels.size())));
    }
    if (std::ranges::find(ordered, labels[position]) == ordered.end()) ordered.push_back(labels[position]);
  }
  return ordered;
}

}  // namespace vod_izodo
