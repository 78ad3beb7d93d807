// The generator configuration of a compiled model: its buckets (the compiled shapes of its
// pipelines) with their one total order, the paged-attention layout, the packing scheme, the
// beam-sharing settings and the vocabulary size before padding.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reflect.h"

namespace llm_common {

VL_ENUM_CLASS(PackingType, uint8_t, Identity, Greedy)
constexpr std::array<std::string_view, 2> artifact_spellings(const PackingType*) { return {"IDENTITY", "GREEDY"}; }

struct Bucket {
  std::uint64_t batch_size = 0;
  std::uint64_t attention_size = 0;
  std::uint64_t kv_cache_size = 0;

  // By batch size, then attention size, then `attention_size - kv_cache_size` wrapping
  // modulo 2^64: within one batch and attention size the larger KV-cache size comes first,
  // and a bucket whose KV-cache size exceeds its attention size after all of those.
  static std::strong_ordering cmp(const Bucket& a, const Bucket& b);
  friend std::strong_ordering operator<=>(const Bucket& a, const Bucket& b) { return cmp(a, b); }
  friend bool operator==(const Bucket&, const Bucket&) = default;
};
VL_RECORD(Bucket, "Bucket", batch_size, attention_size, kv_cache_size)

struct PagedAttentionConfig {
  std::uint64_t block_size = 0;
  std::optional<std::uint64_t> padding_block_idx;
};
VL_RECORD(PagedAttentionConfig, "PagedAttentionConfig", block_size, padding_block_idx)

struct KvCacheSharingAcrossBeamsConfig {
  std::uint64_t beam_width = 0;
  std::uint64_t max_new_tokens = 0;
};
VL_RECORD(KvCacheSharingAcrossBeamsConfig, "KvCacheSharingAcrossBeamsConfig", beam_width, max_new_tokens)

struct GeneratorConfig {
  std::int32_t position_id_pad = 0;
  std::vector<Bucket> buckets;
  // The qualified name of the model's Python class, from which the engine derives its kind.
  std::string model_qname;
  std::optional<PagedAttentionConfig> paged_attention_config;
  std::optional<PackingType> packing_type;
  std::optional<KvCacheSharingAcrossBeamsConfig> kv_cache_sharing_across_beams_config;
  std::optional<std::uint64_t> num_speculative_tokens;
  std::optional<std::uint64_t> unpadded_vocab_size;
};
VL_RECORD(GeneratorConfig, "GeneratorConfig", position_id_pad, buckets, model_qname, paged_attention_config,
          packing_type, kv_cache_sharing_across_beams_config, num_speculative_tokens, unpadded_vocab_size)

}  // namespace llm_common
