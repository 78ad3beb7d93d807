#include "rt-python/runner.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "rt-python/blocking.h"
#include "rt-python/runtime.h"

namespace rt_python {

namespace {

constexpr const char* kCloseLate = "Runner couldn't be closed in time, skipping...";

TensorDescs copies(const std::vector<std::reference_wrapper<const rt_common::TensorDesc>>& descs) {
  return TensorDescs(descs.begin(), descs.end());
}

base::async::Task<base::Result<rt_core::Outputs, rt_common::RuntimeCoreError>> run_core(
    rt_core::Runner runner, std::vector<rt_common::RtBuffer> inputs) {
  co_return co_await runner.run(std::move(inputs));
}

base::async::Task<base::Result<rt_core::Outputs, rt_common::RuntimeCoreError>> run_with_core(
    rt_core::Runner runner, std::vector<std::pair<std::string, rt_common::RtBuffer>> inputs,
    std::vector<std::string> output_names) {
  co_return co_await runner.run_with(std::move(inputs), std::move(output_names));
}

std::string tensor_name(nb::handle name) {
  if (!nb::isinstance<nb::str>(name)) {
    raise(PyExc_TypeError, fmt::format("tensor names must be str, got {}", nb::type_name(name.type()).c_str()));
  }
  return nb::borrow<nb::str>(name).c_str();
}

const rt_common::TensorDesc& desc_named(const TensorDescs& descs, const std::string& name) {
  for (const rt_common::TensorDesc& desc : descs) {
    if (desc.name == name) return desc;
  }
  raise(PyExc_ValueError, fmt::format("tensor name not found: {} is not part of this model", name));
}

base::async::Task<bool> close_core(rt_core::Runner runner) { co_return co_await runner.close(); }

nb::list run(SyncRunner& self, nb::handle inputs) {
  BorrowFlag::Shared borrow(self.record.borrow);
  std::vector<rt_common::RtBuffer> buffers = buffers_from_python(inputs, self.record.input_descs);
  auto outputs = block_on_released(run_core(self.record.runner, std::move(buffers)));
  if (!outputs) raise_runtime_error(outputs.error());
  return arrays_from_buffers(std::move(*outputs), self.record.output_descs);
}

// Inputs are converted before the output names are looked up: a bad input is reported first.
nb::list run_with(SyncRunner& self, nb::list output_names, nb::dict inputs) {
  BorrowFlag::Shared borrow(self.record.borrow);
  std::vector<std::pair<std::string, rt_common::RtBuffer>> named;
  for (auto [key, value] : inputs) {
    std::string name = tensor_name(key);
    const rt_common::TensorDesc& desc = desc_named(self.record.input_descs, name);
    named.emplace_back(name, buffer_from_python(value, desc, name));
  }
  std::vector<std::string> names;
  TensorDescs descs;
  for (nb::handle item : output_names) {
    names.push_back(tensor_name(item));
    descs.push_back(desc_named(self.record.output_descs, names.back()));
  }
  auto outputs = block_on_released(run_with_core(self.record.runner, std::move(named), names));
  if (!outputs) raise_runtime_error(outputs.error());
  return arrays_from_buffers(std::move(*outputs), descs);
}

bool close(SyncRunner& self) {
  BorrowFlag::Exclusive borrow(self.record.borrow);
  return block_on_released(close_core(self.record.runner));
}

void exit(SyncRunner& self, nb::handle, nb::handle, nb::handle) {
  if (!close(self)) warn_with_caller_frame(runtime_warning_class(), kCloseLate);
}

}  // namespace

RunnerRecord::RunnerRecord(rt_core::Runner made)
    : runner(std::move(made)),
      input_descs(copies(runner.io().input_descs())),
      output_descs(copies(runner.io().output_descs())) {}

void bind_sync_runner(nb::module_ module) {
  nb::class_<SyncRunner> cls(module, "Runner");
  cls.def("run", &run, nb::arg("inputs"));
  cls.def("run_with", &run_with, nb::arg("output_names"), nb::arg("inputs"));
  cls.def("close", &close);
  cls.def("__enter__", [](nb::handle self) {
    BorrowFlag::Shared borrow(nb::cast<SyncRunner&>(self).record.borrow);
    return nb::borrow(self);
  });
  cls.def("__exit__", &exit, nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());

  set_class_traits(cls);
  set_method_signature(cls, "run", "($self, inputs)");
  set_method_signature(cls, "run_with", "($self, output_names, inputs)");
  set_closing_signatures(cls);
  nb::setattr(cls, "__module__", nb::str("velmora.runtime.sync"));
  add_attribute(module, "Runner", cls);
}

}  // namespace rt_python
