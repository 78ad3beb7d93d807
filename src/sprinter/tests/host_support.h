// Test support: host buffers over given bytes, their bytes read back, and tasks run to their end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/async/started.h"
#include "base/async/task.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/errors/buffer_errors.h"

namespace sprinter::test {

// Runs a task on the shared runtime from the test's thread.
template <class R>
R run(base::async::Task<R> task) {
  return base::async::block_on(base::async::shared_runtime(), std::move(task));
}

// The value of a started call, its task (if it left one) run on the shared runtime.
template <class R>
R run(base::async::Started<R> call) {
  return base::async::block_on(base::async::shared_runtime(), std::move(call));
}

inline std::string text_of(const base::Result<void, CopyError>& result) {
  return result ? "<ok>" : fmt::format("{}", result.error());
}

inline std::vector<std::byte> byte_vector(const std::vector<uint8_t>& values) {
  std::vector<std::byte> bytes(values.size());
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size());
  return bytes;
}

// A writable host buffer of `ty` over the bytes.
inline Buffer host_buffer(const std::vector<uint8_t>& values, BufferElementType ty = BufferElementType::U8) {
  return *Buffer::from_vec(ty, byte_vector(values));
}

// The first `n` bytes of the counting pattern 0, 1, 2, ...
inline std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<uint8_t>(first + i);
  return values;
}

// The window's bytes, read under a read lock taken without waiting.
inline std::vector<uint8_t> bytes_of(const Buffer& buffer) {
  const HostView view = *buffer.try_read_host();
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(view.bytes().data()),
                              reinterpret_cast<const uint8_t*>(view.bytes().data()) + view.bytes().size());
}

inline void fill(const Buffer& buffer, const std::vector<uint8_t>& values) {
  const HostView view = *buffer.try_write_host();
  std::copy(values.begin(), values.end(), reinterpret_cast<uint8_t*>(view.mutable_bytes().data()));
}

}  // namespace sprinter::test
