// The checks a derived fetch network must pass before it is handed out, and the sizes the
// stages that run it ask of it: the packet in SRAM access words, the width of one flit.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"

namespace npu_ir_common {
struct BroadcastKind;
struct BufferShape;
struct MultiShape;
struct StridedAxes;
}  // namespace npu_ir_common

namespace npu_ir {

struct FetchNetwork;

// The packet of `network` in units of the configured sram_access_width, from 1 to 65535.
// Errors: a packet that is no whole number of words ("aligned_tail_shape_volume should be
// multiples of sram_access_width"), 0 or more than 65535 words (UnsupportedBroadcastKind's
// text), an sram_access_width of 0 and a packet whose bytes pass 64 bits.
base::Result<uint64_t, base::Report> words_per_packet(const FetchNetwork& network);

// The bytes of one flit over `channels` channels: the configured fetch_network_width times
// them; past 64 bits an error.
base::Result<uint64_t, base::Report> flit_size_in_bytes(uint64_t channels);
// The elements of one flit: the configured fetch_network_width in elements of the network's
// type, times its channels; past 64 bits an error.
base::Result<uint64_t, base::Report> flit_length(const FetchNetwork& network);

// The packet size, then the rules of the custom broadcasts (the shape of the target
// partitioning, consecutive power-of-two custom broadcast axes), then a DIM1 of more than 2
// elements for the Dim1Leftward and Dim1Rightward shifts. The first failure is the result.
base::Result<void, base::Report> check(const FetchNetwork& network);
// The shifts' part of the check: the Dim1Leftward and Dim1Rightward kinds want a DIM1 of more
// than 2 elements in the packed input; other kinds pass.
base::Result<void, base::Report> check_dim1_shift(const npu_ir_common::BroadcastKind& kind,
                                                  const npu_ir_common::MultiShape& packed_input);

// The buffer shape of the input, its tail aligned to the packet.
base::Result<npu_ir_common::BufferShape, base::Report> input_buffer_shape(const FetchNetwork& network);
// The buffer shape of the output: converted with its tail aligned to the flit-aligned packet,
// then aligned as the stored output shape is (the flit length).
base::Result<npu_ir_common::BufferShape, base::Report> output_buffer_shape(const FetchNetwork& network);
// Where each element of the output (`of_output`) or of the broadcasted shape lies in the input,
// all three normalised first. The Dim1 shifts are refused ("not implemented").
base::Result<npu_ir_common::StridedAxes, base::Report> projection(const FetchNetwork& network, bool of_output);

}  // namespace npu_ir
