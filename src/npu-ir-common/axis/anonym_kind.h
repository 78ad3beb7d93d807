// Where an anonymous axis tag came from; its text is part of the generated label
// ("anonym" + text + "(" + number + ")").
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/core.h>

#include "base/reflect.h"

namespace npu_ir_common {

VL_ENUM_CLASS(AnonymKind, uint8_t, Split, Chip, Cl, P, H, T, MergeRange, FromTaggedShape, SelfProjection, Gather,
              SetConversion, FillPaddingLastAxis, FillPaddingLastAxisValidCountAxis, AlignUp, Dma, DmaTail, Reshape,
              Broadcast, Dummy)

std::string_view anonym_text(AnonymKind kind);

inline fmt::appender format_display(fmt::appender out, AnonymKind kind) {
  return fmt::format_to(out, "{}", anonym_text(kind));
}

}  // namespace npu_ir_common
