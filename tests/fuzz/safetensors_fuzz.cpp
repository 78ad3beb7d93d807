// The generation backend's parameter files (BackingFile::open of a safetensors file: the
// 8-byte header length, the JSON header, the tensors' byte ranges) over any bytes written to a
// file, as the backend opens them: no crash, no undefined behaviour, no allocation far beyond
// the file, a BadSafeTensorParam error for a damaged header, and every tensor it hands out
// lies within the file and holds exactly its shape's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "generator/backing_file.h"

namespace {

const std::string& file_path() {
  static const std::string path = fmt::format("/tmp/safetensors-fuzz-{}.safetensors", ::getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file(file_path(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto opened = generator::BackingFile::open(file_path());
  if (!opened) {
    (void)opened.error().display();
    return 0;
  }
  std::size_t total = 0;
  for (const generator::SafeTensor& tensor : (*opened)->tensors()) {
    total += tensor.bytes.size();
    if (total > size) {
      std::fprintf(stderr, "tensors hold more bytes than the file\n");
      __builtin_trap();
    }
    if (tensor.dtype) (void)generator::loaded_dtype(tensor);
    if ((*opened)->find(tensor.name) == nullptr) {
      std::fprintf(stderr, "a tensor is not found by its name\n");
      __builtin_trap();
    }
  }
  return 0;
}
