/*
 * Drives an NPU through a native library, turning memory fusion, DRAM transfers and card messages
 * into deferred operations. The driver shares its device handle and library with the operations
 * that need them. An operation owns its buffer, makes its blocking native calls on the blocking
 * pool, and hands the buffer back on success. DRAM transfers are first cut into pieces that fit a
 * native call, either as successive calls or as entries of one scatter table.
 */
#include "hal2/driver/library_driver.h"

#include <algorithm>

#include "base/async/task.h"
#include "base/panic.h"
#include "base/utf8.h"

namespace hal2 {

// Shared between the driver and its device operations, which read the pointer when they run.
// Releasing the struct does not destroy the native device; close does that.
struct LibraryDriver::Handle {
  void* npu = nullptr;
};

namespace {

enum OpKind : uint8_t { kIpcWrite, kDramRead, kScatteredRead, kDramWrite, kScatteredWrite, kMemoryFusion };

// Makes `call` with the buffer on the blocking pool, then gives the buffer back; a failed
// call releases the buffer and gives the failure. The call's references are released on the
// pool thread when it ends.
template <class Call>
base::async::Task<OpResult> native_call(IoBuffer buffer, Call call) {
  // Moving the buffer into the closure keeps its memory alive for the whole native call, whatever
  // happens to the caller meanwhile.
  base::async::Task<OpResult> running =
      base::async::spawn_blocking([buffer = std::move(buffer), call = std::move(call)]() mutable -> OpResult {
        base::Result<void, HalError> done = call(buffer);
        if (!done) return base::unexpected(std::move(done).error());
        // The buffer is a capture and not a local variable, so it has to be moved out explicitly,
        // which is also why the lambda is mutable.
        return std::move(buffer);
      });
  co_return co_await std::move(running);
}

// A batch of one deferred op; nothing runs until the submission reaches it.
template <class Call>
OpBatch deferred(OpKind kind, IoBuffer buffer, Call call) {
  return OpBatch(DeferredOp{kind, native_call(std::move(buffer), std::move(call))});
}

// Decodes one code point at a time and encodes it again, so the result is UTF-8 whatever the input
// bytes were. Progress depends on the decoder reporting at least one consumed byte per step.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    size_t length = 0;
    base::append_utf8(text, base::decode_utf8(bytes, length));
    bytes.remove_prefix(length);
  }
  return text;
}

// Reads pass true to offer the whole capacity of a segment for filling; writes pass false to send
// just the bytes it currently holds.
uint64_t segment_size(const IoBuffer& buffer, size_t i, bool capacities) {
  return capacities ? buffer.capacities()[i] : buffer.segments()[i].iov_len;
}

// Each segment in pieces a native call takes, at consecutive device addresses. A transfer of
// no bytes (an empty segment, or no segment at all) is still one call, which the library
// judges like any other.
template <class Transfer>
base::Result<void, HalError> in_pieces(const IoBuffer& buffer, uint64_t address, bool capacities, Transfer transfer) {
  if (buffer.segments().empty()) return transfer(address, nullptr, 0);
  for (size_t i = 0; i < buffer.segments().size(); ++i) {
    auto* host = static_cast<std::byte*>(buffer.segments()[i].iov_base);
    uint64_t left = segment_size(buffer, i, capacities);
    // The body runs before the test, so an empty segment still produces one call of size 0.
    do {
      // With a limit M, a segment of 2M + 5 bytes at address A becomes M at A, M at A + M and 5 at
      // A + 2M. The next segment continues at A + 2M + 5.
      const uint64_t piece = std::min(left, LibraryDriver::kMaxCallBytes);
      // Stops at the first failure. Pieces before it have already been transferred and are not
      // undone.
      if (auto done = transfer(address, host, static_cast<uint32_t>(piece)); !done) return done;
      address += piece;
      host += piece;
      left -= piece;
    } while (left > 0);
  }
  return {};
}

// The scatter table of a scattered call: one entry per segment (as many as there are
// addresses), a segment past the native size limit split over consecutive addresses.
struct ScatterTable {
  // The two vectors run in parallel: entry i describes the host side of the transfer at address i,
  // so they must grow together.
  std::vector<uint64_t> addresses;
  std::vector<ScatterEntry> entries;
};

ScatterTable scatter_table(const IoBuffer& buffer, const std::vector<uint64_t>& addresses, bool capacities) {
  ScatterTable table;
  // Pairs segments with addresses by position and stops at the shorter list: three segments with
  // two addresses give entries for the first two.
  const size_t count = std::min(buffer.segments().size(), addresses.size());
  for (size_t i = 0; i < count; ++i) {
    auto host = reinterpret_cast<uint64_t>(buffer.segments()[i].iov_base);
    uint64_t address = addresses[i];
    uint64_t left = segment_size(buffer, i, capacities);
    // An empty segment still adds one entry of size 0, keeping its address in the table.
    do {
      const uint64_t piece = std::min(left, LibraryDriver::kMaxCallBytes);
      table.addresses.push_back(address);
      table.entries.push_back({host, static_cast<uint32_t>(piece), 0});
      address += piece;
      host += piece;
      left -= piece;
    } while (left > 0);
  }
  return table;
}

}  // namespace

