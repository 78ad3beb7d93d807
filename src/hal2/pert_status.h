// The status codes of the runtime on the card, as its replies and the native device library
// report them: 0 is success, 1 to 46 are failures. The debug form is the name, the display
// form the message, both as the card defines them (misspellings included).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/reflect.h"

namespace hal2 {

enum class PertStatus : uint8_t {
  Success,
  InvalidConfig,
  InvalidPeId,
  InvalidDramAddr,
  InvalidMemorySize,
  InvalidDataIndex,
  InvalidHandlerIndex,
  InvalidOperandIndex,
  ParseFailed,
  InvalidAlignment,
  NpuInterrupted,
  InvalidValueCount,
  NpuWaitFailed,
  NpuWaitTimeout,
  InvalidParamId,
  InvalidOperandType,
  InvalidDramSize,
  InvalidSramAddr,
  DramAllocationFailed,
  BufferAllocationFailed,
  SetParamFailed,
  IncompatibleConfiguration,
  InsufficientSram,
  NoDevice,
  ReadProgramCounterFailed,
  ProgramBinaryFrmoDramFailed,
  ProgramBinaryFailed,
  WriteToDramFailed,
  ReadFromDramFailed,
  WriteToSramFailed,
  ReadFromSramFailed,
  InterruptFailed,
  SendOperandFailed,
  DeviceBusy,
  DestroyFailed,
  ChannelFailed,
  ProfileQueueAllocFailed,
  ProfileQueueDeallocFailed,
  GetProfileQueueCapacityFailed,
  ProfileQueuePopFailed,
  InvalidProfileUid,
  InvalidProfileTypeIndex,
  ProfileBeginTaskFailed,
  GetProfileQueueBaseFailed,
  ProfileInProgress,
  UnknownFailure,
  NotifyAwaitOverflow,
};
VL_ENUM(PertStatus, Success, InvalidConfig, InvalidPeId, InvalidDramAddr, InvalidMemorySize, InvalidDataIndex,
        InvalidHandlerIndex, InvalidOperandIndex, ParseFailed, InvalidAlignment, NpuInterrupted, InvalidValueCount,
        NpuWaitFailed, NpuWaitTimeout, InvalidParamId, InvalidOperandType, InvalidDramSize, InvalidSramAddr,
        DramAllocationFailed, BufferAllocationFailed, SetParamFailed, IncompatibleConfiguration, InsufficientSram,
        NoDevice, ReadProgramCounterFailed, ProgramBinaryFrmoDramFailed, ProgramBinaryFailed, WriteToDramFailed,
        ReadFromDramFailed, WriteToSramFailed, ReadFromSramFailed, InterruptFailed, SendOperandFailed, DeviceBusy,
        DestroyFailed, ChannelFailed, ProfileQueueAllocFailed, ProfileQueueDeallocFailed, GetProfileQueueCapacityFailed,
        ProfileQueuePopFailed, InvalidProfileUid, InvalidProfileTypeIndex, ProfileBeginTaskFailed,
        GetProfileQueueBaseFailed, ProfileInProgress, UnknownFailure, NotifyAwaitOverflow)

inline constexpr uint8_t kPertStatusCount = 47;

// The status of a code 0 to 46, or nothing.
std::optional<PertStatus> pert_status_from_code(uint32_t code);

std::string_view message(PertStatus status);
fmt::appender format_display(fmt::appender out, PertStatus status);

}  // namespace hal2
