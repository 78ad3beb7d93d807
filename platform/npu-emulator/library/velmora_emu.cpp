// libvelmora-npu-emu.so: the emulator behind its C interface. Nothing else leaves the
// library, so that a process may link the project's libraries beside it.
#include "npu-emulator/velmora_emu.h"

#include <cerrno>
#include <exception>
#include <string>

#include "npu-emulator/kernel_driver.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/native_library.h"

namespace {

namespace native = npu_emulator::native;

// One string per thread, so a failure on one thread does not overwrite the text another is
// reading. Success does not clear it: after a failed attach and then a good one, the old message
// is still there.
thread_local std::string last_error;

// A scoped enum does not convert to a number by itself; the C side sees its plain 32-bit value.
uint32_t code(native::PertStatus status) { return static_cast<uint32_t>(status); }

// No exception crosses into C.
template <class F>
uint32_t guarded(F f) noexcept {
  // Runs the call and reduces its outcome to a status code. The exception's text is dropped and
  // last_error stays as it was, so callers of the native functions have the code alone to go by.
  // Something thrown that is not a std::exception meets the noexcept and ends the process.
  try {
    return code(f());
  } catch (const std::exception&) {
    return code(native::PertStatus::UnknownFailure);
  }
}

const native::ScatterEntry* entries_of(const VelmoraEmuScatterEntry* entries) {
  // Checks the size alone. Two fields swapped in one of the structs would still compile, so their
  // order and types have to be kept equal by hand.
  static_assert(sizeof(VelmoraEmuScatterEntry) == sizeof(native::ScatterEntry));
  // Reinterprets the caller's array in place without copying it, so it must stay valid for the
  // whole native call. A null pointer stays null.
  return reinterpret_cast<const native::ScatterEntry*>(entries);
}

}  // namespace

extern "C" {

// Returns 0 on success and -1 on failure. Failure arrives in two ways, as an error result or as an
// exception, and both leave their message in last_error on the calling thread.
int velmora_emu_attach(const char* mrvt_dir) {
  try {
    auto machine = npu_emulator::attach(mrvt_dir == nullptr ? "" : mrvt_dir);
    // The machine is not handed to the C caller, who names it by its directory again when
    // detaching.
    if (machine) return 0;
    last_error = machine.error().message();
  } catch (const std::exception& error) {
    last_error = error.what();
  }
  return -1;
}

// The call's result is not looked at, so only an exception makes this return -1.
int velmora_emu_detach(const char* mrvt_dir) {
  try {
    npu_emulator::detach(mrvt_dir == nullptr ? "" : mrvt_dir);
    return 0;
  } catch (const std::exception& error) {
    last_error = error.what();
    return -1;
  }
}

// The pointer leads into this thread's own string. A later failed attach or detach on the same
// thread may change or move the text, and the thread's end frees it, so copy it to keep it. Before
// any failure it is an empty string, not null.
const char* velmora_emu_last_error(void) { return last_error.c_str(); }

// Follows the convention of ioctl itself: a result of 0 or more on success, -1 with errno on
// failure. An unknown request, for example, comes back from emulated_ioctl as ENOTTY, which goes
// into errno. The message of velmora_emu_last_error does not change.
int velmora_emu_ioctl(int fd, unsigned long request, void* arg) {
  try {
    const auto result = npu_emulator::emulated_ioctl(fd, request, arg);
    if (result) return static_cast<int>(*result);
    errno = result.error();
  } catch (const std::exception&) {
    // An exception carries no error number of its own here, so all of them are reported as EIO.
    errno = EIO;
  }
  return -1;
}

// The lambda captures the parameters by reference. That holds because guarded runs it before
// returning; it must not be stored or run later.
uint32_t velmora_emu_native_create_npu(const char* path, void** handle) {
  return guarded([&] { return native::create_npu(path, handle); });
}

uint32_t velmora_emu_native_destroy_npu(void* handle) {
  return guarded([&] { return native::destroy_npu(handle); });
}

uint32_t velmora_emu_native_fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids) {
  return guarded([&] { return native::fuse_memory(npu_id, pe_ids, fusion_pe_ids); });
}

uint32_t velmora_emu_native_set_group(uint64_t group) {
  return guarded([&] { return native::set_group(group); });
}

uint32_t velmora_emu_native_write_to_ipc(void* handle, const void* data, uint32_t size) {
  return guarded([&] { return native::write_to_ipc(handle, data, size); });
}

uint32_t velmora_emu_native_write_to_dram(void* handle, uint64_t address, const void* data, uint32_t size) {
  return guarded([&] { return native::write_to_dram(handle, address, data, size); });
}

uint32_t velmora_emu_native_read_from_dram(void* handle, uint64_t address, uint32_t size, void* data) {
  return guarded([&] { return native::read_from_dram(handle, address, size, data); });
}

uint32_t velmora_emu_native_write_to_dram_scattered(void* handle, const uint64_t* addresses,
                                                    const VelmoraEmuScatterEntry* entries, uint64_t count) {
  // Only the entries need converting to the native type; the addresses are plain 64-bit integers
  // on both sides.
  return guarded([&] { return native::write_to_dram_scattered(handle, addresses, entries_of(entries), count); });
}

uint32_t velmora_emu_native_read_from_dram_scattered(void* handle, const uint64_t* addresses,
                                                     const VelmoraEmuScatterEntry* entries, uint64_t count) {
  return guarded([&] { return native::read_from_dram_scattered(handle, addresses, entries_of(entries), count); });
}

uint32_t velmora_emu_native_get_hal_type(uint32_t* type) {
  return guarded([&] { return native::get_hal_type(type); });
}

