#include "rt-python/well_known.h"

#include <nanobind/stl/string.h>

#include <array>
#include <atomic>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "rt-python/py_support.h"

namespace rt_python::well_known {

namespace {

enum class Source : uint8_t {
  Yaml,
  NativeCompiler,
  Typing,
  Sys,
  Pyarrow,
  Torch,
  TorchFromDlpack,
  Numpy,
  Os,
  Builtins,
  Asyncio,
  Contextvars,
  Json,
  E2eCostEstimator
};

struct SourceInfo {
  Source source;
  const char* module;
  std::initializer_list<const char*> attributes;
};

// Every attribute of a row is fetched, in this order, when its record is built.
const std::array<SourceInfo, 14> kSources = {{
    {Source::Yaml, "yaml", {"dump", "dump_all", "safe_load"}},
    {Source::NativeCompiler, "velmora.native_compiler", {"compile", "CompiledGraph"}},
    {Source::Typing, "typing", {"List", "Union", "SupportsBytes"}},
    {Source::Sys, "sys", {"path", "modules"}},
    {Source::Pyarrow, "pyarrow", {"Table", "Array", "RecordBatch"}},
    {Source::Torch,
     "torch",
     {"Tensor", "tensor", "empty", "zeros", "randn", "from_numpy", "bool", "uint8", "int8", "int32", "int64",
      "bfloat16", "float16", "float32", "float64", "device", "compile"}},
    // Apart from torch's own row: a torch without it still serves everything but the export of
    // buffers to torch.
    {Source::TorchFromDlpack, "torch", {"from_dlpack"}},
    {Source::Numpy, "numpy", {"ndarray", "generic", "asarray", "ascontiguousarray", "dtype", "zeros"}},
    {Source::Os, "os", {"PathLike"}},
    {Source::Builtins, "builtins", {"print"}},
    {Source::Asyncio, "asyncio", {"gather", "get_running_loop"}},
    {Source::Contextvars, "contextvars", {"copy_context"}},
    {Source::Json, "json", {"dumps", "loads"}},
    {Source::E2eCostEstimator, "e2e_cost_estimator", {"estimate_cycles"}},
}};

// The module object first, then the attributes of its row.
using Record = std::vector<nb::object>;

// Filled at most once; records are never released.
std::array<std::atomic<Record*>, kSources.size()> g_records{};

const Record& record(Source source) {
  const auto index = static_cast<size_t>(source);
  if (Record* stored = g_records[index].load(std::memory_order_acquire)) return *stored;
  // The import may let other threads in, which may build the same record meanwhile.
  auto built = std::make_unique<Record>();
  nb::object module = nb::module_::import_(kSources[index].module);
  built->push_back(module);
  for (const char* attribute : kSources[index].attributes) built->push_back(nb::getattr(module, attribute));
  Record* expected = nullptr;
  if (g_records[index].compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    return *built.release();
  }
  return *expected;
}

nb::object field(Source source, size_t position) { return record(source)[position]; }

// A value derived once from a record: stored by the first thread that finishes it.
template <class T, class Make>
const T& derived(std::atomic<T*>& cell, Make&& make) {
  if (T* stored = cell.load(std::memory_order_acquire)) return *stored;
  auto built = std::make_unique<T>(make());
  T* expected = nullptr;
  if (cell.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return *built.release();
  return *expected;
}

std::optional<uint32_t> parse_u32(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::atomic<nb::object*> g_array_types{nullptr};
std::atomic<nb::object*> g_tensor_type{nullptr};
std::atomic<torch::TorchVersion*> g_torch_version{nullptr};
std::array<std::atomic<nb::object*>, 128> g_native_dtypes{};

nb::handle tensor_type_if_known() {
  nb::object* stored = g_tensor_type.load(std::memory_order_acquire);
  return stored != nullptr ? nb::handle(*stored) : nb::handle();
}

const nb::object& tensor_type() {
  return derived(g_tensor_type, [] { return field(Source::Torch, 1); });
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> parse_torch_version(std::string_view text) {
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(first + 1);
  const std::optional<uint32_t> major = parse_u32(text.substr(0, first));
  const std::optional<uint32_t> minor = parse_u32(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

nb::object yaml::dump() { return field(Source::Yaml, 1); }
nb::object native_compiler::compile() { return field(Source::NativeCompiler, 1); }
nb::object typing::Union() { return field(Source::Typing, 2); }
nb::object typing::SupportsBytes() { return field(Source::Typing, 3); }
nb::object sys::modules() { return field(Source::Sys, 2); }
nb::object pyarrow::Table() { return field(Source::Pyarrow, 1); }
nb::object pyarrow::Array() { return field(Source::Pyarrow, 2); }
nb::object pyarrow::RecordBatch() { return field(Source::Pyarrow, 3); }
nb::object torch::Tensor() { return field(Source::Torch, 1); }
nb::object torch::bool_() { return field(Source::Torch, 7); }
nb::object torch::uint8() { return field(Source::Torch, 8); }
nb::object torch::from_dlpack() { return field(Source::TorchFromDlpack, 1); }
nb::object numpy::module() { return field(Source::Numpy, 0); }
nb::object numpy::ndarray() { return field(Source::Numpy, 1); }
nb::object numpy::generic() { return field(Source::Numpy, 2); }
nb::object numpy::asarray() { return field(Source::Numpy, 3); }
nb::object numpy::dtype() { return field(Source::Numpy, 5); }
nb::object numpy::zeros() { return field(Source::Numpy, 6); }
nb::object os::PathLike() { return field(Source::Os, 1); }
nb::object builtins::module() { return field(Source::Builtins, 0); }
nb::object builtins::print() { return field(Source::Builtins, 1); }
nb::object asyncio::gather() { return field(Source::Asyncio, 1); }
nb::object asyncio::get_running_loop() { return field(Source::Asyncio, 2); }
nb::object contextvars::copy_context() { return field(Source::Contextvars, 1); }
nb::object json::dumps() { return field(Source::Json, 1); }
nb::object e2e_cost_estimator::estimate_cycles() { return field(Source::E2eCostEstimator, 1); }

torch::TorchVersion torch::version() {
  return derived(g_torch_version, [] {
    nb::object text_object = nb::getattr(field(Source::Torch, 0), "__version__");
    // A version that is not text is refused as a wrong kind, like any failed conversion to str.
    if (!PyUnicode_Check(text_object.ptr())) {
      raise(PyExc_TypeError, std::string("torch.__version__: expected str, got ") +
                                 nb::type_name(text_object.type()).c_str());
    }
    const std::string text = nb::cast<std::string>(text_object);
    const auto parsed = parse_torch_version(text);
    if (!parsed) raise(PyExc_ValueError, "Bad torch version " + text);
    return TorchVersion{parsed->first, parsed->second};
  });
}

bool torch::is_tensor(nb::handle object) {
  if (nb::handle known = tensor_type_if_known(); known.is_valid()) return instance_of(object, known);
  static nb::object module_key = nb::steal(PyUnicode_InternFromString("__module__"));
  static nb::object torch_function_key = nb::steal(PyUnicode_InternFromString("__torch_function__"));
  nb::handle type = object.type();
  if (nb::cast<std::string>(nb::getattr(type, "__name__")) != "Tensor") return false;
  if (nb::cast<std::string>(nb::str(nb::getattr(type, module_key))) != "torch") return false;
  PyObject* method = PyObject_GetAttr(type.ptr(), torch_function_key.ptr());
  if (method == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  Py_DECREF(method);
  return instance_of(object, tensor_type());
}

nb::object numpy::array_types() {
  return derived(g_array_types, [] { return nb::object(nb::make_tuple(ndarray(), generic())); });
}

nb::object numpy::native_dtype(char type_char) {
  auto& cell = g_native_dtypes[static_cast<unsigned char>(type_char) % g_native_dtypes.size()];
  return derived(cell, [&] { return dtype()(nb::str(&type_char, 1)); });
}

}  // namespace rt_python::well_known
