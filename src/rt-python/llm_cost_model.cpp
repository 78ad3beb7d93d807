#include "rt-python/llm_cost_model.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "base/debug.h"
#include "base/event.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/py_readers.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace nb = nanobind;

base::Result<std::uint64_t, std::string> estimate_cycles(const generator::CostQuery& query) {
  const WorkerLock lock;
  if (!lock.held()) return base::unexpected(std::string("the interpreter is ending"));
  try {
    nb::dict kwargs;
    kwargs["batch"] = query.batch;
    kwargs["seq_len"] = query.seq_len;
    kwargs["kv_cache_len"] = query.kv_cache_len;
    kwargs["kv_comp_len"] = query.kv_comp_len;
    kwargs["beam_width"] = query.beam_width;
    kwargs["num_pe"] = query.num_pe;
    kwargs["dma_throughput_per_pe"] = query.dma_throughput_per_pe;
    kwargs["prompt_sparse_ratio"] = query.prompt_sparse_ratio;
    kwargs["decode_sparse_ratio"] = query.decode_sparse_ratio;
    VL_TRACE("velmora_generator::backend::mock::e2e_cost_estimator", "model type: {:?} pipeline desc: {:?} kwargs: {}",
             base::dbg(query.model_type), base::dbg(*query.desc), nb::repr(kwargs).c_str());
    const nb::object answer = well_known::e2e_cost_estimator::estimate_cycles()(
        std::string(query.model), std::string(query.phase), std::string(query.position), **kwargs);
    // Through the integer-index protocol: a text or a float is no cycle count.
    return to_unsigned(answer.attr("__getitem__")(0));
  } catch (const nb::python_error& error) {
    return base::unexpected(fmt::format("{}: {}", nb::cast<std::string>(error.type().attr("__name__")),
                                        nb::cast<std::string>(nb::str(error.value()))));
  }
}

}  // namespace rt_python
