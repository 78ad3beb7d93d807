// Two plans of how much work a policy gives its device slots.
//
// choose_batch_groups (offline decoder policy): the k decode batch sizes, a multiset of the
// compiled ones, whose total is the largest one within the chip's capacity. Among equal
// totals the one later in the lexicographic order of index vectors wins. Dynamic programming
// over (sizes used, slots filled, total), O(len(s) x k x c), instead of enumerating every one
// of the C(len(s) + k - 1, k) combinations.
//
// target_fill_level (BERT balancing policy): the lowest common level up to which the least
// loaded slots must be raised to hold `fill_volume` new actions, rounded up.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace generator {

// Ascending values of `sizes`; stops with "No decode batches were chosen" when no
// combination fits (or k is 0).
std::vector<std::uint64_t> choose_batch_groups(std::span<const std::uint64_t> sizes, std::uint64_t k,
                                               std::uint64_t capacity);

std::uint64_t target_fill_level(std::span<const std::uint64_t> levels, std::uint64_t fill_volume);

// Per slot, in order, the new actions that raise it to `target` while `packs` last.
std::vector<std::uint64_t> fill_to_target(std::span<const std::uint64_t> levels, std::uint64_t target,
                                          std::uint64_t packs);

}  // namespace generator
