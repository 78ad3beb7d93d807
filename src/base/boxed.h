// A value held in its own allocation, with the semantics of the value itself: copies are deep,
// equality and order compare the contents, the rendering is the content's rendering and the
// stored-record reader reads the content. Recursive records (an expression node holding two
// expressions) and large variant payloads that should not widen their enumeration use it.
#pragma once

#include <compare>
#include <memory>
#include <utility>

#include "base/debug.h"
#include "base/json_read.h"

namespace base {

template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: a box converts from its content
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  // A moved-from box holds nothing; only assignment, destruction and `empty` are valid then.
  bool empty() const noexcept { return value_ == nullptr; }
  const T& operator*() const noexcept { return *value_; }
  T& operator*() noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  T* operator->() noexcept { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }
  friend auto operator<=>(const Boxed& a, const Boxed& b) { return *a <=> *b; }

  friend bool debug_fmt(DebugWriter& writer, const Boxed& box) { return render_debug(writer, *box); }

  friend Result<Boxed, json::ReadError> read_json(const json::Value& value, json::Tag<Boxed>) {
    return Boxed(VL_TRY(json::read<T>(value)));
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace base
