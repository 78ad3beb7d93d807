#include "generator/pipeline/pipeline_desc.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "generator/pipeline/decimal_number.h"

namespace generator {

namespace {

base::Unexpected<BadPipelineError> bad_name(std::string_view subject) {
  return base::unexpected(BadPipelineError{BadPipelineKind::BadPipelineName, std::string(subject), {}});
}

// The number after the token's first `skip` bytes; nothing when the token is shorter.
std::optional<std::uint64_t> number_after(std::string_view token, std::size_t skip) {
  if (token.size() < skip) return std::nullopt;
  return decimal_number(token.substr(skip));
}

std::vector<std::string_view> name_tokens(std::string_view name) {
  std::vector<std::string_view> tokens;
  for (;;) {
    const std::size_t dash = name.find('-');
    tokens.push_back(name.substr(0, dash));
    if (dash == std::string_view::npos) return tokens;
    name.remove_prefix(dash + 1);
  }
}

}  // namespace

base::Result<Phase, BadPipelineError> parse_phase(std::string_view token) {
  std::string lower(token);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "prefill") return Phase::Prefill;
  if (lower == "decode") return Phase::Decode;
  return bad_name("phase");
}

base::Result<PipelineDesc, BadPipelineError> PipelineDesc::parse(std::string_view name) {
  const std::vector<std::string_view> tokens = name_tokens(name);
  if (tokens.size() < 2) return bad_name("phase or kv_cache_size is missing");
  if (tokens.size() < 3) return bad_name("batch_size is missing");
  const std::optional<std::uint64_t> batch = number_after(tokens[2], 1);
  if (!batch) return bad_name("batch_size");
  if (tokens.size() < 4) return bad_name("attn_size is missing");
  const std::optional<std::uint64_t> attn = number_after(tokens[3], 4);
  if (!attn) return bad_name("attn_size");

  PipelineDesc desc{std::string(name), std::string(tokens[0]), Phase::Prefill, *batch, *attn, 0};
  if (tokens[1].starts_with("kv")) {
    const std::optional<std::uint64_t> kv = decimal_number(tokens[1].substr(2));
    if (!kv) return bad_name("Unexpected form of kv cache size in the pipeline name.");
    desc.kv_cache_size = *kv;
    desc.phase = *kv != 0 ? Phase::Decode : Phase::Prefill;
  } else {
    if (tokens.size() < 5) return bad_name("phase is missing");
    desc.phase = VL_TRY(parse_phase(tokens[4]));
    if (desc.phase == Phase::Decode) {
      if (desc.attn_size == 0) return bad_name("kv_cache_size");
      desc.kv_cache_size = desc.attn_size - 1;
    }
  }
  if (desc.kv_cache_size > desc.attn_size) return bad_name("kv_cache_size");
  return desc;
}

std::string PipelineDesc::label() const {
  const bool decode = phase == Phase::Decode && attn_size - kv_cache_size < 256;
  return fmt::format("{} [{}, {}]", decode ? "Decode" : "Prefill", batch_size, attn_size);
}

}  // namespace generator
