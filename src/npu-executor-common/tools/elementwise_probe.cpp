// Runs one element-wise kernel over raw little-endian arrays in files, for the Python tests
// that hold the kernels against numpy, ml_dtypes and the math module:
//
//   elementwise-probe binary <op> <lhs type> <rhs type> <output type> <lhs file> <rhs file> <output file>
//   elementwise-probe unary <kernel> <input file> <output file>
//
// A type is an element kind ("RawInt8"), or a quantized kind with its one parameter
// ("Uint8:0:2.55"). The operands are one-dimensional; a right operand of one element is
// broadcast. Exits 2 on bad arguments and 1 when the kernel fails or stops.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic.h"
#include "npu-executor-common/elementwise/binary_kernels.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "probe_files.h"

namespace {

using namespace npu_executor_common;
using namespace npu_executor_common::probe;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

size_t count_of(std::span<const std::byte> bytes, size_t scalar_size, std::string_view what) {
  if (bytes.size() % scalar_size != 0) fail(2, fmt::format("the {} is not a whole number of elements", what));
  return bytes.size() / scalar_size;
}

ElementView vector_view(const ElementType& type, std::span<const std::byte> bytes, std::string_view what) {
  const size_t n = count_of(bytes, host_scalar_size(type.kind()), what);
  return ElementView::over_bytes(type, bytes, base::row_major_layout({n})).value();
}

int run_binary(char** args) {
  const BinaryOp op = enumerator<BinaryOp>(args[0]);
  const ElementType lhs_type = parse_type(args[1]);
  const ElementType rhs_type = parse_type(args[2]);
  const ElementType output_type = parse_type(args[3]);
  const std::vector<std::byte> lhs = read_file(args[4]);
  const std::vector<std::byte> rhs = read_file(args[5]);
  const size_t n = count_of(lhs, host_scalar_size(lhs_type.kind()), "lhs");
  std::vector<std::byte> output(n * host_scalar_size(output_type.kind()));
  const auto result =
      compute_binary(op, ElementViewMut::over_bytes(output_type, output, base::row_major_layout({n})).value(),
                     vector_view(lhs_type, lhs, "lhs"), vector_view(rhs_type, rhs, "rhs"));
  if (!result) fail(1, fmt::format("{}", result.error()));
  write_file(args[6], output);
  return 0;
}

template <class Out, class In>
std::vector<std::byte> map_bytes(base::NdArray<Out> (*kernel)(base::NdView<In>), std::span<const std::byte> input) {
  const size_t n = count_of(input, sizeof(In), "input");
  const base::NdArray<Out> out = kernel(base::NdView<In>::over_bytes(input, base::row_major_layout({n})).value());
  std::vector<std::byte> bytes(out.size() * sizeof(Out));
  std::memcpy(bytes.data(), out.elements().data(), bytes.size());
  return bytes;
}

int run_unary(char** args) {
  using Runner = std::vector<std::byte> (*)(std::span<const std::byte>);
  struct Kernel {
    std::string_view name;
    Runner run;
  };
  static constexpr Kernel kKernels[] = {
      {"sin", [](auto in) { return map_bytes(sin_array, in); }},
      {"cos", [](auto in) { return map_bytes(cos_array, in); }},
      {"exp", [](auto in) { return map_bytes(exp_array, in); }},
      {"log", [](auto in) { return map_bytes(log_array, in); }},
      {"sqrt", [](auto in) { return map_bytes(sqrt_array, in); }},
      {"erf", [](auto in) { return map_bytes(erf_array, in); }},
      {"sigmoid", [](auto in) { return map_bytes(sigmoid_array, in); }},
      {"tanh", [](auto in) { return map_bytes(tanh_array, in); }},
      {"bf16_to_f32", [](auto in) { return map_bytes(bf16_array_to_f32, in); }},
      {"f32_to_bf16", [](auto in) { return map_bytes(f32_array_to_bf16, in); }},
      {"f32_to_f16", [](auto in) { return map_bytes(f32_array_to_f16, in); }},
      {"f8_e4m3_to_f32", [](auto in) { return map_bytes(f8_e4m3_array_to_f32, in); }},
      {"f8_e5m2_to_f32", [](auto in) { return map_bytes(f8_e5m2_array_to_f32, in); }},
      {"f32_to_f8_e4m3", [](auto in) { return map_bytes(f32_array_to_f8_e4m3, in); }},
      {"f32_to_f8_e5m2", [](auto in) { return map_bytes(f32_array_to_f8_e5m2, in); }},
      // Quantization parameters as pairs of f64 (min, max).
      {"int8_zero_points", [](auto in) { return map_bytes(int8_zero_points, in); }},
      {"int8_scales", [](auto in) { return map_bytes(int8_scales, in); }},
  };
  for (const Kernel& kernel : kKernels) {
    if (kernel.name == args[0]) {
      write_file(args[2], kernel.run(read_file(args[1])));
      return 0;
    }
  }
  fail(2, fmt::format("unknown kernel {}", args[0]));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view usage =
      "usage: elementwise-probe binary <op> <lhs type> <rhs type> <output type> <lhs> <rhs> <output>\n"
      "       elementwise-probe unary <kernel> <input> <output>";
  try {
    if (argc == 9 && std::string_view(argv[1]) == "binary") return run_binary(argv + 2);
    if (argc == 5 && std::string_view(argv[1]) == "unary") return run_unary(argv + 2);
  } catch (const base::Panic& panic) {
    fail(1, panic.message());
  } catch (const std::exception& bad_number) {
    fail(2, bad_number.what());
  }
  fail(2, std::string(usage));
}
