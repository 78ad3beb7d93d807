// The byte buffer of the tensor data model: a window (`offset`, `len`, in bytes) on a memory
// block that several buffers share by reference count. Copies and sub-windows never copy
// bytes; a writer first makes the block its own (`make_mut`): a shared block is left to the
// other holders and the writer continues on a fresh 4096-byte-aligned block holding a copy of
// its window. Bytes a buffer exposes that nobody wrote (fresh allocations, a window grown
// with `set_len`) read as zeros.
//
// A single IrBuffer is a plain value used by one thread at a time; buffers that share a block
// may live on any threads.
//
// Defined beside their concern:
//   ir_buffer.cpp      windows, copy on write, byte access, the stored form, the rendering
//   typed_view.cpp     typed n-dimensional views (typed_view.h has what their users need)
//   int4_pack.cpp      the 4-bit packing and unpacking
//   byte_vector.cpp    the window handed out as a byte vector
//   buffer_values.cpp  buffers of converted, random and ramp values of an element type
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/nd_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/buffer_memory.h"

namespace npu_ir_common {

class ElementType;
class ValueRng;
struct ShapeWithStride;  // shape_with_stride.h
class Shape;             // shape/shape.h

// scalar_narrow_int.h
namespace narrow_int_detail {
struct Int4Traits;
}  // namespace narrow_int_detail
template <class Traits>
class NarrowInt;
using i4 = NarrowInt<narrow_int_detail::Int4Traits>;

// An owning contiguous container whose storage a buffer can take over: std::vector and
// boost::container::vector of trivially copyable elements of 1, 2, 4 or 8 bytes.
template <class V>
concept AdoptableVector =
    requires(V& v) {
      { v.data() } -> std::convertible_to<const typename V::value_type*>;
      { v.size() } -> std::convertible_to<size_t>;
      { v.capacity() } -> std::convertible_to<size_t>;
    } && std::is_trivially_copyable_v<typename V::value_type> && !std::is_same_v<V, std::vector<bool>> &&
    (sizeof(typename V::value_type) == 1 || sizeof(typename V::value_type) == 2 ||
     sizeof(typename V::value_type) == 4 || sizeof(typename V::value_type) == 8);

class IrBuffer {
 public:
  // The empty buffer: no memory, offset 0, length 0.
  IrBuffer() noexcept = default;

  // A fresh zero-filled 4096-byte-aligned block of `size` bytes, held alone. A size above
  // 2^63 - 4096 stops the operation.
  static IrBuffer allocate(uint64_t size);
  // Takes the vector's storage over without copying: the block frees it when the last buffer
  // lets go. Capacity is the vector's capacity in bytes, the window its elements.
  template <AdoptableVector V>
  static IrBuffer from_vec(V&& vec);
  // The bytes of any finite sequence, gathered into a vector that the buffer takes over.
  template <std::ranges::input_range R>
  static IrBuffer from_bytes(R&& bytes);
  // A buffer over the whole of a block, e.g. memory of another owner with a boxed release.
  static IrBuffer on_memory(BufferMemory memory);
  // A buffer over `size` bytes of another owner at `data`, which `action` keeps alive until it
  // runs once with (data, size) as the last buffer lets go: one allocation for the block and
  // its action.
  template <class F>
    requires std::is_nothrow_invocable_v<F&, std::byte*, uint64_t>
  static IrBuffer lent(F action, std::byte* data, uint64_t size, bool read_only) {
    return IrBuffer(SharedMemory::holding(std::move(action), data, size, read_only), 0, size);
  }
  // The window's bytes as a vector (byte_vector.cpp): the block's own storage, without a
  // copy, when the window starts the block, the buffer is its only holder and the block was
  // made from a byte vector (from_vec); a copy of the window otherwise. The buffer lets go of
  // its block either way.
  static std::vector<uint8_t> into_vec(IrBuffer buffer);
  // A copy of `elements` on a fresh aligned block.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  static IrBuffer from_slice(std::span<const T> elements);

  const BufferMemory& memory() const { return mem_.memory(); }
  uint64_t offset() const { return offset_; }
  uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }

  // The block, no longer shared with any other buffer: a shared or read-only block is left to
  // the others and this buffer moves to a fresh block holding a copy of its window (at offset 0).
  BufferMemory& make_mut();

