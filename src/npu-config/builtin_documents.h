// The configuration documents built into the program, one per supported device variant.
// "morvanth-s.yaml" is the default document.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace npu_config {

struct BuiltinDocument {
  std::string_view npu_id;         // lookup name, e.g. "morvanth-s"
  std::string_view document_name;  // e.g. "morvanth-s.yaml"
  std::string_view text;           // the YAML text
};

// The nine documents: tolvek, tolvek-2pe, morvanth, morvanth-2pe, morvanth-4pe,
// morvanth-8pe, morvanth-s, morvanth-s-2pe, morvanth-s-4pe.
std::span<const BuiltinDocument> builtin_documents();
inline constexpr size_t kBuiltinDocumentCount = 9;

inline constexpr std::string_view kDefaultNpuId = "morvanth-s";

}  // namespace npu_config
