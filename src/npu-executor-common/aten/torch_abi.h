// The interface between the host and the ATen module (libvelmora_aten.so), the one shared
// library that links libtorch: the host loads it on first use (torch_module.h), so that a
// process that never computes through libtorch never maps it.
//
// Plain data only, in both directions: tensors held by the module are opaque handles with their
// data address, libtorch element type, sizes and strides; operator arguments are tagged values;
// a failure is `false` with the module's text for the calling thread in `last_error`. The
// module holds none of the host's state and the host none of libtorch's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace npu_executor_common::torch_abi {

// Raised whenever the table or the meaning of a field changes.
inline constexpr uint32_t kVersion = 3;
// The module's one exported function, a `Entry`.
inline constexpr char kEntryName[] = "velmora_aten_table";

// libtorch's element types, by their codes in libtorch.
enum class ScalarType : int8_t {
  Byte = 0,
  Char = 1,
  Short = 2,
  Int = 3,
  Long = 4,
  Half = 5,
  Float = 6,
  Double = 7,
  Bool = 11,
  BFloat16 = 15,
  Float8e5m2 = 23,
  Float8e4m3fn = 24,
};

// A tensor held by the module until `release`: its sizes and strides (in elements) stay valid
// as long as the handle.
struct Tensor {
  void* handle = nullptr;
  void* data = nullptr;
  int8_t type = 0;
  uint32_t element_size = 0;
  uint32_t rank = 0;
  const int64_t* sizes = nullptr;
  const int64_t* strides = nullptr;
};

enum class ArgKind : uint8_t {
  None,
  Tensor,
  Int,
  Double,
  Bool,
  IntList,
  // `reals` of `count` 64-bit floats.
  DoubleList,
  // `handles` of `count` tensors; in OptionalTensorList a null handle is an absent tensor.
  TensorList,
  OptionalTensorList,
  String,
  // libtorch's device type in `integer`, the device index plus one in `count` (0: none).
  Device,
};

// One argument of an operator. Unnamed arguments stand in schema order for all of the
// schema's arguments (defaults included). Named arguments give the schema's arguments of those
// names; then the unnamed ones fill its other positional tensor arguments in order, and every
// argument left takes its default (an optional one without a default is absent). A name the
// schema does not have, an unnamed argument left over and an argument left without a value
// are failures.
struct Arg {
  ArgKind kind = ArgKind::None;
  int64_t integer = 0;
  double real = 0;
  const void* handle = nullptr;
  const int64_t* ints = nullptr;
  const double* reals = nullptr;
  const void* const* handles = nullptr;
  const char* text = nullptr;
  size_t count = 0;
  const char* name = nullptr;
};

// Called with each tensor result of an operator, in order (a list result element by element);
// the receiver owns the handle.
using ResultSink = void (*)(void* context, const Tensor& result);

struct Table {
  uint32_t version;
  const char* (*last_error)();
  // A tensor over `data` (row-major strides when `strides` is null); the memory stays the
  // caller's.
  bool (*wrap_memory)(void* data, int8_t type, uint32_t rank, const int64_t* sizes, const int64_t* strides,
                      Tensor* out);
  // A zero-dimensional Long (Int) or Double (Double) tensor flagged as a wrapped number.
  bool (*wrap_scalar)(const Arg& value, Tensor* out);
  // The operator `name`.`overload` (e.g. "aten::add", "Tensor"), kept by the module for the
  // process.
  bool (*find_operator)(const char* name, const char* overload, const void** op);
  bool (*call)(const void* op, const Arg* args, size_t count, ResultSink sink, void* context);
  void (*release)(void* handle);
  // libtorch's name of an element type ("Float", "Long", ...).
  const char* (*type_name)(int8_t type);
  void (*set_threads)(int32_t count);
};

extern "C" {
using Entry = const Table* (*)();
}

}  // namespace npu_executor_common::torch_abi
