// The printed forms of the commands: the kind's name, and for a tensor-unit execution, a
// register-file load and a concatenation the block that follows it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <variant>

#include "base/arith.h"
#include "base/debug.h"
#include "base/overloaded.h"
#include "npu-config/global_config.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/element_widths.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/fetch_size.h"
#include "npu-ir/ve_pass/pass_print.h"

namespace npu_ir {
namespace {

using Printed = base::Result<void, base::Report>;

// The result refers into `fetch` and must not outlive it. An alternative other than Base has to be
// Multi, because std::get throws on anything else.
const npu_ir_common::StridedAxes& projection(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return base->inner.sequencer.projection;
  return std::get<fetch_sequencer_common::Multi>(fetch).inner.projection;
}

// The transpose engine's input and output width per step: te_io_width, doubled for 4 bits.
uint64_t transpose_io_width(const TransposeEngine& engine) {
  const npu_ir_common::ElementKind kind = engine.element_type.kind();
  const bool four_bits = kind == npu_ir_common::ElementKind::RawInt4 || kind == npu_ir_common::ElementKind::Int4;
  // Widening to 64 bits comes before the doubling. With a te_io_width of 32, a 4-bit type gives 64
  // and any other type 32.
  return uint64_t{npu_config::global_config().te_io_width} * (four_bits ? 2 : 1);
}

// Five lines: the input, the valid input length per flit, the sliced shape, one transpose step
// and the output. The flit holds the fetch network's width of elements.
Printed write_transpose_engine(std::string& out, const TransposeEngine& engine) {
  // Computed before anything is appended, so a failure here adds no part of the block to `out`.
  const uint64_t flit = VL_TRY(engine.fetch_elements());
  fmt::format_to(std::back_inserter(out),
                 "input  {} {}\nte_input_length per flit({}) = {} x {} EA\nsliced {}\n"
                 "fetch_in_rows({}) x [fetch_out_rows({})](fetch_in_cols({})) => fetch_out_rows({}) x "
                 "[fetch_in_rows({})](flit({}))\noutput {}\n",
                 engine.input_shape, engine.element_type, flit, engine.te_valid_length_multiple,
                 transpose_io_width(engine), engine.sliced_shape, engine.fetch_in_rows, engine.fetch_out_rows,
                 engine.fetch_in_cols, engine.fetch_out_rows, engine.fetch_in_rows, flit, engine.output_shape);
  return {};
}

// The block of a commit target, after the optional stages.
Printed write_commit(std::string& out, const CommitTo& commit) {
  // The cast hands std::visit the underlying variant of CommitTo. Only the Sram arm can fail, and
  // it does so after its heading is written, so `out` then ends in a partial block.
  return std::visit(base::Overloaded{
                        [&](const commit_to::Sram& sram) -> Printed {
                          out += "commit_unit:\n";
                          VL_TRY(sram.commit_unit.print(out));
                          out += '\n';
                          return {};
                        },
                        [&](const commit_to::Trf& trf) -> Printed {
                          fmt::format_to(std::back_inserter(out), "to Trf:\n{}\n", trf.write_to_tensor_register_file);
                          return {};
                        },
                        [&](const commit_to::Vrf&) -> Printed {
                          out += "to Vrf\n";
                          return {};
                        },
                        [&](const commit_to::None&) -> Printed {
                          out += "All filtered\n";
                          return {};
                        },
                    },
                    static_cast<const CommitTo::variant&>(commit));
}

// Shared by the write to a tensor register file and the StoTrf load, so both print a register
// write in the same layout. The output shape is passed separately because it lives in the
// enclosing record and not in `write`.
fmt::appender write_register_file_write(fmt::appender out, const WriteToRegisterFile& write,
                                        const npu_ir_common::MultiShape& output_shape) {
  return fmt::format_to(out,
                        "fn_shape: {}, {}\ninterleaving_flit_count: {}, flit({}) pruning: valid({}) / period({})\n"
                        "output_shape: {}\n",
                        write.source_shape, write.element_type, write.interleaving_flit_count, write.flit_size,
                        write.write_valid_flits_per_period, write.write_flits_per_period, output_shape);
}

}  // namespace

// Turns the fetch network's width from bytes into elements of the engine's type: a width of 32
// bytes would hold 8 elements of 4 bytes each.
base::Result<uint64_t, base::Report> TransposeEngine::fetch_elements() const {
  return elements_in_bytes(npu_config::global_config().fetch_network_width, element_type);
}

// The multiple counts steps of the transpose width, so 4-bit types count double: a multiple of 3
// with a te_io_width of 32 gives 96, or 192 for 4 bits. The printed block shows the two factors
// and not this product, so printing does not depend on the overflow check.
base::Result<uint64_t, base::Report> TransposeEngine::valid_length() const {
  const std::optional<uint64_t> length = base::checked_mul(te_valid_length_multiple, transpose_io_width(*this));
  if (!length) return base::unexpected(base::Report("the valid length of a transpose engine passes 64 bits"));
  return *length;
}

fmt::appender format_display(fmt::appender out, const WriteToTensorRegisterFile& write) {
  return write_register_file_write(out, write.write_to_register_file, write.output_shape);
}

// The register write sits one record deeper here than in WriteToTensorRegisterFile, and the output
// shape comes from the load around it.
fmt::appender format_display(fmt::appender out, const CommandStoTrf& store) {
  const LoadTensorRegisterFile& load = store.load_tensor_register_file;
  return write_register_file_write(out, load.load_register_file.write_to_rf, load.output_shape);
}

fmt::appender format_display(fmt::appender out, const FetchNetwork& network) {
  // The flit length may be an error, but a formatter returns only its output iterator. The error's
  // message is therefore printed in angle brackets in place of the number, and the rest of the
  // network still appears.
  const auto flit = flit_length(network);
  return fmt::format_to(out,
                        "  broadcast_kind: {}, {}\n          input: {}\n  broadcast: {}\n        output: {}, "
                        "(channels: {} = flit_length: {})\n",
                        base::debug_string(network.broadcast_kind), network.element_type, network.input_shape,
                        network.broadcasted_shape, network.output_shape, network.num_channels,
                        flit ? fmt::format("{}", *flit) : fmt::format("<{}>", flit.error().message()));
}

// Appends the stages in the order data passes through them, from fetch to commit, and skips the
// optional ones that are not set. On an error `out` keeps all that was written so far; the
// formatter of Command relies on this to show the text up to the stage that failed.
base::Result<void, base::Report> CommandTuExec::print(std::string& out) const {
  // The iterator refers to the string itself and holds no position, so writes through `sink` and
  // direct appends to `out` can alternate and still land in order.
  auto sink = std::back_inserter(out);
  // The usual single execution is left out; any other count is printed, zero too.
  if (num_exec != 1) fmt::format_to(sink, "num_exec: {}\n", num_exec);
  if (!loop_axes.empty()) fmt::format_to(sink, "loop_axes: [{}]\n", fmt::join(loop_axes, ", "));
  const FetchSequencerCommon& fetch = fetch_unit.fetch_sequencer;
  // VL_TRY sits inside the argument list, so a shape that cannot be derived returns before any of
  // its line is written.
  fmt::format_to(sink, "{}\n", VL_TRY(source_shape(fetch)));
  fmt::format_to(sink, "fetch_sequencer: {}\n", projection(fetch));
  fmt::format_to(sink, "fetch_size: {}\n", VL_TRY(fetch_size(fetch)));
  fmt::format_to(sink, "\nfetch_network:\n{}\n", fetch_unit.fetch_network);
  if (operation_unit) {
    // The qualification is needed: inside this method a plain output_shape names the member of
    // CommandTuExec, which hides the free function of the namespace.
    fmt::format_to(sink, "operation_unit:\n{}\n", VL_TRY(npu_ir::output_shape(*operation_unit)));
  }
  if (global_adder_tree) fmt::format_to(sink, "global_adder_tree:\n{}\n", VL_TRY(global_adder_tree->output_shape()));
  if (pass_op) {
    // The heading goes out before the step that can fail, so a text cut short still names the
    // stage where printing stopped. Cast compaction and the transpose engine follow the same
    // pattern.
    out += "ve_pass:\n";
    VL_TRY(print_pass(out, *pass_op));
    out += '\n';
  }
  if (cast_compaction) {
    out += "cast_compaction:\n";
    VL_TRY(cast_compaction->print(out));
    out += '\n';
  }
  if (transpose_engine) {
    out += "\ntranspose_engine:\n";
    VL_TRY(write_transpose_engine(out, *transpose_engine));
    out += '\n';
  }
  // The commit target is always printed, since commit_to is not optional and has an alternative of
  // its own for a fully filtered output.
  VL_TRY(write_commit(out, commit_to));
  fmt::format_to(sink, "context: {}, id: {}\n", context, context_id);
  return {};
}

fmt::appender format_display(fmt::appender out, const Command& command) {
  return std::visit(base::Overloaded{
                        [&](const command::TuExec& exec) {
                          // Printing goes to a local string first because CommandTuExec::print can
                          // fail while this function cannot report an error. A failure becomes a
                          // note after the partial text.
                          std::string text = "TuExec\n";
                          const base::Result<void, base::Report> printed = exec.inner.print(text);
                          if (!printed) text += fmt::format("<printing stopped: {}>", printed.error().message());
                          // The text is passed as an argument and not as the format string, so
                          // braces inside it are not read as placeholders.
                          return fmt::format_to(out, "{}", text);
                        },
                        [&](const command::StoTrf& store) { return fmt::format_to(out, "StoTrf\n{}", store.inner); },
                        [&](const command::Concat& concat) { return fmt::format_to(out, "Concat\n{}", concat.inner); },
                        [&](const auto& other) {
                          // Kinds without a block print only their record name; decay_t strips the
                          // const reference so that the lookup gets the plain record type.
                          return fmt::format_to(out, "{}", base::reflect::record_name<std::decay_t<decltype(other)>>());
                        },
                    },
                    static_cast<const Command::variant&>(command));
}

}  // namespace npu_ir
