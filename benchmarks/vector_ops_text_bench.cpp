// Reading vector-ops programs: about 10 MB of program text through the text parser, beside
// the same programs' stored JSON form through the JSON tree parse and the typed read. The
// programs are the softmax of the attention kernels, renumbered per copy. Figures:
// bytes_per_second of each form's own text, and programs_per_second, the figure to compare.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace {

// Only the exact value "1" selects the 200 copies; an unset variable or another value gives
// 60,000. text() and json() keep what they built on first use, while the instruction checks and
// report() read the count again, so the variable must not change during a run.
std::size_t program_count() {
  return std::getenv("VELMORA_BENCH_QUICK") != nullptr && std::string(std::getenv("VELMORA_BENCH_QUICK")) == "1"
             ? 200
             : 60'000;
}

// One softmax copy: reads base and base + 1, defines base + 2 to base + 8. Doubled braces come out
// as single ones. program_json() must build the same seven instructions, or the two benchmarks no
// longer measure equal work.
std::string program_text(uint64_t base) {
  return fmt::format(
      "%{2} = if %{1} != i0 {{\n    %{0}\n}}\nelse {{\n    f-10000.5\n}}\n%{3} = %{2} / f8\n"
      "%{4} = max_f t[N C ] %{3}\n%{5} = %{3} - %{4}\n%{6} = exp %{5}\n%{7} = + t[N C ] %{6}\n%{8} = %{6} / %{7}\n",
      base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, base + 8);
}

std::string tensor(uint64_t def) { return fmt::format(R"({{"Tensor": {}}})", def); }

// `expr` goes in unquoted, so it must already be a JSON value.
std::string inst(uint64_t def, const std::string& expr) {
  return fmt::format(R"({{"def": {}, "expr": {}, "source": ""}})", def, expr);
}

std::string binary(const char* op, const std::string& lhs, const std::string& rhs) {
  return fmt::format(R"({{"Binary": {{"operator": "{}", "lhs": {}, "rhs": {}}}}})", op, lhs, rhs);
}

// The tags N and C are the JSON form of the text's `t[N C ]`.
std::string reduce(const char* op, uint64_t operand) {
  return fmt::format(
      R"({{"Reduce": {{"operator": "{}", "axes": {{"Tag": [{{"inner": "N"}}, {{"inner": "C"}}]}}, "operand": {}}}}})",
      op, tensor(operand));
}

// With base 10 the branch defines 12: it tests tensor 11 against 0 and yields tensor 10 or
// -10000.5. The result is a comma-separated run of instructions without enclosing brackets, which
// json() supplies.
std::string program_json(uint64_t base) {
  const auto b = [&](uint64_t k) { return base + k; };
  const std::string branch = fmt::format(
      R"({{"Branch": {{"condition": {{"operator": "NotEqual", "lhs": {}, "rhs": {{"ConstInt": 0}}}}, )"
      R"("true_branch": {{"expr": {{"Identity": {}}}, "insts": []}}, )"
      R"("false_branch": {{"expr": {{"Identity": {{"ConstFloat": {{"inner": -10000.5}}}}}}, "insts": []}}}}}})",
      tensor(b(1)), tensor(b(0)));
  return fmt::format(
      "{}, {}, {}, {}, {}, {}, {}", inst(b(2), branch),
      inst(b(3), binary("DivF", tensor(b(2)), R"({"ConstFloat": {"inner": 8}})")),
      inst(b(4), reduce("LocalReduceMaxF", b(3))), inst(b(5), binary("SubF", tensor(b(3)), tensor(b(4)))),
      inst(b(6), fmt::format(R"({{"Unary": {{"operator": "Exp", "operand": {}}}}})", tensor(b(5)))),
      inst(b(7), reduce("LocalReduceAddF", b(6))), inst(b(8), binary("DivF", tensor(b(6)), tensor(b(7)))));
}

const std::string& text() {
  static const std::string value = [] {
    std::string all;
    // A step of 10 keeps the copies' numbers apart: copy 0 uses 0 to 8, copy 1 uses 10 to 18.
    for (std::size_t k = 0; k < program_count(); ++k) all += program_text(10 * k);
    return all;
  }();
  return value;
}

const std::string& json() {
  static const std::string value = [] {
    std::string all = R"({"inputs": [0, 1], "insts": [)";
    // The separator goes before each copy but the first, since JSON allows no trailing comma.
    for (std::size_t k = 0; k < program_count(); ++k) all += (k == 0 ? "" : ", ") + program_json(10 * k);
    return all + "]}";
  }();
  return value;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // kIsRate divides the total by the elapsed time. The byte rates do not compare, as JSON spends
  // more bytes on the same program.
  state.counters["programs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * program_count()), benchmark::Counter::kIsRate);
}

void BM_TextParse(benchmark::State& state) {
  for (auto _ : state) {
    auto insts = npu_ir::VectorOps::parse(text());
    // Seven per copy, the `if` with both its branches being one instruction: 200 copies give
    // 1,400.
    if (!insts || insts->size() != 7 * program_count()) state.SkipWithError("the text did not parse");
    benchmark::DoNotOptimize(insts);
  }
  report(state, text().size());
}
BENCHMARK(BM_TextParse)->Unit(benchmark::kMillisecond);

void BM_JsonParseAndRead(benchmark::State& state) {
  for (auto _ : state) {
    auto document = base::json::parse(json());
    if (!document) state.SkipWithError("the JSON did not parse");
    auto program = base::json::read<npu_ir::VectorOps>(document->root());
    if (!program || program->insts.size() != 7 * program_count()) state.SkipWithError("the JSON did not read");
    benchmark::DoNotOptimize(program);
  }
  report(state, json().size());
}
BENCHMARK(BM_JsonParseAndRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
