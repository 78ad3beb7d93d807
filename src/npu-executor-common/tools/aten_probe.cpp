// Runs one ATen-style operator (calculate_aten_op) over raw little-endian arrays in files, for
// the Python tests that hold the operators against the same torch calls, libtorch on one
// thread:
//
//   aten-probe <operator> <input count>[+<field tensor count>] [<type> <file> <sizes>]...
//              [<type> <sizes> <out>]...
//
// The operator is its stored form ({"AddTensor": {"alpha": {"Int": 1}}}); the inputs are the
// tensors 0, 1, ..., the tensors that only the operator's fields name (Cat's `tensors`, a bias,
// index lists) follow them, and the outputs follow those, each dense and row-major. Types as for
// elementwise-probe, sizes comma-separated ("" for no axes). Exits 2 on bad arguments and 1
// when the operator fails or stops, or gives fewer buffers than outputs, with its message on
// stderr.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/aten/torch_module.h"
#include "probe_files.h"

namespace {

using namespace npu_executor_common;
using namespace npu_executor_common::probe;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

std::vector<uint64_t> parse_sizes(std::string_view text) {
  std::vector<uint64_t> sizes;
  for (size_t start = 0; start < text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    sizes.push_back(std::stoull(std::string(text.substr(start, comma - start))));
    start = comma + 1;
  }
  return sizes;
}

npu_ir_aten::AtenOp parse_operator(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) fail(2, fmt::format("the operator is not JSON: {}", base::json::to_string(document.error())));
  auto op = base::json::read<npu_ir_aten::AtenOp>(document->root());
  if (!op) fail(2, fmt::format("not an operator: {}", base::json::to_string(op.error())));
  return std::move(*op);
}

int run(int argc, char** argv) {
  const npu_ir_aten::AtenOp op = parse_operator(argv[1]);
  const std::string_view counts = argv[2];
  const size_t plus = counts.find('+');
  const size_t input_count = std::stoull(std::string(counts.substr(0, plus)));
  const size_t field_count = plus == std::string_view::npos ? 0 : std::stoull(std::string(counts.substr(plus + 1)));
  const int first_output = 3 + 3 * static_cast<int>(input_count + field_count);
  if (argc < first_output || (argc - first_output) % 3 != 0) fail(2, "each tensor takes three arguments");
  npu_ir_common::TensorLikeMap map;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  std::vector<std::string> out_files;
  for (int k = 3; k < argc; k += 3) {
    const TensorIndex index{map.size()};
    const ElementType type = parse_type(argv[k]);
    if (k < first_output) {
      TensorLike tensor(npu_ir_common::UnlabeledShape{parse_sizes(argv[k + 2])}, type);
      const std::vector<std::byte> bytes = read_file(argv[k + 1]);
      tensor.buffer = npu_ir_common::IrBuffer::from_bytes(bytes);
      map.insert(index, std::move(tensor));
      if (index.value < input_count) inputs.push_back(index);
    } else {
      map.insert(index, TensorLike(npu_ir_common::UnlabeledShape{parse_sizes(argv[k + 1])}, type));
      outputs.push_back(index);
      out_files.emplace_back(argv[k + 2]);
    }
  }
  if (auto fixed = set_torch_threads(1); !fixed) fail(1, fixed.error().message());
  auto buffers = calculate_aten_op(map, inputs, outputs, op);
  if (!buffers) fail(1, fmt::format("{}", buffers.error()));
  // The entry may leave outputs past the ones it computed without a buffer (a Gather with
  // 32-bit indices writes its first output only).
  if (buffers->size() < out_files.size()) {
    fail(1, fmt::format("the operator gave {} buffers for {} outputs", buffers->size(), out_files.size()));
  }
  for (size_t k = 0; k < out_files.size(); ++k) {
    write_file(out_files[k], std::as_bytes((*buffers)[k].as_slice()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    fail(2,
         "usage: aten-probe <operator> <input count>[+<field tensor count>] [<type> <file> <sizes>]... "
         "[<type> <sizes> <out>]...");
  try {
    return run(argc, argv);
  } catch (const base::Panic& panic) {
    fail(1, panic.message());
  } catch (const std::exception& failure) {
    fail(1, failure.what());
  }
}
