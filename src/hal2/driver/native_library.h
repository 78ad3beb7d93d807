// The native device library, loaded at run time by file name: its 38 entry points, looked up
// once when the library loads, and the calls made through them. A missing entry point does
// not fail the load; calling it fails with "Expected function, got error.".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "hal2/hal_error.h"
#include "hal2/loading_error.h"

namespace hal2 {

// The entry points in slot order; the number is the slot.
enum class EntryPoint : uint8_t {
  GetHalType,
  Version,
  GitShortHash,
  BuildTimestamp,
  CreateNpu,
  DestroyNpu,
  FuseMemory,
  SetGroup,
  NpuGetConfig,
  NpuWriteToIpc,
  NpuWaitForCommit,
  NpuWaitForCommitAll,
  NpuProgramBinary,
  NpuWriteToDram,
  NpuWriteToDramVector,
  NpuWriteToDramScattered,
  NpuReadFromDram,
  NpuReadFromDramVector,
  NpuReadFromDramScattered,
  NpuWriteToSram,
  NpuReadFromSram,
  NpuDramAlloc,
  NpuReadPc,
  NpuDramFree,
  NpuBufferAlloc,
  NpuBufferFree,
  NpuSendOperandScalar,
  NpuSendOperandTriple,
  NpuSendOperandMemory,
  NpuInterrupt,
  NpuGetParam,
  NpuSetParam,
  NpuProfileQueueAlloc,
  NpuProfileQueueDealloc,
  NpuGetProfileQueueBase,
  NpuProfileQueuePop,
  NpuEnterIdle,
  NpuExitIdle,
};

struct EntryPointInfo {
  EntryPoint point;
  std::string_view symbol;
};

namespace native_library_detail {
using P = EntryPoint;
}  // namespace native_library_detail

inline constexpr std::array<EntryPointInfo, 38> kEntryPoints = [] {
  using native_library_detail::P;
  return std::array<EntryPointInfo, 38>{{
      {P::GetHalType, "get_hal_type"},
      {P::Version, "version"},
      {P::GitShortHash, "git_short_hash"},
      {P::BuildTimestamp, "build_timestamp"},
      {P::CreateNpu, "create_npu"},
      {P::DestroyNpu, "destroy_npu"},
      {P::FuseMemory, "fuse_memory"},
      {P::SetGroup, "set_group"},
      {P::NpuGetConfig, "npu_get_config"},
      {P::NpuWriteToIpc, "npu_write_to_ipc"},
      {P::NpuWaitForCommit, "npu_wait_for_commit"},
      {P::NpuWaitForCommitAll, "npu_wait_for_commit_all"},
      {P::NpuProgramBinary, "npu_program_binary"},
      {P::NpuWriteToDram, "npu_write_to_dram"},
      {P::NpuWriteToDramVector, "npu_write_to_dram_vector"},
      {P::NpuWriteToDramScattered, "npu_write_to_dram_scattered"},
      {P::NpuReadFromDram, "npu_read_from_dram"},
      {P::NpuReadFromDramVector, "npu_read_from_dram_vector"},
      {P::NpuReadFromDramScattered, "npu_read_from_dram_scattered"},
      {P::NpuWriteToSram, "npu_write_to_sram"},
      {P::NpuReadFromSram, "npu_read_from_sram"},
      {P::NpuDramAlloc, "npu_dram_alloc"},
      {P::NpuReadPc, "npu_read_pc"},
      {P::NpuDramFree, "npu_dram_free"},
      {P::NpuBufferAlloc, "npu_buffer_alloc"},
      {P::NpuBufferFree, "npu_buffer_free"},
      {P::NpuSendOperandScalar, "npu_send_operand_scalar"},
      {P::NpuSendOperandTriple, "npu_send_operand_triple"},
      {P::NpuSendOperandMemory, "npu_send_operand_memory"},
      {P::NpuInterrupt, "npu_interrupt"},
      {P::NpuGetParam, "npu_get_param"},
      {P::NpuSetParam, "npu_set_param"},
      {P::NpuProfileQueueAlloc, "npu_profile_queue_alloc"},
      {P::NpuProfileQueueDealloc, "npu_profile_queue_dealloc"},
      {P::NpuGetProfileQueueBase, "npu_get_profile_queue_base"},
      {P::NpuProfileQueuePop, "npu_profile_queue_pop"},
      {P::NpuEnterIdle, "npu_enter_idle"},
      {P::NpuExitIdle, "npu_exit_idle"},
  }};
}();

static_assert(
    [] {
      for (size_t i = 0; i < kEntryPoints.size(); ++i) {
        if (static_cast<size_t>(kEntryPoints[i].point) != i) return false;
      }
      return true;
    }(),
    "kEntryPoints must follow the slot order of EntryPoint");

// One entry of a scattered native transfer: a host piece and its length; entry i pairs with
// DRAM address i.
struct ScatterEntry {
  uint64_t host = 0;
  uint32_t length = 0;
  uint32_t unused = 0;
};
static_assert(sizeof(ScatterEntry) == 16);

// The shapes of the entry points that are called; each returns a status (0 success, 1 to 46
// the card's failures).
template <EntryPoint P>
struct EntrySignature;
template <>
struct EntrySignature<EntryPoint::CreateNpu> {
  using type = uint32_t(const char* path, void** handle);
};
template <>
struct EntrySignature<EntryPoint::DestroyNpu> {
  using type = uint32_t(void* handle);
};
template <>
struct EntrySignature<EntryPoint::FuseMemory> {
  using type = uint32_t(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids);
};
template <>
struct EntrySignature<EntryPoint::SetGroup> {
  using type = uint32_t(uint64_t group);
};
template <>
struct EntrySignature<EntryPoint::NpuWriteToIpc> {
  using type = uint32_t(void* handle, const void* data, uint32_t size);
};
template <>
struct EntrySignature<EntryPoint::NpuWriteToDram> {
  using type = uint32_t(void* handle, uint64_t address, const void* data, uint32_t size);
};
template <>
struct EntrySignature<EntryPoint::NpuReadFromDram> {
  using type = uint32_t(void* handle, uint64_t address, uint32_t size, void* data);
};
template <>
struct EntrySignature<EntryPoint::NpuWriteToDramScattered> {
  using type = uint32_t(void* handle, const uint64_t* addresses, const ScatterEntry* entries, uint64_t count);
};
template <>
struct EntrySignature<EntryPoint::NpuReadFromDramScattered> {
  using type = uint32_t(void* handle, const uint64_t* addresses, const ScatterEntry* entries, uint64_t count);
};

// One loaded copy of the library. Immutable once loaded; shared by every device and thread.
class NativeLibrary {
 public:
  // Loads `file_name` with the system loader (lazy binding, local scope, the loader's search
  // path) and looks up every entry point.
  static base::Result<std::shared_ptr<const NativeLibrary>, LoadingError> open(const std::string& file_name);

  // The library of that file name, loaded by the first call that names it and kept for the
  // rest of the process; a failed load keeps nothing, so a later call tries again.
  static base::Result<std::shared_ptr<const NativeLibrary>, LoadingError> cached(const std::string& file_name);

  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;
  ~NativeLibrary();

  bool has(EntryPoint point) const { return slots_[static_cast<size_t>(point)] != nullptr; }

  // Calls the entry point and maps its status: success, the card's failure (Library), or
  // Io errors for a status outside the card's codes ("Unexpected native error: {n}") and for
  // an entry point the library lacks ("Expected function, got error.").
  template <EntryPoint P, class... Args>
  base::Result<void, HalError> call(Args&&... args) const {
    using Fn = typename EntrySignature<P>::type;
    void* symbol = slots_[static_cast<size_t>(P)];
    if (symbol == nullptr) return base::unexpected(missing_entry_point());
    return check_native_status(reinterpret_cast<Fn*>(symbol)(std::forward<Args>(args)...));
  }

  static HalError missing_entry_point();

 private:
  NativeLibrary() = default;

  void* handle_ = nullptr;
  // The resolved entry points; null where the look-up failed.
  std::array<void*, kEntryPoints.size()> slots_{};
};

}  // namespace hal2
