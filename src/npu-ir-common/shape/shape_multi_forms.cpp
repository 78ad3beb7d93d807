// The multi-part forms of the shape kinds.
#include <optional>
#include <utility>

#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/internal/shape_visit.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common {

namespace {

enum class MultiForm : uint8_t { Plain, Any, Anonymous };

using Multi = std::optional<MultiShape>;

// Multi-part shapes built from tagged axes, strided layouts, buffer and split shapes come with
// the multi-shape algebra (folding and packing).
[[noreturn]] void construction_pending() { base::panic_todo(); }

Multi multi_form(const Shape& shape, MultiForm form) {
  // The buffer construction: none for the kinds without a buffer shape.
  const auto through_buffer = [&]() -> Multi {
    if (!shape.to_buffer_shape()) return std::nullopt;
    construction_pending();
  };
  const auto unless_any = [&]() -> Multi {
    if (form == MultiForm::Any) construction_pending();
    return through_buffer();
  };
  return shape_visit::record(shape, base::Overloaded{
                                        [](const LabeledShape&) -> Multi { construction_pending(); },
                                        [](const UnlabeledShape&) -> Multi { construction_pending(); },
                                        [](const TaggedShape&) -> Multi { construction_pending(); },
                                        [](const StridedShape&) -> Multi { construction_pending(); },
                                        [&](const DynamicUnlabeledShape&) -> Multi {
                                          if (form == MultiForm::Plain) return through_buffer();
                                          construction_pending();
                                        },
                                        [&](const DynamicTaggedShape&) -> Multi {
                                          if (form == MultiForm::Plain) return through_buffer();
                                          construction_pending();
                                        },
                                        [&](const MultiShape& multi) -> Multi {
                                          MultiShape copy = multi;
                                          if (form == MultiForm::Anonymous)
                                            return std::move(copy).with_anonymous_aliases();
                                          return copy;
                                        },
                                        [&](const SplitShape&) { return unless_any(); },
                                        [&](const DramShape&) { return unless_any(); },
                                        [&](const SplitDramShape&) { return unless_any(); },
                                        [&](const ProjectionShape&) { return through_buffer(); },
                                        [&](const BufferShape&) { return through_buffer(); },
                                        [](const auto&) -> Multi { return std::nullopt; },
                                    });
}

}  // namespace

std::optional<MultiShape> Shape::to_multi_shape() const { return multi_form(*this, MultiForm::Plain); }
std::optional<MultiShape> Shape::to_any_multi_shape() const { return multi_form(*this, MultiForm::Any); }
std::optional<MultiShape> Shape::to_multi_shape_with_anonymous_aliases() const {
  return multi_form(*this, MultiForm::Anonymous);
}

}  // namespace npu_ir_common
