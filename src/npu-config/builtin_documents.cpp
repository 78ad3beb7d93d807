// The nine configuration documents built into the program, one per supported device
// variant, kept as their YAML texts (documents/*.yaml, embedded at build time).
#include "npu-config/builtin_documents.h"

#include "npu-config/builtin_document_texts.h"

namespace npu_config {

namespace {

constexpr std::array<BuiltinDocument, kBuiltinDocumentCount> kBuiltinDocuments = {{
    {"tolvek", "tolvek.yaml", documents::k_tolvek_yaml},
    {"tolvek-2pe", "tolvek-2pe.yaml", documents::k_tolvek_2pe_yaml},
    {"morvanth", "morvanth.yaml", documents::k_morvanth_yaml},
    {"morvanth-2pe", "morvanth-2pe.yaml", documents::k_morvanth_2pe_yaml},
    {"morvanth-4pe", "morvanth-4pe.yaml", documents::k_morvanth_4pe_yaml},
    {"morvanth-8pe", "morvanth-8pe.yaml", documents::k_morvanth_8pe_yaml},
    {"morvanth-s", "morvanth-s.yaml", documents::k_morvanth_s_yaml},
    {"morvanth-s-2pe", "morvanth-s-2pe.yaml", documents::k_morvanth_s_2pe_yaml},
    {"morvanth-s-4pe", "morvanth-s-4pe.yaml", documents::k_morvanth_s_4pe_yaml},
}};

}  // namespace

std::span<const BuiltinDocument> builtin_documents() { return kBuiltinDocuments; }

}  // namespace npu_config
