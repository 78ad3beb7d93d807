// The argument values of ATen-style operators beside their tensors: scalar constants, the
// data-type and device kinds of the tensor library, and the tensor options pairing the two,
// with their stored forms and printed forms.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <variant>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/result.h"

namespace npu_ir_aten {

struct ScalarInt {
  int64_t value = 0;
  friend bool operator==(const ScalarInt&, const ScalarInt&) = default;
};
VL_TUPLE_RECORD(ScalarInt, "Int", value)

struct ScalarFloat {
  double value = 0.0;
  friend bool operator==(const ScalarFloat&, const ScalarFloat&);
};
VL_TUPLE_RECORD(ScalarFloat, "Float", value)

struct ScalarBool {
  bool value = false;
  friend bool operator==(const ScalarBool&, const ScalarBool&) = default;
};
VL_TUPLE_RECORD(ScalarBool, "Bool", value)

// A scalar argument. Stored as {"Int": {"value": n}}, {"Float": {"value": x}} (any number),
// {"Bool": {"value": b}} or {"SerializableFloat": {"value": text}} (a Float given by its bit
// pattern, serializable_float.h), the keys tried in this order. Printed, also in renderings,
// as Int(3), Float(0.5), Bool(true), the float in its display form (Float(1), Float(0.00001)).
struct ScalarValue : std::variant<ScalarInt, ScalarFloat, ScalarBool> {
  using variant::variant;

  friend fmt::appender format_display(fmt::appender out, const ScalarValue& scalar);
  // Defined in the class and handed to a member, so that only argument-dependent lookup finds
  // it: the hook of a variant seen by ordinary lookup would also take its alternatives.
  friend bool debug_fmt(base::DebugWriter& writer, const ScalarValue& scalar) { return scalar.write_debug(writer); }
  bool write_debug(base::DebugWriter& writer) const;
  friend base::Result<ScalarValue, base::json::ReadError> read_json(const base::json::Value& value,
                                                                    base::json::Tag<ScalarValue>);
};

// The data types of the tensor library; a kind's position is its type code there.
VL_ENUM_CLASS(ScalarKind, uint8_t, Uint8, Int8, Int16, Int, Int64, Half, Float, Double, ComplexHalf, ComplexFloat,
              ComplexDouble, Bool, QInt8, QUInt8, QInt32, BFloat16)

struct DeviceCpu {
  friend bool operator==(const DeviceCpu&, const DeviceCpu&) = default;
};
VL_RECORD(DeviceCpu, "Cpu")

// The device ordinal, stored as the bare value under "Cuda".
struct DeviceCuda {
  uint64_t index = 0;
  friend bool operator==(const DeviceCuda&, const DeviceCuda&) = default;
};
VL_TUPLE_RECORD(DeviceCuda, "Cuda", index)

struct DeviceMps {
  friend bool operator==(const DeviceMps&, const DeviceMps&) = default;
};
VL_RECORD(DeviceMps, "Mps")

struct DeviceVulkan {
  friend bool operator==(const DeviceVulkan&, const DeviceVulkan&) = default;
};
VL_RECORD(DeviceVulkan, "Vulkan")

// The device a created tensor is placed on: Cpu, Cuda(0), Mps, Vulkan.
struct DeviceKind : std::variant<DeviceCpu, DeviceCuda, DeviceMps, DeviceVulkan> {
  using variant::variant;
};

// The creation options of the tensor-creating operators:
// TensorOptions { kind: Float, device: Cpu }.
struct TensorOptions {
  ScalarKind kind = ScalarKind::Float;
  DeviceKind device;
  friend bool operator==(const TensorOptions&, const TensorOptions&) = default;
};
VL_RECORD(TensorOptions, "TensorOptions", kind, device)

}  // namespace npu_ir_aten
