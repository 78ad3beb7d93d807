// The copies, moves and destruction and the renderings of the fetch sequencers, and the
// equality of either form, defined once for every user of tensor-unit records (their readers
// are in fetch_sequencer_read.cpp).
#include "base/out_of_line_define.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/fetch_size.h"
#include "npu-ir/tu_commands/fetch_unit.h"

#include <fmt/format.h>

namespace npu_ir {

// These are defaulted member by member, so a field added to the record is covered without a change
// here.
FetchSequencer::FetchSequencer() = default;
FetchSequencer::FetchSequencer(const FetchSequencer& other) = default;
// The noexcept is unconditional: a field whose move throws would end the program through
// std::terminate.
FetchSequencer::FetchSequencer(FetchSequencer&& other) noexcept = default;
FetchSequencer& FetchSequencer::operator=(const FetchSequencer& other) = default;
FetchSequencer& FetchSequencer::operator=(FetchSequencer&& other) noexcept = default;
FetchSequencer::~FetchSequencer() = default;

FetchSequencerCommon::FetchSequencerCommon() = default;
FetchSequencerCommon::FetchSequencerCommon(const FetchSequencerCommon& other) = default;
// The move is noexcept only if the variant's own move is, and the condition has to match the
// declaration. std::vector relies on it when it grows, copying elements whose move may throw.
FetchSequencerCommon::FetchSequencerCommon(FetchSequencerCommon&& other) noexcept(
    std::is_nothrow_move_constructible_v<variant>) = default;
FetchSequencerCommon& FetchSequencerCommon::operator=(const FetchSequencerCommon& other) = default;
FetchSequencerCommon& FetchSequencerCommon::operator=(FetchSequencerCommon&& other) noexcept(
    std::is_nothrow_move_assignable_v<variant>) = default;
FetchSequencerCommon::~FetchSequencerCommon() = default;

bool debug_fmt(base::DebugWriter& writer, const FetchSequencer& value) {
  // The returned closure keeps a reference to the member, so what is passed must outlive the
  // rendering. That is why output_type below is a named local.
  const auto field = [](const auto& member) {
    return [&member](base::DebugWriter& w) { return base::render_debug(w, member); };
  };
  // Computed up front for a field the record does not store. A failure does not stop the
  // rendering: the field then shows the error message in angle brackets.
  const base::Result<npu_ir_common::BufferShape, base::Report> output = output_shape(value);
  const npu_ir_common::ElementType output_type = output_element_type(value);
  // buffer, interleave, is_main_context and unverified are not written, so two unequal records can
  // render alike.
  return writer.record("FetchSequencer")
      .field("fetch_mode", field(value.fetch_mode))
      .field("output_shape",
             [&](base::DebugWriter& w) {
               return output ? base::render_debug(w, *output) : w.write(fmt::format("<{}>", output.error().message()));
             })
      .field("output_element_type", field(output_type))
      .field("sequencer", field(value.sequencer))
      .field("padding", field(value.padding))
      .field("conversion", field(value.conversion))
      .field("custom_bases", field(value.custom_bases))
      .field("fetch_size_mode", field(value.fetch_size_mode))
      .finish();
}

bool debug_fmt(base::DebugWriter& writer, const MultiShapeFetchSequencer& fetch) {
  const auto field = [](const auto& member) {
    return [&member](base::DebugWriter& w) { return base::render_debug(w, member); };
  };
  const FetchModeWithElementType& types = fetch.fetch_mode_with_element_type;
  // Derived from the fetch for display, and rendered as the bracketed error message if it cannot
  // be computed.
  const base::Result<uint64_t, base::Report> size = fetch_size(fetch);
  // A temporary passed to field() lives until the end of the full expression, so the chain up to
  // finish() has to stay one statement.
  return writer.record("MultiShapeFetchSequencer")
      .field("input_shape", field(fetch.input_shape))
      .field("output_shape", field(fetch.output_shape))
      .field("input_element_type", field(types.input_element_type.kind()))
      .field("output_element_type", field(types.output_element_type.kind()))
      .field("projection", field(fetch.projection))
      .field("fetch_size",
             [&](base::DebugWriter& w) {
               return size ? base::render_debug(w, *size) : w.write(fmt::format("<{}>", size.error().message()));
             })
      .field("padding", field(fetch.padding))
      .field("custom_bases", field(fetch.custom_bases))
      .finish();
}

bool operator==(const FetchSequencerCommon& a, const FetchSequencerCommon& b) {
  return base::out_of_line_detail::equal_by_rules(a, b);
}

bool FetchSequencerCommon::render_rules(base::DebugWriter& writer, const FetchSequencerCommon& fetch) {
  return base::render_by_rules(writer, fetch);
}

}  // namespace npu_ir
