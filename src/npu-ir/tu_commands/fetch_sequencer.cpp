// The copies, moves and destruction and the generic rendering of the fetch sequencers, and the
// equality of either form, defined once for every user of tensor-unit records (their readers
// are in fetch_sequencer_read.cpp).
#include "base/out_of_line_define.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

FetchSequencer::FetchSequencer() = default;
FetchSequencer::FetchSequencer(const FetchSequencer& other) = default;
FetchSequencer::FetchSequencer(FetchSequencer&& other) noexcept = default;
FetchSequencer& FetchSequencer::operator=(const FetchSequencer& other) = default;
FetchSequencer& FetchSequencer::operator=(FetchSequencer&& other) noexcept = default;
FetchSequencer::~FetchSequencer() = default;

FetchSequencerCommon::FetchSequencerCommon() = default;
FetchSequencerCommon::FetchSequencerCommon(const FetchSequencerCommon& other) = default;
FetchSequencerCommon::FetchSequencerCommon(FetchSequencerCommon&& other) noexcept(
    std::is_nothrow_move_constructible_v<variant>) = default;
FetchSequencerCommon& FetchSequencerCommon::operator=(const FetchSequencerCommon& other) = default;
FetchSequencerCommon& FetchSequencerCommon::operator=(FetchSequencerCommon&& other) noexcept(
    std::is_nothrow_move_assignable_v<variant>) = default;
FetchSequencerCommon::~FetchSequencerCommon() = default;

bool debug_fmt(base::DebugWriter& writer, const FetchSequencer& value) { return base::render_by_rules(writer, value); }

bool operator==(const FetchSequencerCommon& a, const FetchSequencerCommon& b) {
  return base::out_of_line_detail::equal_by_rules(a, b);
}

bool FetchSequencerCommon::render_rules(base::DebugWriter& writer, const FetchSequencerCommon& fetch) {
  return base::render_by_rules(writer, fetch);
}

}  // namespace npu_ir
