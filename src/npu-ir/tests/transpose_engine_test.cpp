// The flit length and the valid length of a transpose engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_ir {
namespace {

TEST(TransposeEngineLengths, PerElementType) {
  npu_config::Config config = npu_config::global_config();
  config.fetch_network_width = 32;
  config.te_io_width = 16;
  const npu_config::testing::ScopedConfigOverride configured(config);
  struct Case {
    npu_ir_common::ElementKind kind;
    uint64_t multiple;
    std::string expected;
  };
  using enum npu_ir_common::ElementKind;
  // RawInt8 fills a 32-byte flit with 32 elements and has a valid length of 3 x 16 = 48. RawInt4
  // doubles both, to 64 and 3 x 32 = 96. Bfloat16 halves the flit to 16 but keeps 3 x 16 = 48. The
  // last multiple would overflow 64 bits and must be an error, not a wrapped length.
  const std::vector<Case> cases = {
      {RawInt8, 3, "32 48"},
      {RawInt4, 3, "64 96"},
      {Bfloat16, 3, "16 48"},
      {RawInt9, 1, "RawInt9 has no single width in bits"},
      {RawInt8, UINT64_MAX, "the valid length of a transpose engine passes 64 bits"},
  };
  for (const Case& c : cases) {
    TransposeEngine engine;
    engine.element_type = c.kind;
    engine.te_valid_length_multiple = c.multiple;
    const auto elements = engine.fetch_elements();
    const auto length = engine.valid_length();
    // The flit's error comes before the length's, and a value is read only once both succeeded.
    EXPECT_EQ(!elements ? elements.error().message()
              : !length ? length.error().message()
                        : fmt::format("{} {}", *elements, *length),
              c.expected);
  }
}

}  // namespace
}  // namespace npu_ir
