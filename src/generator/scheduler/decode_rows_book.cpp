/*
 * Remembers what a batch left in three tensor windows and hands that back only if the windows are
 * still untouched. Both methods reduce the inputs to the same three places; keep stores them with
 * each storage's write count, and take compares them with the current ones. A batch calls take
 * before it writes and keep after its last write, so the stored counts include its own writes.
 */
#include "generator/scheduler/decode_rows_book.h"

#include <algorithm>

namespace generator {

namespace {

// Borrows the storage pointer from the tensor it describes, so it must not outlive the
// DecodeInputs it was made from.
struct Place {
  const std::shared_ptr<sprinter::Storage>* storage = nullptr;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::array<std::uint64_t, 2> shape{};
  std::array<std::int64_t, 2> strides{};
};

template <class T, std::size_t R>
Place place_of(const ShapedTensor<T, R>& tensor) {
  // A tensor of rank 1 leaves the second extent and stride at zero, so windows of either rank
  // compare as fixed arrays.
  static_assert(R <= 2);
  Place place{&tensor.buffer().storage(), tensor.buffer().address(), tensor.offset(), {}, {}};
  std::copy(tensor.shape().begin(), tensor.shape().end(), place.shape.begin());
  std::copy(tensor.strides().begin(), tensor.strides().end(), place.strides.begin());
  return place;
}

std::array<Place, 3> places_of(const DecodeInputs& inputs) {
  return {place_of(inputs.attention_mask), place_of(inputs.past_valid_key_indices),
          place_of(inputs.past_valid_value_indices)};
}

}  // namespace

std::optional<std::vector<std::uint64_t>> DecodeRowsBook::take(const DecodeInputs& inputs, std::uint64_t attention) {
  const std::array<Place, 3> places = places_of(inputs);
  // The raw pointer alone is not enough: a new storage may be allocated where a freed one was, and
  // the expired check tells the two apart.
  const auto same = [](const Window& w, const Place& p) {
    return w.place == p.storage->get() && !w.storage.expired() && w.address == p.address && w.offset == p.offset &&
           w.shape == p.shape && w.strides == p.strides;
  };
  // The mask window alone picks the record; the past windows, the counts and the attention size
  // then decide whether it still holds.
  const auto found = std::ranges::find_if(written_, [&](const Written& w) { return same(w.windows[0], places[0]); });
  if (found == written_.end()) return std::nullopt;
  bool unchanged = found->attention == attention;
  for (std::size_t i = 0; i < places.size(); ++i) {
    unchanged = unchanged && same(found->windows[i], places[i]) &&
                found->windows[i].writes == (*places[i].storage)->write_count();
  }
  std::optional<std::vector<std::uint64_t>> cached;
  if (unchanged) cached = std::move(found->cached);
  // The record goes even when it no longer holds, because the coming batch overwrites those
  // windows. The counts were moved out first, as erasing destroys them.
  written_.erase(found);
  return cached;
}

void DecodeRowsBook::keep(const DecodeInputs& inputs, std::uint64_t attention, std::vector<std::uint64_t> cached) {
  if (written_.size() >= kKept) {
    // Records of storages that have ended go first, then the oldest.
    std::erase_if(written_, [](const Written& w) { return w.windows[0].storage.expired(); });
    // New records are appended and erasing keeps their order, so the front is the oldest.
    if (written_.size() >= kKept) written_.erase(written_.begin());
  }
  Written& written = written_.emplace_back();
  const std::array<Place, 3> places = places_of(inputs);
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place& p = places[i];
    // The window holds the storage weakly, so a record does not keep a released buffer alive.
    written.windows[i] = {*p.storage, p.storage->get(), p.address, p.offset, p.shape, p.strides,
                          (*p.storage)->write_count()};
  }
  written.attention = attention;
  written.cached = std::move(cached);
}

}  // namespace generator
