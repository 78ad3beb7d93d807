// The NPU program of one pipeline segment: each compute supertask's compiled EDF graph, a single
// NPU task, is loaded onto the supertask's device (or taken from the programs already loaded
// there by this preparation), its inputs are wired to the segment's inputs, to the previous
// program's outputs or through a send/receive hop, and the programs are chained into one
// RunProgram whose outputs are the segment's; the segment's estimated cycles are the sum of the
// binaries' task estimates.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/detail/asio_fwd.h"
#include "base/result.h"
#include "generator/backend/backend_form.h"
#include "npu-ir/graph/edf_graph.h"
#include "sprinter/program/program.h"

namespace generator {

// The EDF graph a compute supertask's compiled IR holds, with the IR tag delivered with it.
struct LoadedEdf {
  npu_ir::EdfGraph graph;
  std::optional<std::string> ir_tag;
};

// Reads a supertask's compiled IR (a fresh read on every call); its failure as the engine's
// error. An IR of another level than EDF stops with "VelmoraIr must be EDF".
using EdfReader = std::function<base::Result<LoadedEdf, GeneratorError>(const CompSuperTask&)>;

// Where a loaded program came from: its IR tag, else the supertask that named it, on a device.
struct ProgramKey {
  bool tagged = false;
  std::string source;
  sprinter::Device device;
  friend bool operator==(const ProgramKey&, const ProgramKey&) = default;
};

struct ProgramKeyHash {
  std::size_t operator()(const ProgramKey& key) const noexcept;
};

// What the program builds of one preparation share: the loaded programs and the DRAM stack
// reserved on each device (sized by the largest stack its tasks ask for).
struct NpuProgramCache {
  boost::unordered_flat_map<ProgramKey, sprinter::SharedProgram, ProgramKeyHash> programs;
  sprinter::ReservedStacks dram_stacks;
};

// The segment's program, as an NpuSegment. Returned: a reader's error, BadIrGraph when a
// supertask names another number of inputs or outputs than its graph has, the Device pipeline
// error when a load or the chaining of a program is refused. The pipeline's inconsistencies
// with its graphs stop ("CompSuperTaskKind must be EDF", "No such device: {:?}", "Supertask
// graph contains multiple tasks or a non-NPU task", "NPU task input {:?} is not a graph
// input", "{:?} is unknown to the pipeline", "{:?} is described as an NPU buffer but for some
// reason copying couldn't be eliminated.", "Comm task input must be an NPU buffer", "{:?} is
// not a sprint input nor an output from the previous program invocation", "{:?} is not an
// output from the last program invocation", "BacktraceTarget::Task must exist", "Cycle
// estimation must exist"). Each supertask logs at TRACE "building a program for {:?} in {}".
base::async::Task<base::Result<std::shared_ptr<Runnable>, GeneratorError>> build_segment_program(
    const SegmentProgramRequest& request, std::optional<std::string> alias_prefix, const EdfReader& read,
    NpuProgramCache& cache);

}  // namespace generator
