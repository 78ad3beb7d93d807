// The records of the DLPack exchange (version 1.0 of the standard, with the unversioned
// managed tensor of older producers and consumers), and the exchange of sprinter buffers with
// array libraries through them: a DLPack-capable object imported as a host buffer over its
// memory, and a locked buffer exported as an `ExportedBuffer` that a consumer takes once.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/tensor_layout.h"

namespace rt_python {

namespace nb = nanobind;

namespace dlpack {

struct Version {
  uint32_t major;
  uint32_t minor;
};

enum DeviceType : int32_t { kCpu = 1, kExtDev = 12 };

struct Device {
  int32_t device_type;
  int32_t device_id;
};

enum TypeCode : uint8_t { kInt = 0, kUInt = 1, kFloat = 2, kBfloat = 4, kComplex = 5, kBool = 6 };

struct DataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};

struct Tensor {
  void* data;
  Device device;
  int32_t ndim;
  DataType dtype;
  int64_t* shape;
  int64_t* strides;
  uint64_t byte_offset;
};

struct ManagedTensor {
  Tensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(ManagedTensor* self);
};

inline constexpr uint64_t kFlagReadOnly = uint64_t{1} << 0;
inline constexpr uint64_t kFlagCopied = uint64_t{1} << 1;

struct ManagedTensorVersioned {
  Version version;
  void* manager_ctx;
  void (*deleter)(ManagedTensorVersioned* self);
  uint64_t flags;
  Tensor dl_tensor;
};

}  // namespace dlpack

// The (device type, device id) pair under which a buffer on `device` is exchanged: type 1, id
// 0 for a host buffer whose flags are not 1; type 12 with 0xFFF000 + index (0xFFFF00 + index
// from index 0xF0 on) for flags 1; type 12 with chip * 65536 + first PE * 256 + last PE for an
// NPU.
std::pair<int32_t, int32_t> dlpack_device_of(const sprinter::Device& device);

struct ImportedBuffer {
  sprinter::Buffer buffer;
  sprinter::TensorLayout layout;
};

// The object's tensor as a host buffer over the producer's memory (never copied), spanning
// its layout from the element `data` + byte_offset points at; writable unless the producer
// marked it read-only. The producer's managed tensor is deleted when the buffer's last window
// goes. Raises BufferError for a device, data type or layout the buffer cannot take (negative
// strides among them: the layout would reach before the producer's element), TypeError for a
// result that is no capsule. The interpreter lock held.
ImportedBuffer buffer_from_dlpack(nb::handle object);

// The lock a buffer is exported under; it moves into the export and is held until the
// consumer deletes its tensor.
struct ExportLock {
  std::optional<sprinter::BufferReadLock> read;
  std::optional<sprinter::BufferWriteLock> write;

  const sprinter::Buffer& buffer() const { return read ? read->buffer() : write->buffer(); }
};

struct ExportShape {
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  uint64_t offset = 0;
};

// A new `ExportedBuffer` over the locked buffer with the layout, or the whole buffer as one
// axis; BufferError with the layout's message when the layout does not fit the buffer (the
// lock is let go then).
nb::object export_buffer(ExportLock lock, std::optional<ExportShape> layout);

// The torch tensor that takes the export over (torch's `from_dlpack`); a boolean buffer comes
// back viewed as `torch.bool`.
nb::object export_to_torch(ExportLock lock, std::optional<ExportShape> layout);

// The `ExportedBuffer` class.
void bind_exported_buffer(nb::module_ module);

}  // namespace rt_python
