/*
 * Pins how pipeline names, key-value tensor names and compiler revisions are read, by comparing
 * exact results and error texts. Parsing turns a dash-separated name into a desc or a
 * BadPipelineName error, while the label and debug form are checked on a desc built by hand. The
 * version check keeps state between calls, so the order of its two calls matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "base/debug.h"
#include "base/testing/target_messages.h"
#include "generator/pipeline/compiled_ir.h"
#include "generator/pipeline/kv_names.h"
#include "generator/pipeline/pipeline_desc.h"

namespace generator {
namespace {

TEST(PipelineNames, ParseOrRefuseEveryForm) {
  using enum Phase;
  // The second field picks the route. With `kv` its number gives the phase, 0 for Prefill and the
  // others here for Decode; otherwise the fifth field names the phase and a decode gets attn - 1,
  // so attn128 gives 127.
  const struct {
    const char* name;
    Phase phase;
    std::uint64_t batch, attn, kv;
  } parses[] = {
      {"m-kv0-b4-attn512", Prefill, 4, 512, 0},        {"m-kv7-b4-attn512", Decode, 4, 512, 7},
      {"m-kv1024-b1-attn2048", Decode, 1, 2048, 1024}, {"m-x-b2-attn128-decode", Decode, 2, 128, 127},
      {"m-x-b4-attn512-Prefill", Prefill, 4, 512, 0},  {"m-kv0-b+4-attn+512", Prefill, 4, 512, 0},
      {"m-kv0-b4-attn512-extra", Prefill, 4, 512, 0},  {"m-x-b4-attn512-decode-y", Decode, 4, 512, 511},
  };
  for (const auto& c : parses) {
    const auto desc = PipelineDesc::parse(c.name);
    ASSERT_TRUE(desc) << c.name << ": " << desc.error().display();
    EXPECT_EQ(desc->pipeline_name, c.name);
    EXPECT_EQ(desc->model_name, "m");
    EXPECT_EQ(desc->phase, c.phase) << c.name;
    EXPECT_EQ(desc->batch_size, c.batch) << c.name;
    EXPECT_EQ(desc->attn_size, c.attn) << c.name;
    EXPECT_EQ(desc->kv_cache_size, c.kv) << c.name;
  }
  // Each refused name with the text its BadPipelineName carries.
  const struct {
    // Names that end too early get an "is missing" text, malformed fields mostly just the field's
    // name. 18446744073709551616 is 2^64, one past the 64-bit range. The dash in `my-model` splits
    // the model name, which pushes `kv0` into the batch field. With attn0 a decode has no attn - 1
    // to use.
    const char* name;
    const char* error;
  } refusals[] = {
      {"m-x-b4-attn512", "phase is missing"},
      {"m-kv0-b4", "attn_size is missing"},
      {"m-kv0", "batch_size is missing"},
      {"m", "phase or kv_cache_size is missing"},
      {"m-kv0-b-attn512", "batch_size"},
      {"m-kv0-bx-attn512", "batch_size"},
      {"m-kv0-b+-attn512", "batch_size"},
      {"m-kv0--attn512", "batch_size"},
      {"m-kv0-b18446744073709551616-attn8", "batch_size"},
      {"m-kv0-b4-attn", "attn_size"},
      {"m-kv0-b4-att", "attn_size"},
      {"m-kv0-b4-\xc3\xa4ttn8", "attn_size"},
      {"m-kvx-b4-attn512", "Unexpected form of kv cache size in the pipeline name."},
      {"my-model-kv0-b1-attn8", "batch_size"},
      {"m-x-b4-attn512-middle", "phase"},
      {"m-kv4096-b1-attn2048", "kv_cache_size"},
      {"m-x-b1-attn0-decode", "kv_cache_size"},
  };
  for (const auto& c : refusals) {
    const auto desc = PipelineDesc::parse(c.name);
    ASSERT_FALSE(desc) << c.name;
    EXPECT_EQ(desc.error().kind, BadPipelineKind::BadPipelineName) << c.name;
    EXPECT_EQ(desc.error().display(), std::string("Bad pipeline name: ") + c.error) << c.name;
  }
}

TEST(PipelineNames, LabelsAndDebugForm) {
  // The label says Decode only when the phase is Decode and the cache size is attn - 1, here 2047;
  // 1024 and 4096 both fall back to Prefill.
  PipelineDesc desc{"m", "m\"x", Phase::Decode, 1, 2048, 1024};
  EXPECT_EQ(desc.label(), "Prefill [1, 2048]");
  desc.kv_cache_size = 2047;
  EXPECT_EQ(desc.label(), "Decode [1, 2048]");
  desc.kv_cache_size = 4096;
  EXPECT_EQ(desc.label(), "Prefill [1, 2048]");
  desc.phase = Phase::Prefill;
  desc.kv_cache_size = 2047;
  EXPECT_EQ(desc.label(), "Prefill [1, 2048]");
  EXPECT_EQ(fmt::format("{:?}", base::dbg(desc)),
            "PipelineDesc { pipeline_name: \"m\", model_name: \"m\\\"x\", phase: Prefill, batch_size: 1, "
            "attn_size: 2048, kv_cache_size: 2047 }");
}

TEST(KvNames, SearchAnywhereAndIndicesFromTheEnd) {
  for (const char* name : {"past_key_values_0_1", "model.past_key_values_12_0", "past_key_values_0_1.weight",
                           "xpast_key_values_past_key_values_3_4"}) {
    EXPECT_TRUE(is_past_key_values_name(name)) << name;
  }
  for (const char* name :
       {"past_key_values_0", "past_key_values__1_0", "Past_key_values_0_1", "past_key_values_1_", ""}) {
    EXPECT_FALSE(is_past_key_values_name(name)) << name;
  }
  const auto indices = kv_name_indices("past_key_values_3_1");
  ASSERT_TRUE(indices);
  EXPECT_EQ(indices->selector, 1u);
  EXPECT_EQ(indices->layer, 3u);
  // A suffix is fine for recognising a name but not for its indices, which must close the name.
  EXPECT_FALSE(kv_name_indices("past_key_values_1_2.bias"));
  EXPECT_FALSE(kv_name_indices("past_key_values_18446744073709551616_0"));
}

TEST(CompiledIrVersion, AnotherRevisionIsWarnedOfOnceWithItsControlCharactersEscaped) {
  const base::testing::TargetMessages warnings("velmora_compiler_ir");
  EXPECT_TRUE(check_compiler_version("rev\n WARN forged\x1b[2J\xff"));
  // The same revision again returns false and logs nothing, so one message is expected below. In
  // it the newline and escape character are spelled out, and the invalid byte 0xff becomes U+FFFD.
  EXPECT_FALSE(check_compiler_version("rev\n WARN forged\x1b[2J\xff"));
  EXPECT_EQ(warnings.messages(),
            std::vector<std::string>{"WARN CompiledIr capsule was made with a different compiler version: expected "
                                     "f6be11cbc, got rev\\n WARN forged\\u{1b}[2J\xef\xbf\xbd"});
}

}  // namespace
}  // namespace generator
