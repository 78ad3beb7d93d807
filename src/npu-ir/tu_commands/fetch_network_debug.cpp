/*
 * Renders a fetch network as a debug record of its four shapes, its element type, its broadcast
 * kind and two sizes that are computed on the spot.
 */
#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

bool debug_fmt(base::DebugWriter& writer, const FetchNetwork& network) {
  // Both sizes can fail, for example on a packet that is no whole number of words. The results are
  // kept as they are, so a network that would not pass check can still be printed.
  const auto words = words_per_packet(network);
  const auto flit = flit_length(network);
  const auto counted = [](base::DebugWriter& w, const base::Result<uint64_t, base::Report>& count) {
    // A failed size shows its error text in angle brackets in place of the number, and the other
    // fields are still written.
    return count ? base::render_debug(w, *count) : w.write(fmt::format("<{}>", count.error().message()));
  };
  return writer.record("FetchNetwork")
      .field("input_shape", [&](base::DebugWriter& w) { return base::render_debug(w, network.input_shape); })
      .field("packed_input_shape",
             [&](base::DebugWriter& w) { return base::render_debug(w, network.packed_input_shape); })
      .field("broadcasted_shape",
             [&](base::DebugWriter& w) { return base::render_debug(w, network.broadcasted_shape); })
      .field("output_shape", [&](base::DebugWriter& w) { return base::render_debug(w, network.output_shape); })
      .field("flit_length", [&](base::DebugWriter& w) { return counted(w, flit); })
      .field("element_type", [&](base::DebugWriter& w) { return base::render_debug(w, network.element_type); })
      .field("words_per_packet", [&](base::DebugWriter& w) { return counted(w, words); })
      .field("broadcast_kind", [&](base::DebugWriter& w) { return base::render_debug(w, network.broadcast_kind); })
      .finish();
}

}  // namespace npu_ir
