#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

bool debug_fmt(base::DebugWriter& writer, const FetchNetwork& network) {
  const auto words = words_per_packet(network);
  return writer.record("FetchNetwork")
      .field("input_shape", [&](base::DebugWriter& w) { return base::render_debug(w, network.input_shape); })
      .field("packed_input_shape",
             [&](base::DebugWriter& w) { return base::render_debug(w, network.packed_input_shape); })
      .field("broadcasted_shape",
             [&](base::DebugWriter& w) { return base::render_debug(w, network.broadcasted_shape); })
      .field("output_shape", [&](base::DebugWriter& w) { return base::render_debug(w, network.output_shape); })
      .field("flit_length", [&](base::DebugWriter& w) { return base::render_debug(w, flit_length(network)); })
      .field("element_type", [&](base::DebugWriter& w) { return base::render_debug(w, network.element_type); })
      .field("words_per_packet",
             [&](base::DebugWriter& w) {
               return words ? base::render_debug(w, *words) : w.write(fmt::format("<{}>", words.error().message()));
             })
      .field("broadcast_kind", [&](base::DebugWriter& w) { return base::render_debug(w, network.broadcast_kind); })
      .finish();
}

}  // namespace npu_ir