  // The window's bytes.
  std::span<const uint8_t> as_slice() const;
  // The same for writing, after make_mut.
  std::span<uint8_t> as_mut_slice();
  // The window as elements of 1, 2, 4 or 8 bytes; a window or block that does not consist of
  // whole, aligned elements stops the operation.
  template <class T>
  std::span<const T> as_typed_slice() const;
  template <class T>
  std::span<T> as_typed_mut_slice();

  // Sets the window's length; beyond the block's capacity it stops. Bytes it adds to the
  // window read as zeros.
  void set_len(uint64_t size);
  // A sub-window of `size` bytes from byte `offset` of this window, sharing the block; it must
  // lie within this window.
  base::Result<IrBuffer, base::Report> slice(uint64_t offset, uint64_t size) const;
  // Makes the buffer empty, letting go of its block.
  void clear();
  // Copies `count` bytes from byte `source_offset` of the source's window to byte
  // `destination_offset` of this window, after make_mut. Ranges outside the windows stop. The
  // source may be this buffer; overlapping ranges copy as memmove does.
  void copy_from(const IrBuffer& source, uint64_t source_offset, uint64_t count, uint64_t destination_offset);

  // --- typed views (typed_view.h completes them) --------------------------------------------
  // An n-dimensional view of T over the window: `layout` from element `element_offset` of the
  // window on. Refused with "shape range({}) exceeds the buffer({}):\n{}" (bytes reached,
  // window length, the layout) when the layout reaches past the window, and with the element
  // count's overflow when the shape has more elements than memory holds; `view_mut` makes the
  // block this buffer's own only after those checks.
  template <class T>
  base::Result<base::NdView<T>, base::Report> view(const ShapeWithStride& layout, uint64_t element_offset) const;
  template <class T>
  base::Result<base::NdViewMut<T>, base::Report> view_mut(const ShapeWithStride& layout, uint64_t element_offset);
  // The same through the shape's strided form (Shape::to_shape_with_stride, whose errors come
  // first); a strided shape whose layout fits is laid over the window without building that
  // form.
  template <class T>
  base::Result<base::NdView<T>, base::Report> view(const Shape& shape) const;
  template <class T>
  base::Result<base::NdViewMut<T>, base::Report> view_mut(const Shape& shape);
  // The window read as packed 4-bit values (two per byte, the low half first): the values the
  // layout reaches from value `element_offset` on, as a new array; refused with "shape range
  // exceeds the buffer" when the layout reaches past them.
  base::Result<base::NdArray<i4>, base::Report> i4_view(const ShapeWithStride& layout, uint64_t element_offset) const;
  // The same, refused as the typed views refuse a layout, with "shape range({}) exceeds the
  // buffer({}):\n{}" counted in unpacked values (twice the window's length): how a tensor's
  // packed data is copied out.
  base::Result<base::NdArray<i4>, base::Report> i4_array(const ShapeWithStride& layout, uint64_t element_offset) const;

  // --- 4-bit packing (int4_pack.h has the unpacked values of a window) ----------------------
  // RawInt4 and Int4: a new buffer of the unpacked values; other kinds: the buffer unchanged.
  static IrBuffer decode_int4(IrBuffer buffer, const ElementType& type);
  // Int4Decoded with data: a new buffer of the window's values packed two per byte; otherwise
  // the buffer unchanged.
  static IrBuffer encode_int4(IrBuffer buffer, const ElementType& type);
  // Values -8..7 packed two per byte, the first of each pair in the low half.
  static IrBuffer pack_int4(std::span<const int8_t> values);
  static IrBuffer pack_int4(std::span<const i4> values);

  // --- buffers of element values (value_samplers.h has the generators) ----------------------
  // The values converted to the storage of `type`.
  static IrBuffer from_i32_values(std::span<const int32_t> values, const ElementType& type);
  // n elements of `type` drawn uniformly from [low, high) and from [low, high], with the
  // calling thread's generator or the given one.
  static IrBuffer random_uniform(const ElementType& type, uint64_t n, double low, double high);
  static IrBuffer random_uniform(ValueRng& rng, const ElementType& type, uint64_t n, double low, double high);
  static IrBuffer random_uniform_inclusive(const ElementType& type, uint64_t n, double low, double high);
  static IrBuffer random_uniform_inclusive(ValueRng& rng, const ElementType& type, uint64_t n, double low, double high);
  // n elements of `type` following its fixed ramp.
  static IrBuffer ramp(const ElementType& type, uint64_t n);

