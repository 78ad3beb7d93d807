// Little-endian integers into and out of message bytes. The reader keeps its first failure
// and yields zeros after it, so that a decoder reads a whole record and checks once.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "pert-ipc/decode_error.h"

namespace pert_ipc {

// Writes into bytes sized in advance; writing past their end is a broken invariant of the
// sizes the caller computed, and stops.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}

  template <std::unsigned_integral T>
  void put(T value) {
    if (out_.size() - at_ < sizeof(T)) overflow(sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out_.data() + at_, &value, sizeof(T));
    } else {
      for (size_t i = 0; i < sizeof(T); ++i) out_[at_ + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    at_ += sizeof(T);
  }

  // Integers in order, as one block where the host is little-endian.
  template <std::unsigned_integral T>
  void put_all(std::span<const T> values) {
    if constexpr (std::endian::native == std::endian::little) {
      const size_t size = values.size_bytes();
      if (out_.size() - at_ < size) overflow(size);
      std::memcpy(out_.data() + at_, values.data(), size);
      at_ += size;
    } else {
      for (const T value : values) put(value);
    }
  }

  size_t written() const noexcept { return at_; }

 private:
  [[noreturn]] void overflow(size_t size) const;

  std::span<uint8_t> out_;
  size_t at_ = 0;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  template <std::unsigned_integral T>
  T take() {
    if (failed()) return 0;
    if (bytes_.size() - at_ < sizeof(T)) {
      fail(decode_error::Truncated{at_, sizeof(T)});
      return 0;
    }
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes_[at_ + i]) << (8 * i));
    at_ += sizeof(T);
    return value;
  }

  size_t offset() const noexcept { return at_; }
  size_t remaining() const noexcept { return bytes_.size() - at_; }

  bool failed() const noexcept { return error_.has_value(); }
  const std::optional<DecodeError>& error() const noexcept { return error_; }
  // Records the failure unless an earlier one is recorded.
  void fail(DecodeError error) {
    if (!error_) error_ = std::move(error);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  std::optional<DecodeError> error_;
};

}  // namespace pert_ipc
