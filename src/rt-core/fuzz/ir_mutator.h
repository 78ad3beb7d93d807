// Mutations of serialised IR files, deterministic for a seed. A file whose envelope frames a
// JSON document is mostly changed in its document's value tree (numbers set to boundary
// values, names swapped for the IR's own, members and elements dropped, copied or taken from
// another file) and in the fixed-width fields of its buffer table; any file also byte by byte.
// A gentle mutation keeps the document's structure and moves one value within its type's
// range (a count or size by a little, a float scaled, an element kind for another), so that
// most of its results still load and run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rt_core::fuzz {

class IrMutator {
 public:
  explicit IrMutator(uint64_t seed);
  ~IrMutator();
  IrMutator(const IrMutator&) = delete;
  IrMutator& operator=(const IrMutator&) = delete;

  // Adds the strings and member names of the file's document to the words of text mutations.
  void learn(std::span<const uint8_t> file);
  // One to three mutations of `file`; `donor`, another file, lends values and bytes.
  std::vector<uint8_t> mutate(std::span<const uint8_t> file, std::span<const uint8_t> donor);
  // One value of the file's document moved within its type's range; a file without a
  // document gets one byte change.
  std::vector<uint8_t> mutate_gently(std::span<const uint8_t> file);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rt_core::fuzz
