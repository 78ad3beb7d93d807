// Tensor bytes held in memory or read from a file the first time they are needed. Copies of a
// readable buffer share one cell: after the first successful load every holder gets the same
// memory without touching the file again. Given both bytes and a path, the bytes win and the
// file is never read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_ir {

class ReadableBuffer {
 public:
  ReadableBuffer(std::optional<std::filesystem::path> path, std::optional<npu_ir_common::IrBuffer> buffer);
  static ReadableBuffer from_buffer(npu_ir_common::IrBuffer buffer) { return {std::nullopt, std::move(buffer)}; }
  static ReadableBuffer from_path(std::filesystem::path path) { return {std::move(path), std::nullopt}; }

  // A new reference to the cached bytes, reading the file first when the cell is empty; loads
  // of one cell run one at a time, so a file is read at most once. A failed read leaves the
  // cell empty for the next load to try again. Errors: neither bytes nor a path ("neither
  // buffer nor path is set"), the system's text when the file cannot be read.
  base::Result<npu_ir_common::IrBuffer, base::Report> load() const;

  // The whole file as one buffer.
  static base::Result<npu_ir_common::IrBuffer, base::Report> read_file(const std::filesystem::path& path);

 private:
  struct Cell {
    std::shared_mutex lock;
    std::optional<npu_ir_common::IrBuffer> buffer;
  };

  std::optional<std::filesystem::path> path_;
  std::shared_ptr<Cell> cell_;
};

}  // namespace npu_ir