  // The bytes in decimal, 20 to a line ("[0, 17, 255]\n"), at most BUFFER_TRACE_LINE_LIMIT
  // lines (1000000 when unset) and then "......\n" when bytes remain; "empty" for no bytes.
  void fmt_trace(std::string& out) const;
  friend bool debug_fmt(base::DebugWriter& writer, const IrBuffer& buffer);

 private:
  IrBuffer(SharedMemory mem, uint64_t offset, uint64_t len) : mem_(std::move(mem)), offset_(offset), len_(len) {}

  // The window's first byte; the window must lie in the block.
  const std::byte* window_data() const;
  // Stops unless the window's offset and length are whole `width`-byte elements.
  void check_element_window(size_t width) const;
  // The window's first byte as `width`-byte elements, with the checks of as_typed_slice.
  const std::byte* typed_window(size_t width, size_t alignment) const;

  SharedMemory mem_;
  uint64_t offset_ = 0;
  uint64_t len_ = 0;
};

// The stored form in a serialised IR: an array of byte values 0..=255.
base::Result<IrBuffer, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<IrBuffer>);

template <AdoptableVector V>
IrBuffer IrBuffer::from_vec(V&& vec) {
  using Vec = std::remove_cvref_t<V>;
  struct Owner final : BoxedRelease {
    explicit Owner(Vec vector) : storage(std::move(vector)) {}
    void release(std::byte*, uint64_t) noexcept override {}
    std::vector<uint8_t>* byte_vector() noexcept override {
      if constexpr (std::is_same_v<Vec, std::vector<uint8_t>>) {
        return &storage;
      } else {
        return nullptr;
      }
    }
    Vec storage;
  };
  auto owner = std::make_unique<Owner>(Vec(std::forward<V>(vec)));
  constexpr uint64_t kWidth = sizeof(typename Vec::value_type);
  const uint64_t len = owner->storage.size() * kWidth;
  const uint64_t capacity = owner->storage.capacity() * kWidth;
  auto* data = reinterpret_cast<std::byte*>(const_cast<typename Vec::value_type*>(owner->storage.data()));
  return IrBuffer(SharedMemory(BufferMemory(BufferRelease::boxed(std::move(owner)), data, capacity)), 0, len);
}

template <std::ranges::input_range R>
IrBuffer IrBuffer::from_bytes(R&& bytes) {
  std::vector<uint8_t> gathered;
  for (auto&& byte : bytes) {
    if (gathered.empty()) gathered.reserve(8);
    gathered.push_back(static_cast<uint8_t>(byte));
  }
  return from_vec(std::move(gathered));
}

template <class T>
  requires std::is_trivially_copyable_v<T>
IrBuffer IrBuffer::from_slice(std::span<const T> elements) {
  IrBuffer buffer(SharedMemory(allocate_block(elements.size_bytes(), BlockContents::Uninitialised)), 0,
                  elements.size_bytes());
  if (!elements.empty()) std::memcpy(buffer.mem_.memory_for_writing().ptr, elements.data(), elements.size_bytes());
  return buffer;
}

template <class T>
std::span<const T> IrBuffer::as_typed_slice() const {
  static_assert(std::is_trivially_copyable_v<T> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  return {reinterpret_cast<const T*>(typed_window(sizeof(T), alignof(T))), len_ / sizeof(T)};
}

template <class T>
std::span<T> IrBuffer::as_typed_mut_slice() {
  static_assert(std::is_trivially_copyable_v<T> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  // Checked before make_mut: its copy of a shared block starts at offset 0 and would hide a
  // misaligned window that an unshared buffer stops on.
  check_element_window(sizeof(T));
  make_mut();
  return {reinterpret_cast<T*>(const_cast<std::byte*>(typed_window(sizeof(T), alignof(T)))), len_ / sizeof(T)};
}

}  // namespace npu_ir_common
