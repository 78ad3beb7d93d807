// What the plain decode writer last left in the mask and past indices of pooled buffer
// windows, so that its next batch into the same windows changes only what differs: a decode
// step's rows grow by one cached token each, and most of every row is the zeros after its
// cached blocks, which the last batch wrote already.
//
// A record gives, per row the batch used, its count of cached tokens K: the mask row holds
// ones at [0, K) and at the last column and zeros between, the past rows hold K indices and
// zeros after them; every later row is zero. It holds while the three storages count no write
// but the writer's own (sprinter::Storage::write_count): any other writer, a writable view
// taken to read, another window or another attention size makes the next batch write every
// byte. Owned by a policy on the scheduler loop's task; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "generator/model_interface/input_sets.h"

namespace generator {

class DecodeRowsBook {
 public:
  // The rows' counts that `inputs` still hold from the last batch written with `attention`
  // into these windows, taken out of the book; none when their bytes are unknown. Called
  // before the batch takes its writable views.
  std::optional<std::vector<std::uint64_t>> take(const DecodeInputs& inputs, std::uint64_t attention);
  // What the batch just written left, once every write of it is done.
  void keep(const DecodeInputs& inputs, std::uint64_t attention, std::vector<std::uint64_t> cached);

 private:
  struct Window {
    std::weak_ptr<sprinter::Storage> storage;
    // The live storage's identity while `storage` has not expired.
    const sprinter::Storage* place = nullptr;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::array<std::uint64_t, 2> shape{};
    std::array<std::int64_t, 2> strides{};
    std::uint64_t writes = 0;
  };
  struct Written {
    // The mask, the past key indices, the past value indices.
    std::array<Window, 3> windows;
    std::uint64_t attention = 0;
    std::vector<std::uint64_t> cached;
  };
  static constexpr std::size_t kKept = 64;

  std::vector<Written> written_;
};

}  // namespace generator
