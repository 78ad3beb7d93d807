// A safetensors parameter file, mapped read-only and shared once per path while anything holds
// it: its tensors (name, element type, shape, bytes) are windows on the mapping. It owns the
// memory of the buffers made over it (a sprinter Proxy), so the mapping lives as long as they do.
//
// The header is checked before any tensor is handed out: the 8-byte length and the JSON header
// lie within the file, every tensor's byte range lies within the data that follow it and holds
// exactly its shape's elements, and the ranges fill the data back to back; "__metadata__", when
// present, maps texts to texts; an entry is an object or the array [dtype, shape, data_offsets].
// A file that breaks a rule is BadSafeTensorParam. A tensor of a type the format has and the
// engine does not (the 8-bit and smaller floats, C64) is read like any other and refused only
// when it is loaded (loaded_dtype).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "generator/dtype.h"
#include "generator/param_error.h"
#include "sprinter/buffer/storage.h"

namespace generator {

struct SafeTensor {
  std::string name;
  // None for a type of the format that the engine has no DType for.
  std::optional<DType> dtype;
  // The file's name of the type ("F32", "F8_E4M3").
  std::string_view stored_dtype;
  std::vector<std::uint64_t> shape;
  // The tensor's bytes within the mapping.
  std::span<const std::byte> bytes;
};

// The element type the tensor loads as; ParamTypeMismatch when the engine has none for it.
base::Result<DType, ParamError> loaded_dtype(const SafeTensor& tensor);

class BackingFile;

// The files opened for each path; weak references keep no file open.
using BackingFileCache = std::unordered_map<std::string, std::weak_ptr<BackingFile>>;

class BackingFile final : public sprinter::Proxy {
 public:
  // Io when the file cannot be opened, measured or mapped (also for a path holding a NUL byte:
  // "file name contained an unexpected NUL byte"); BadSafeTensorParam for its header.
  static base::Result<std::shared_ptr<BackingFile>, ParamError> open(const std::filesystem::path& path);
  // The file already open for the path while it lives, else opened and entered in the cache.
  static base::Result<std::shared_ptr<BackingFile>, ParamError> open_cached(BackingFileCache& cache,
                                                                            const std::filesystem::path& path);

  BackingFile(const BackingFile&) = delete;
  BackingFile& operator=(const BackingFile&) = delete;
  ~BackingFile() override;

  const std::filesystem::path& path() const noexcept { return path_; }
  // In the header's order.
  const std::vector<SafeTensor>& tensors() const noexcept { return tensors_; }
  const SafeTensor* find(std::string_view name) const;
  // Asks the kernel to map the pages of the bytes in one go, ahead of a copy that reads them
  // all (a page fault per page otherwise); a kernel that cannot leaves them to the faults.
  static void prefetch(std::span<const std::byte> bytes);

  // Buffers hold the file through their shared handle; ending one gives nothing back (the
  // mapping is no allocation of the sprinter: its cache is forgotten).
  void release(sprinter::Cache cache) override;
  // "safetensor BackingFile " and the path.
  std::string describe() const override;

 private:
  BackingFile(std::filesystem::path path, const std::byte* mapping, std::size_t size);

  std::filesystem::path path_;
  const std::byte* mapping_;
  std::size_t size_;
  std::vector<SafeTensor> tensors_;
};

}  // namespace generator
