// The `torch` submodule: the compile backend that torch's graph compiler hands its graphs to,
// and the runners of graphs compiled beforehand (their loading and calls: compiled_graph.h).
#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>

#include "rt-python/compiled_graph.h"
#include "rt-python/dlpack.h"
#include "rt-python/py_support.h"
#include "rt-python/submodules.h"
#include "rt-python/well_known.h"
#include "telemetry/setup.h"
#include "torch-gm-rs/custom_fn.h"
#include "torch-gm-rs/module.h"

namespace rt_python {

namespace {

struct VelmoraBackend {
  std::string target_npu;
  bool only_cpu_tasks = false;
  nb::object compiler_config;
  std::shared_ptr<telemetry::DynamicLayerGuard> telemetry;
};

nb::object backend_call(VelmoraBackend& self, nb::handle graph_module, nb::handle inputs) {
  nb::object items;
  if (nb::isinstance<nb::tuple>(inputs)) {
    items = nb::borrow(inputs);
  } else if (nb::isinstance<nb::list>(inputs)) {
    items = nb::steal(PyList_AsTuple(inputs.ptr()));
  } else {
    raise(PyExc_TypeError,
          fmt::format("'{}' object cannot be converted to 'PyTuple'", nb::type_name(inputs.type()).c_str()));
  }
  nb::dict keywords;
  keywords["target_ir"] = "edf";
  keywords["target_npu"] = self.target_npu;
  keywords["skip_trace"] = true;
  keywords["only_cpu_tasks"] = self.only_cpu_tasks;
  keywords["config"] = self.compiler_config.is_valid() ? self.compiler_config : nb::none();
  nb::object compiled = well_known::native_compiler::compile()(graph_module, items, **keywords);
  LoadedEdfProgram program = load_compiled_edf(compiled, "Unexpected IR");
  auto callable = std::make_shared<const torch_gm_rs::NativeCallable>(
      [program = std::move(program)](PyObject* args, PyObject* kwargs) -> PyObject* {
        try {
          return compiled_graph_call(program, args, kwargs).release().ptr();
        } catch (nb::python_error& error) {
          error.restore();
          return nullptr;
        }
      });
  PyObject* fn = torch_gm_rs::CustomFn::into_object(torch_gm_rs::CustomFn("custom_fn", std::move(callable)));
  if (fn == nullptr) throw nb::python_error();
  return nb::steal(fn);
}

void bind_backend(nb::module_ module) {
  nb::class_<VelmoraBackend> cls(module, "VelmoraBackend", nb::is_final());
  cls.def(
      "__init__",
      [](VelmoraBackend* self, nb::str target_npu, bool only_cpu_tasks, nb::handle compiler_config) {
        if (!compiler_config.is_none() && !nb::isinstance<nb::dict>(compiler_config)) {
          raise(PyExc_TypeError, fmt::format("argument 'compiler_config': '{}' object cannot be converted to 'PyDict'",
                                             nb::type_name(compiler_config.type()).c_str()));
        }
        auto telemetry = telemetry::init_telemetry();
        new (self) VelmoraBackend{utf8_text(target_npu), only_cpu_tasks,
                                  compiler_config.is_none() ? nb::object() : nb::borrow(compiler_config),
                                  std::move(telemetry)};
      },
      nb::arg("target_npu"), nb::arg("only_cpu_tasks") = false, nb::arg("compiler_config").none() = nb::none());
  // Any graph module, None too, goes to the compiler; the inputs' own check names what they are.
  cls.def("__call__", &backend_call, nb::arg("graph_module").none(), nb::arg("inputs").none());
  set_class_traits(cls, "(target_npu, only_cpu_tasks=False, compiler_config=None)");
  set_method_signature(cls, "__init__", "($self, /, target_npu, only_cpu_tasks=False, compiler_config=None)");
  nb::setattr(cls, "__doc__", nb::str("Torch Dynamo backend for Morvanth."));
  add_attribute(module, "VelmoraBackend", cls);
}

// A graph compiled elsewhere, loaded once.
struct CompiledGraph {
  explicit CompiledGraph(nb::handle edf) : telemetry(telemetry::init_telemetry()) {
    program = load_compiled_edf(edf, "Unexpected IR.");
  }

  std::shared_ptr<telemetry::DynamicLayerGuard> telemetry;
  LoadedEdfProgram program;
};

struct CompiledGraphRunner : CompiledGraph {
  using CompiledGraph::CompiledGraph;
};
struct CompiledGraphAsyncRunner : CompiledGraph {
  using CompiledGraph::CompiledGraph;
};


template <class Runner>
void bind_runner(nb::module_ module, const char* name, const char* doc) {
  nb::class_<Runner> cls(module, name, nb::is_final());
  // Any object, None too: what cannot give a compiled graph fails when asked for it.
  cls.def(nb::init<nb::handle>(), nb::arg("edf").none());
  set_class_traits(cls, "(edf)");
  set_method_signature(cls, "__init__", "($self, /, edf)");
  if (doc != nullptr) nb::setattr(cls, "__doc__", nb::str(doc));
  add_attribute(module, name, cls);
  if constexpr (std::is_same_v<Runner, CompiledGraphRunner>) {
    cls.def("__call__", [](CompiledGraphRunner& self, nb::args args) {
      return compiled_graph_call(self.program, args, nb::handle());
    });
  } else {
    cls.def("__call__", [](CompiledGraphAsyncRunner& self, nb::args args) {
      return compiled_graph_awaitable(self.program, args);
    });
  }
}

}  // namespace

void fill_torch(nb::module_ module) {
  // A broken invariant inside a compiled graph's call reaches Python as the module's fatal error.
  torch_gm_rs::set_panic_exception(fatal_error_class().ptr());
  bind_backend(module);
  bind_runner<CompiledGraphRunner>(module, "CompiledGraphRunner", nullptr);
  bind_runner<CompiledGraphAsyncRunner>(module, "CompiledGraphAsyncRunner", "Async variant for CompiledGraphRunner.");
  // Instances only come from the exports; the class is not one of the submodule's names.
  bind_exported_buffer(module);
  nb::delattr(module, "ExportedBuffer");
}

}  // namespace rt_python
