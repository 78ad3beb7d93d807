// An immutable value held through a reference count: copies share the one value, the last
// holder to go frees it, and otherwise it behaves as the value itself: equality compares the
// contents, the rendering is the content's rendering and the stored-record reader reads the
// content. Large tables that records carry and nobody changes once read use it, so that a
// copy of the record costs a count, not a copy of the table.
#pragma once

#include <memory>
#include <utility>

#include "base/debug.h"
#include "base/json_read.h"

namespace base {

template <class T>
class Shared {
 public:
  Shared() : value_(std::make_shared<const T>()) {}
  Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: converts from its content

  // A moved-from handle holds nothing; only assignment, destruction and `empty` are valid then.
  bool empty() const noexcept { return value_ == nullptr; }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  // The holders of the value, this one among them.
  long use_count() const noexcept { return value_.use_count(); }

  // By content, also for two handles on one value (a NaN inside stays unequal to itself).
  friend bool operator==(const Shared& a, const Shared& b) { return *a == *b; }

  friend bool debug_fmt(DebugWriter& writer, const Shared& shared) { return render_debug(writer, *shared); }

  friend Result<Shared, json::ReadError> read_json(const json::Value& value, json::Tag<Shared>) {
    return Shared(VL_TRY(json::read<T>(value)));
  }

 private:
  std::shared_ptr<const T> value_;
};

}  // namespace base