base::Result<LibraryDriver, HalError> LibraryDriver::create(std::string_view device_path,
                                                            std::string_view library_file) {
  // A library that fails to load returns here, before the path is examined.
  std::shared_ptr<const NativeLibrary> library = VL_TRY(NativeLibrary::cached(std::string(library_file)));
  const std::string path = lossy_text(device_path);
  // The library receives a C string, which would end at an embedded NUL and name a different path.
  if (path.find('\0') != std::string::npos) base::panic("path should not have NULL byte");
  // Allocated before the native call because the library writes the new device pointer straight
  // into it.
  auto handle = std::make_shared<Handle>();
  if (auto created = library->call<EntryPoint::CreateNpu>(path.c_str(), &handle->npu); !created) {
    return base::unexpected(std::move(created).error());
  }
  return LibraryDriver(std::move(handle), std::move(library));
}

// The pointer is borrowed: it stays owned by the driver and is valid until close.
void* LibraryDriver::native_handle() const noexcept { return npu_->npu; }

// Consumes the driver. The destroy call comes first because it needs both the handle and the
// library, and its result is ignored. Operations hold the same native pointer, so they must have
// finished before this is called.
void LibraryDriver::close() && {
  (void)library_->call<EntryPoint::DestroyNpu>(npu_->npu);
  npu_.reset();
  library_.reset();
}

OpBatch LibraryDriver::fuse_memory(IoBuffer buffer) const {
  // Both checks run in the caller, before anything is deferred, so a short buffer panics at once
  // instead of failing the operation later. Three bytes are needed: a segment of 2 reports length
  // 2 and index 2.
  if (buffer.segments().empty()) base::panic_index_out_of_bounds("0", "0");
  if (buffer.segments()[0].iov_len < 3)
    base::panic_index_out_of_bounds(std::to_string(buffer.segments()[0].iov_len), "2");
  // Captures the library alone, since the call takes its three arguments from the buffer and no
  // device handle.
  return deferred(kMemoryFusion, std::move(buffer), [library = library_](const IoBuffer& held) {
    const auto* bytes = static_cast<const uint8_t*>(held.segments()[0].iov_base);
    return library->call<EntryPoint::FuseMemory>(bytes[0], bytes[1], bytes[2]);
  });
}

OpBatch LibraryDriver::write_dram(IoBuffer buffer, uint64_t address) const {
  // The captured copies of the handle and library references let the operation outlive this driver
  // object.
  return deferred(kDramWrite, std::move(buffer), [npu = npu_, library = library_, address](const IoBuffer& held) {
    return in_pieces(held, address, false, [&](uint64_t at, std::byte* host, uint32_t size) {
      return library->call<EntryPoint::NpuWriteToDram>(npu->npu, at, host, size);
    });
  });
}

OpBatch LibraryDriver::read_dram(IoBuffer buffer, uint64_t address) const {
  return deferred(kDramRead, std::move(buffer), [npu = npu_, library = library_, address](const IoBuffer& held) {
    // Passes true so that the read fills segment capacities, not their current lengths. The native
    // read takes the size before the host pointer, the reverse of the write.
    return in_pieces(held, address, true, [&](uint64_t at, std::byte* host, uint32_t size) {
      return library->call<EntryPoint::NpuReadFromDram>(npu->npu, at, size, host);
    });
  });
}

OpBatch LibraryDriver::write_dram_scattered(IoBuffer buffer, std::vector<uint64_t> addresses) const {
  return deferred(kScatteredWrite, std::move(buffer),
                  [npu = npu_, library = library_, addresses = std::move(addresses)](const IoBuffer& held) {
                    // Built when the operation runs and kept on its stack, so the pointers passed
                    // below stay valid until the native call returns.
                    const ScatterTable table = scatter_table(held, addresses, false);
                    return library->call<EntryPoint::NpuWriteToDramScattered>(
                        npu->npu, table.addresses.data(), table.entries.data(), uint64_t{table.entries.size()});
                  });
}

OpBatch LibraryDriver::read_dram_scattered(IoBuffer buffer, std::vector<uint64_t> addresses) const {
  return deferred(kScatteredRead, std::move(buffer),
                  [npu = npu_, library = library_, addresses = std::move(addresses)](const IoBuffer& held) {
                    // Entries cover the full capacity of the segments, as in the plain read.
                    const ScatterTable table = scatter_table(held, addresses, true);
                    return library->call<EntryPoint::NpuReadFromDramScattered>(
                        npu->npu, table.addresses.data(), table.entries.data(), uint64_t{table.entries.size()});
                  });
}

OpBatch LibraryDriver::write_ipc(IoBuffer buffer) const {
  return deferred(kIpcWrite, std::move(buffer),
                  [npu = npu_, library = library_](const IoBuffer& held) -> base::Result<void, HalError> {
                    const std::span<const iovec> segments = held.segments();
                    // A message goes out in one call and is not split like a DRAM transfer. The
                    // limit protects the 32-bit cast below, where 4294967296 bytes would become 0.
                    // The refusal arrives as the operation's result, not as a panic.
                    if (segments.size() > 1 || held.total_length() > UINT32_MAX) {
                      return base::unexpected(HalError(base::IoError(
                          base::IoErrorKind::InvalidInput,
                          fmt::format("a message for the card is one segment below 4 GiB, not {} segments of {} bytes",
                                      segments.size(), held.total_length()))));
                    }
                    // A buffer without segments is still sent, as a null pointer with size 0.
                    const void* data = segments.empty() ? nullptr : segments[0].iov_base;
                    return library->call<EntryPoint::NpuWriteToIpc>(npu->npu, data,
                                                                    static_cast<uint32_t>(held.total_length()));
                  });
}

}  // namespace hal2
