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
//
// Copies share the payload's allocation, counted, until one of them is written: the writable
// access (the non-const get_if, make_mut) first makes the payload the value's own, copying it
// when another value holds it too, and from then on the value's copies copy the payload, since
// a writable reference handed out may still be in use. So a copy never sees a write to another
// copy, and a copy of a value that nobody writes costs a count. A reference obtained from one
// value stays a reference into the allocation it read: after a write to the value that
// unshared it, it shows the other holders' payload.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "base/reflect.h"

namespace base {

namespace kind_payload_detail {

// The allocation of a payload: how many values hold it, and whether a value that holds it
// alone may still share it (not after a writable reference to it was handed out).
struct Block {
  std::atomic<std::uint32_t> holders{1};
  std::atomic<bool> shareable{true};
};

template <class P>
struct BlockOf : Block {
  template <class... A>
  explicit BlockOf(A&&... args) : payload(std::forward<A>(args)...) {}
  P payload;
};

template <class P>
const P& payload_of(const Block* block) noexcept {
  return static_cast<const BlockOf<P>*>(block)->payload;
}

// What a value does with its payload without knowing the payload's type.
struct Operations {
  Block* (*copy)(const Block* block);
  void (*destroy)(Block* block) noexcept;
  bool (*equal)(const Block* a, const Block* b);
};

template <class P>
Block* copy(const Block* block) {
  return new BlockOf<P>(payload_of<P>(block));
}

template <class P>
void destroy(Block* block) noexcept {
  delete static_cast<BlockOf<P>*>(block);
}

template <class P>
bool equal(const Block* a, const Block* b) {
  return payload_of<P>(a) == payload_of<P>(b);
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
        block_(new kind_payload_detail::BlockOf<std::remove_cvref_t<P>>(std::forward<P>(payload))) {
    // Checked where a payload is stored, the payloads being defined there.
    static_assert(kind_payload_detail::payloads_follow_kinds<K, Payloads...>(),
                  "payload i is the record named like the i-th kind");
  }

  KindPayload(const KindPayload& other)
      : index_(other.index_), operations_(other.operations_), block_(other.shared_block()) {}
  KindPayload(KindPayload&& other) noexcept
      : index_(other.index_),
        operations_(std::exchange(other.operations_, nullptr)),
        block_(std::exchange(other.block_, nullptr)) {}
  KindPayload& operator=(const KindPayload& other) {
    if (this != &other) *this = KindPayload(other);
    return *this;
  }
  KindPayload& operator=(KindPayload&& other) noexcept {
    if (this != &other) {
      reset();
      index_ = other.index_;
      operations_ = std::exchange(other.operations_, nullptr);
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~KindPayload() { reset(); }

  Kind kind() const noexcept { return reflect::kEnumerators<Kind>[index_].value; }
  std::size_t index() const noexcept { return index_; }

  template <class P>
  const P* get_if() const noexcept {
    if (index_ != kIndexOf<P> || block_ == nullptr) return nullptr;
    return &kind_payload_detail::payload_of<P>(block_);
  }
  // The payload made this value's own first (make_mut).
  template <class P>
  P* get_if() {
    if (index_ != kIndexOf<P> || block_ == nullptr) return nullptr;
    make_mut();
    return &static_cast<kind_payload_detail::BlockOf<P>*>(block_)->payload;
  }

  // Makes the payload this value's own, a copy when another value holds it too, and keeps it
  // from being shared by later copies: to be called before the payload is written through a
  // reference the const accessors gave.
  void make_mut() {
    if (block_ == nullptr) return;
    if (block_->holders.load(std::memory_order_acquire) != 1) {
      kind_payload_detail::Block* own = operations_->copy(block_);
      release();
      block_ = own;
    }
    block_->shareable.store(false, std::memory_order_relaxed);
  }

  // f(payload) with the payload as its own type, through a table of one function per kind;
  // every call must return the same type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    using R = std::invoke_result_t<F&&, const First&>;
    static constexpr std::array<R (*)(F&&, const kind_payload_detail::Block*), kCount> table{&call<Payloads, F, R>...};
    if (block_ == nullptr) panic("visit of a moved-from enumeration");
    return table[index_](std::forward<F>(f), block_);
  }

  // Equal kinds with equal payloads; two moved-from values are equal.
  friend bool operator==(const KindPayload& a, const KindPayload& b) {
    if (a.index_ != b.index_ || (a.block_ == nullptr) != (b.block_ == nullptr)) return false;
    return a.block_ == nullptr || a.operations_->equal(a.block_, b.block_);
  }

 private:
  template <class P, class F, class R>
  static R call(F&& f, const kind_payload_detail::Block* block) {
    return std::forward<F>(f)(kind_payload_detail::payload_of<P>(block));
  }

  // The block for a copy of this value: this one, counted, or a copy of its payload.
  kind_payload_detail::Block* shared_block() const {
    if (block_ == nullptr) return nullptr;
    if (!block_->shareable.load(std::memory_order_relaxed)) return operations_->copy(block_);
    block_->holders.fetch_add(1, std::memory_order_relaxed);
    return block_;
  }

  // Lets go of the block; the last holder frees it.
  void release() noexcept {
    if (block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) operations_->destroy(block_);
  }

  void reset() noexcept {
    if (block_ != nullptr) release();
    operations_ = nullptr;
    block_ = nullptr;
  }

  std::size_t index_;
  const kind_payload_detail::Operations* operations_;
  kind_payload_detail::Block* block_;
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
