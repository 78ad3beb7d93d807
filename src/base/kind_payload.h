// Large enumerations with data: the kind, an enumerator of a described enumeration, and that
// kind's payload, a described record held in its own allocation. It reads, renders and
// compares like a std::variant of the payloads (externally tagged, the payload's rendering),
// but every operation reaches the payload through a table of one function per kind, so that
// its cost to compile grows with the number of kinds, where a std::variant's grows with its
// square (each access to one alternative walks the alternatives before it), in every
// translation unit that copies, destroys or visits it.
//
//   VL_ENUM_CLASS(OpKind, uint8_t, Add, Conv, Reshape)
//   struct AddOp { .. };  VL_RECORD(AddOp, "Add", ..)       // payload i is named like kind i
//   ...
//   class OpPayload : public base::KindPayload<OpKind, AddOp, ConvOp, ReshapeOp> {
//    public:
//     using KindPayload::KindPayload;
//   };
//
// A moved-from value holds no payload; only assignment and destruction are valid then.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "base/reflect.h"

namespace base {

namespace kind_payload_detail {

// What a value does with its payload without knowing the payload's type.
struct Operations {
  void* (*copy)(const void* payload);
  void (*destroy)(void* payload) noexcept;
  bool (*equal)(const void* a, const void* b);
};

template <class P>
void* copy(const void* payload) {
  return new P(*static_cast<const P*>(payload));
}

template <class P>
void destroy(void* payload) noexcept {
  delete static_cast<P*>(payload);
}

template <class P>
bool equal(const void* a, const void* b) {
  return *static_cast<const P*>(a) == *static_cast<const P*>(b);
}

// Instantiated for the payloads a translation unit constructs, not for every kind.
template <class P>
inline constexpr Operations kOperations{&copy<P>, &destroy<P>, &equal<P>};

// True when payload i is the record named like the i-th kind of K.
template <class K, class... Payloads>
constexpr bool payloads_follow_kinds() {
  if (sizeof...(Payloads) != reflect::enumerator_count<K>()) return false;
  std::size_t i = 0;
  return ((reflect::record_name<Payloads>() == reflect::kEnumerators<K>[i++].name) && ...);
}

template <class P, class... Payloads>
constexpr std::size_t index_of() {
  std::size_t index = 0;
  const bool found = ((std::same_as<P, Payloads> || (++index, false)) || ...);
  return found ? index : sizeof...(Payloads);
}

}  // namespace kind_payload_detail

// The payloads need not be defined where the type is: copying, moving, comparing and
// destroying a value go through its table, so a header can hold values over payloads it only
// declares. Storing, reading and visiting a payload take their definitions.
template <reflect::Enum K, class... Payloads>
class KindPayload {
 public:
  using Kind = K;
  using PayloadList = std::tuple<Payloads...>;
  using First = std::tuple_element_t<0, PayloadList>;
  static constexpr std::size_t kCount = sizeof...(Payloads);

  // The position of P among the payloads, which is its kind's position.
  template <class P>
  static constexpr std::size_t kIndexOf = kind_payload_detail::index_of<P, Payloads...>();

  // The first kind, with its default payload. Not constrained on the payload: the constraint
  // would need its definition wherever the value's type is asked whether it can be made so.
  KindPayload() : KindPayload(First{}) {}

  template <class P>
    requires(kIndexOf<std::remove_cvref_t<P>> < kCount)
  KindPayload(P&& payload)  // NOLINT: a payload converts to its enumeration
      : index_(kIndexOf<std::remove_cvref_t<P>>),
        operations_(&kind_payload_detail::kOperations<std::remove_cvref_t<P>>),
        payload_(new std::remove_cvref_t<P>(std::forward<P>(payload))) {
    // Checked where a payload is stored, the payloads being defined there.
    static_assert(kind_payload_detail::payloads_follow_kinds<K, Payloads...>(),
                  "payload i is the record named like the i-th kind");
  }

  KindPayload(const KindPayload& other)
      : index_(other.index_),
        operations_(other.operations_),
        payload_(operations_ != nullptr ? operations_->copy(other.payload_) : nullptr) {}
  KindPayload(KindPayload&& other) noexcept
      : index_(other.index_),
        operations_(std::exchange(other.operations_, nullptr)),
        payload_(std::exchange(other.payload_, nullptr)) {}
  KindPayload& operator=(const KindPayload& other) {
    if (this != &other) *this = KindPayload(other);
    return *this;
  }
  KindPayload& operator=(KindPayload&& other) noexcept {
    if (this != &other) {
      reset();
      index_ = other.index_;
      operations_ = std::exchange(other.operations_, nullptr);
      payload_ = std::exchange(other.payload_, nullptr);
    }
    return *this;
  }
  ~KindPayload() { reset(); }

  Kind kind() const noexcept { return reflect::kEnumerators<Kind>[index_].value; }
  std::size_t index() const noexcept { return index_; }

  template <class P>
  const P* get_if() const noexcept {
    return index_ == kIndexOf<P> ? static_cast<const P*>(payload_) : nullptr;
  }
  template <class P>
  P* get_if() noexcept {
    return index_ == kIndexOf<P> ? static_cast<P*>(payload_) : nullptr;
  }

  // f(payload) with the payload as its own type, through a table of one function per kind;
  // every call must return the same type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    using R = std::invoke_result_t<F&&, const First&>;
    static constexpr std::array<R (*)(F&&, const void*), kCount> table{&call<Payloads, F, R>...};
    if (payload_ == nullptr) panic("visit of a moved-from enumeration");
    return table[index_](std::forward<F>(f), payload_);
  }

  // Equal kinds with equal payloads; two moved-from values are equal.
  friend bool operator==(const KindPayload& a, const KindPayload& b) {
    if (a.index_ != b.index_ || (a.payload_ == nullptr) != (b.payload_ == nullptr)) return false;
    return a.payload_ == nullptr || a.operations_->equal(a.payload_, b.payload_);
  }

 private:
  template <class P, class F, class R>
  static R call(F&& f, const void* payload) {
    return std::forward<F>(f)(*static_cast<const P*>(payload));
  }

  void reset() noexcept {
    if (operations_ != nullptr) operations_->destroy(payload_);
    operations_ = nullptr;
    payload_ = nullptr;
  }

  std::size_t index_;
  const kind_payload_detail::Operations* operations_;
  void* payload_;
};

namespace kind_payload_detail {

template <class K, class... Payloads>
const KindPayload<K, Payloads...>& as_kind_payload(const KindPayload<K, Payloads...>& value) {
  return value;
}

}  // namespace kind_payload_detail

// KindPayload or a type derived from it.
template <class T>
concept KindPayloadLike = requires(const T& value) { kind_payload_detail::as_kind_payload(value); };

template <KindPayloadLike T>
using KindPayloadOf = std::remove_cvref_t<decltype(kind_payload_detail::as_kind_payload(std::declval<const T&>()))>;

}  // namespace base
