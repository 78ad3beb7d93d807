// The input buffers of a benchmark run: one per input of an IR's graph, each made as its
// InputBufferSpec says and reported in a debug event with its MD5 digest (target
// "npu_test_ir::generate_input_buffers", "Generated buffer <position>: md5 <hex>").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-alu/test_rng.h"
#include "npu-ir/loader/velmora_ir.h"
#include "npu-test-ir/input_buffer_spec.h"

namespace npu_test_ir {

// The sources a benchmark uses when it is given none: one Random source.
std::vector<InputBufferSpec> default_buffer_sources();

// The spec at each input's position, Random past the end of the list (extra specs are
// ignored); the first error ends the call and no buffer is returned.
base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> generate_input_buffers(
    const npu_ir::VelmoraIr& ir, std::span<const InputBufferSpec> specs);

// The buffer of the input at `position` of the graph's input list; `rng` serves Random.
base::Result<npu_ir_common::IrBuffer, base::Report> generate_input_buffer(const npu_ir::VelmoraIr& ir,
                                                                          uint64_t position,
                                                                          const InputBufferSpec& spec,
                                                                          npu_alu::TestRng& rng);

// The debug event of the buffer made for the input at `position`, as generate_input_buffers
// emits it for each; the digest is computed whatever the log level.
void report_generated_buffer(uint64_t position, const npu_ir_common::IrBuffer& buffer);

}  // namespace npu_test_ir
