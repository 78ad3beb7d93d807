// The host types for which the tensor's typed routines are instantiated, as lists that apply a
// macro to each: the sixteen host scalars of the element kinds, and for the views also the
// plain unsigned elements that kernels move by width alone.
#pragma once

#include <cstdint>

#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"

#define VL_FOR_EACH_HOST_SCALAR(M) \
  M(float)                         \
  M(bf16)                          \
  M(f16)                           \
  M(f8_e4)                         \
  M(f8_e5)                         \
  M(double)                        \
  M(bool)                          \
  M(i4)                            \
  M(di4)                           \
  M(i5)                            \
  M(int8_t)                        \
  M(i9)                            \
  M(uint8_t)                       \
  M(int16_t)                       \
  M(int32_t)                       \
  M(int64_t)

#define VL_FOR_EACH_BUFFER_ELEMENT(M) \
  VL_FOR_EACH_HOST_SCALAR(M)          \
  M(uint16_t)                         \
  M(uint32_t)                         \
  M(uint64_t)