uint32_t velmora_emu_native_version(char* text, uint32_t capacity) {
  return guarded([&] { return native::version(text, capacity); });
}

uint32_t velmora_emu_native_git_short_hash(char* text, uint32_t capacity) {
  return guarded([&] { return native::git_short_hash(text, capacity); });
}

uint32_t velmora_emu_native_build_timestamp(char* text, uint32_t capacity) {
  return guarded([&] { return native::build_timestamp(text, capacity); });
}

// The C record goes to the native function as it is, with no counterpart type and so no layout
// check like the one in entries_of.
uint32_t velmora_emu_native_get_config(void* handle, VelmoraEmuNpuConfig* config) {
  return guarded([&] { return native::get_config(handle, config); });
}

uint32_t velmora_emu_native_wait_for_commit(void* handle) {
  return guarded([&] { return native::wait_for_commit(handle); });
}

// Has no handle to pass on, but still goes through guarded, so an exception during the wait
// becomes a status as well.
uint32_t velmora_emu_native_wait_for_commit_all(void) {
  return guarded([&] { return native::wait_for_commit_all(); });
}

uint32_t velmora_emu_native_program_binary(void* handle, uint32_t offset, const void* binary, uint32_t size) {
  return guarded([&] { return native::program_binary(handle, offset, binary, size); });
}

uint32_t velmora_emu_native_write_to_dram_vector(void* handle, uint64_t address, const VelmoraEmuScatterEntry* pieces,
                                                 uint64_t count) {
  // The pieces use the same entry type as the scattered transfers, so they go through the same
  // layout check.
  return guarded([&] { return native::write_to_dram_vector(handle, address, entries_of(pieces), count); });
}

uint32_t velmora_emu_native_read_from_dram_vector(void* handle, uint64_t address, const VelmoraEmuScatterEntry* pieces,
                                                  uint64_t count) {
  return guarded([&] { return native::read_from_dram_vector(handle, address, entries_of(pieces), count); });
}

uint32_t velmora_emu_native_write_to_sram(void* handle, uint32_t address, const void* data, uint32_t size) {
  return guarded([&] { return native::write_to_sram(handle, address, data, size); });
}

uint32_t velmora_emu_native_read_from_sram(void* handle, uint32_t address, uint32_t size, void* data) {
  return guarded([&] { return native::read_from_sram(handle, address, size, data); });
}

// The address comes back through the pointer. The return value is the status, so look at it before
// using the address.
uint32_t velmora_emu_native_dram_alloc(void* handle, uint64_t size, uint64_t* address) {
  return guarded([&] { return native::dram_alloc(handle, size, address); });
}

uint32_t velmora_emu_native_read_pc(void* handle, uint64_t* pc) {
  return guarded([&] { return native::read_pc(handle, pc); });
}

uint32_t velmora_emu_native_dram_free(void* handle, uint64_t address) {
  return guarded([&] { return native::dram_free(handle, address); });
}

uint32_t velmora_emu_native_buffer_alloc(void* handle, uint64_t size, void** buffer) {
  return guarded([&] { return native::buffer_alloc(handle, size, buffer); });
}

uint32_t velmora_emu_native_buffer_free(void* handle, void* buffer) {
  return guarded([&] { return native::buffer_free(handle, buffer); });
}

uint32_t velmora_emu_native_send_operand_scalar(void* handle, uint32_t index, uint64_t value) {
  return guarded([&] { return native::send_operand_scalar(handle, index, value); });
}

// The three words are passed on in order and have one type, so a swap between them would compile
// unnoticed.
uint32_t velmora_emu_native_send_operand_triple(void* handle, uint32_t index, uint64_t first, uint64_t second,
                                                uint64_t third) {
  return guarded([&] { return native::send_operand_triple(handle, index, first, second, third); });
}

uint32_t velmora_emu_native_send_operand_memory(void* handle, uint32_t index, uint64_t address, uint64_t size) {
  return guarded([&] { return native::send_operand_memory(handle, index, address, size); });
}

uint32_t velmora_emu_native_interrupt(void* handle) {
  return guarded([&] { return native::interrupt(handle); });
}

// An exception here yields UnknownFailure and may leave value unwritten, so the caller should not
// read it unless the status is good.
uint32_t velmora_emu_native_get_param(void* handle, uint32_t id, uint64_t* value) {
  return guarded([&] { return native::get_param(handle, id, value); });
}

uint32_t velmora_emu_native_set_param(void* handle, uint32_t id, uint64_t value) {
  return guarded([&] { return native::set_param(handle, id, value); });
}

uint32_t velmora_emu_native_profile_queue_alloc(void* handle, uint32_t capacity) {
  return guarded([&] { return native::profile_queue_alloc(handle, capacity); });
}

uint32_t velmora_emu_native_profile_queue_dealloc(void* handle) {
  return guarded([&] { return native::profile_queue_dealloc(handle); });
}

// The base is returned as a 64-bit number, not as a pointer the host could follow.
uint32_t velmora_emu_native_get_profile_queue_base(void* handle, uint64_t* base) {
  return guarded([&] { return native::get_profile_queue_base(handle, base); });
}

uint32_t velmora_emu_native_profile_queue_pop(void* handle, uint64_t* word) {
  return guarded([&] { return native::profile_queue_pop(handle, word); });
}

uint32_t velmora_emu_native_enter_idle(void* handle) {
  return guarded([&] { return native::enter_idle(handle); });
}

// Passes the handle alone, like enter_idle; the pair shares no state in this layer, so any pairing
// of the two calls is up to the caller and the native functions.
uint32_t velmora_emu_native_exit_idle(void* handle) {
  return guarded([&] { return native::exit_idle(handle); });
}

}  // extern "C"
