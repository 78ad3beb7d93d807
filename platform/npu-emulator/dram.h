// The DRAM of one emulated chip: its sparse file mapped once, shared with every channel file
// of the chip (the page cache keeps the mapping and the file's reads and writes coherent).
// Only written pages cost memory or disk. A device file opened with truncation empties the
// file under the mapping; from then on no byte of it is handed out, so that nothing touches
// pages the file no longer has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/report.h"
#include "base/result.h"

namespace npu_emulator {

class DramMapping {
 public:
  // Maps the whole file, which must be `size` bytes long.
  static base::Result<DramMapping, base::Report> map(const std::filesystem::path& file, uint64_t size);

  DramMapping(DramMapping&& other) noexcept;
  DramMapping& operator=(DramMapping&& other) noexcept;
  DramMapping(const DramMapping&) = delete;
  DramMapping& operator=(const DramMapping&) = delete;
  ~DramMapping();

  uint64_t size() const { return size_; }
  uint8_t* data() const { return data_; }

  // The bytes [offset, offset + length), or nothing when any of them lies outside the DRAM
  // or the file has been cut short.
  std::optional<std::span<uint8_t>> bytes(uint64_t offset, uint64_t length) const;

 private:
  DramMapping(int fd, uint8_t* data, uint64_t size) : fd_(fd), data_(data), size_(size) {}
  bool intact() const;
  void release();

  int fd_ = -1;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace npu_emulator
