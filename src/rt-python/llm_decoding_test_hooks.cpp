// `_llm_logits_process(params, prompt_length, eos_ids, input_ids, logits, vocab)`: the
// request's logits processors built from the SamplingParams-like `params` and applied to the
// rows of f32 `logits` (bytes, `vocab` columns) continuing the i32 `input_ids` rows (bytes, one
// row per logits row); the processed rows as bytes, or ValueError with the engine's error.
// `_llm_seed_sampling(seed)`: random sampling draws from one generator seeded with `seed`, or
// again from the per-thread ones for None.
#include "rt-python/llm_decoding_test_hooks.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "generator/frontend/v1/logits_process.h"
#include "generator/frontend/v1/sampling_rng.h"
#include "rt-python/llm_values.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

template <class T>
std::vector<T> values_of(const nb::bytes& data) {
  if (data.size() % sizeof(T) != 0) raise(PyExc_ValueError, "not whole elements");
  std::vector<T> values(data.size() / sizeof(T));
  std::memcpy(values.data(), data.c_str(), data.size());
  return values;
}

nb::bytes logits_process(nb::handle params, std::uint64_t prompt_length, const std::vector<std::int32_t>& eos_ids,
                         const nb::bytes& input_ids, const nb::bytes& logits, std::uint64_t vocab) {
  const generator::SamplingParams sampling = sampling_params_from_python(params);
  std::vector<std::int32_t> ids = values_of<std::int32_t>(input_ids);
  std::vector<float> rows = values_of<float>(logits);
  if (vocab == 0 || rows.size() % vocab != 0) raise(PyExc_ValueError, "not rows of the vocabulary");
  const std::uint64_t count = rows.size() / vocab;
  if (ids.size() % count != 0) raise(PyExc_ValueError, "not one sequence per row");
  const std::uint64_t length = ids.size() / count;
  auto list = generator::LogitsProcessorList::build(sampling, prompt_length, eos_ids);
  if (!list) raise(PyExc_ValueError, list.error().display());
  auto applied = list->apply({ids.data(), {count, length}, {static_cast<std::int64_t>(length), 1}},
                             {rows.data(), {count, vocab}, {static_cast<std::int64_t>(vocab), 1}});
  if (!applied) raise(PyExc_ValueError, applied.error().display());
  return nb::bytes(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(float));
}

}  // namespace

void add_llm_decoding_test_hooks(nb::module_ module) {
  nb::setattr(module, "_llm_logits_process",
              nb::cpp_function(&logits_process, nb::arg("params"), nb::arg("prompt_length"), nb::arg("eos_ids"),
                               nb::arg("input_ids"), nb::arg("logits"), nb::arg("vocab")));
  nb::setattr(module, "_llm_seed_sampling", nb::cpp_function([](std::optional<std::uint64_t> seed) {
                generator::set_sampling_seed(seed);
              }, nb::arg("seed").none()));
}

}  // namespace rt_python
