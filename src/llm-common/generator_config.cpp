/*
 * Compares buckets in three steps; at attention size 8, KV-cache sizes 6, 0 and 9 rank by 2, 8 and
 * 2^64 - 1.
 */
#include "llm-common/generator_config.h"

namespace llm_common {

std::strong_ordering Bucket::cmp(const Bucket& a, const Bucket& b) {
  if (a.batch_size != b.batch_size) return a.batch_size <=> b.batch_size;
  if (a.attention_size != b.attention_size) return a.attention_size <=> b.attention_size;
  return (a.attention_size - a.kv_cache_size) <=> (b.attention_size - b.kv_cache_size);
}

}  // namespace llm_common
