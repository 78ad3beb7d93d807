/*
 * Reads Python pipeline objects into generator::Pipeline records, raising a Python exception at
 * the first value that does not fit. pipeline_from_python first turns the blobs and parameter
 * files into tables keyed by id; the tensors and supertasks read after them resolve their ids
 * there. The finished record therefore holds the blob or the file description itself and does not
 * depend on the tables, which end with the call. Blobs stay Python objects behind PyBlob, and
 * blob_object hands them back. pipelines_from_python does the same for an iterable of (pipeline,
 * metadata) pairs.
 */
#include "rt-python/pipeline_values.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include <string>

#include "base/debug.h"
#include "base/keyed_hash.h"
#include "rt-python/awaitable.h"
#include "rt-python/llm_values.h"
#include "rt-python/py_readers.h"

namespace rt_python {

namespace {

using generator::CommOp;
using generator::ReduceOp;
namespace comm_op = generator::comm_op;

// A Python object held by a supertask, given back as a task's objects are (through the
// interpreter gate on a thread without the interpreter lock, left to the process's end once the
// interpreter is ending).
class PyBlob final : public generator::CompiledBlob {
 public:
  explicit PyBlob(nb::object object) : object_(std::move(object)) {}
  // Borrowed: the handle is good only while this blob lives.
  nb::handle object() const { return object_.get(); }

 private:
  TaskHeldObject object_;
};

using BlobTable = boost::unordered_flat_map<std::string, std::shared_ptr<const PyBlob>, base::KeyedTextHash>;
using ParamFileTable = boost::unordered_flat_map<std::string, generator::ParamFile, base::KeyedTextHash>;

// Lists nest at most this deep in a topology constraint.
constexpr std::size_t kMaxTopologyRank = 64;

// The attribute, or ValueError `missing` when it cannot be read.
nb::object required_attribute(nb::handle object, const char* name, const char* missing) {
  PyObject* value = PyObject_GetAttr(object.ptr(), interned_name(name));
  if (value == nullptr) {
    // Whatever error the read raised, even one from a property's own code, is dropped in favour of
    // the ValueError with the given text.
    PyErr_Clear();
    raise(PyExc_ValueError, missing);
  }
  return nb::steal(value);
}

std::string device_key(nb::handle value) {
  return wrapped("DeviceId", [&] { return to_string(value); });
}

std::string tensor_id_text(nb::handle value) {
  return wrapped("TensorId", [&] { return to_string(value); });
}

std::vector<std::string> tensor_names(nb::handle value) { return list_of<std::string>(value, tensor_id_text); }

// Reads `object.kind.name`, so the kind is matched by its member name and not by its value.
std::string kind_name(nb::handle object) { return to_string(attribute(attribute(object, "kind"), "name")); }

// The map is ordered, so the devices come out sorted by key whatever the order of the Python
// mapping. If two keys convert to the same text, the later entry wins.
std::map<std::string, generator::Device> devices_from_python(nb::handle value) {
  std::map<std::string, generator::Device> devices;
  for_each_entry(value, [&](nb::handle key, nb::handle text) {
    std::string name = device_key(key);
    devices.insert_or_assign(std::move(name), device_from_py(text));
  });
  return devices;
}

// Each entry gets one shared PyBlob, so supertasks that name the same blob id share it instead of
// holding the Python object separately. The dict size only serves to reserve room.
BlobTable blobs_from_python(nb::handle value) {
  BlobTable blobs;
  if (PyDict_Check(value.ptr())) blobs.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  for_each_entry(value, [&](nb::handle key, nb::handle blob) {
    blobs.insert_or_assign(to_string(key), std::make_shared<const PyBlob>(nb::borrow(blob)));
  });
  return blobs;
}

// The names are matched exactly, capitals included; any other name is a ValueError.
llm_common::ParamFileFormat param_file_format_from_python(nb::handle value) {
  const std::string name = to_string(attribute(value, "name"));
  if (name == "SAFETENSORS") return llm_common::ParamFileFormat::Safetensors;
  if (name == "TORCHSAVE") return llm_common::ParamFileFormat::Torchsave;
  raise(PyExc_ValueError, "Invalid param file format " + name);
}

std::filesystem::path file_system_path(nb::handle value) {
  // Gives back a str or bytes as it is and calls `__fspath__` on anything else, so pathlib objects
  // work too. The result is a new reference, which `held` releases after the conversion.
  PyObject* path = PyOS_FSPath(value.ptr());
  if (path == nullptr) throw nb::python_error();
  const nb::object held = nb::steal(path);
  return std::filesystem::path(to_string(held));
}

// Both fields of a file are read before it enters the table, so an entry is never half filled. A
// repeated id keeps the last file.
ParamFileTable param_files_from_python(nb::handle value) {
  ParamFileTable files;
  if (PyDict_Check(value.ptr())) files.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  for_each_entry(value, [&](nb::handle key, nb::handle file) {
    std::string id = to_string(key);
    generator::ParamFile param_file;
    param_file.path = field(file, "ParamFile", "path", file_system_path);
    param_file.format = field(file, "ParamFile", "format", param_file_format_from_python);
    files.insert_or_assign(std::move(id), std::move(param_file));
  });
  return files;
}

// The tensor names its file by id, and an id absent from the table is a ValueError. The file
// description is copied into the value, because the table is gone once pipeline_from_python
// returns.
generator::ParamValue param_value_from_python(nb::handle object, const ParamFileTable& files) {
  const std::string id = to_string(attribute(object, "param_file"));
  const auto file = files.find(id);
  if (file == files.end()) raise(PyExc_ValueError, "No such param_file id " + id);
  generator::ParamValue value;
  value.param_file = file->second;
  value.name = to_string(attribute(object, "name"));
  value.name_in_graph = to_string(attribute(object, "name_in_graph"));
  value.placements = placements_from_python(attribute(object, "placements"));
  return value;
}

generator::TextMap<generator::TensorInfo> tensors_from_python(nb::handle value, const ParamFileTable& files) {
  generator::TextMap<generator::TensorInfo> tensors;
  if (PyDict_Check(value.ptr())) tensors.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  for_each_entry(value, [&](nb::handle key, nb::handle object) {
    std::string name = tensor_id_text(key);
    generator::TensorInfo tensor;
    tensor.shape = list_of<std::uint64_t>(attribute(object, "shape"), to_unsigned);
    tensor.dtype = tensor_dtype_from_python_name(attribute(object, "dtype"));
    // This attribute tells a parameter from a plain tensor: if it cannot be read, `tensor.value`
    // stays empty. One that is present but None still counts as a parameter and fails on its
    // `param_file`.
    if (PyObject* param = PyObject_GetAttrString(object.ptr(), "value")) {
      const nb::object held = nb::steal(param);
      tensor.value = param_value_from_python(held, files);
    } else {
      // The failed read left an error set in the interpreter, which would otherwise show up in a
      // later, unrelated check such as the PyErr_Occurred at the end of pipelines_from_python.
      PyErr_Clear();
    }
    tensors.insert_or_assign(std::move(name), std::move(tensor));
  });
  return tensors;
}

ReduceOp reduce_op_from_python(nb::handle value) {
  const std::string text = to_string(value);
  if (text == "SUM") return ReduceOp::Sum;
  if (text == "MIN") return ReduceOp::Min;
  if (text == "MAX") return ReduceOp::Max;
  raise(PyExc_ValueError, "Invalid reduce op: " + text);
}

CommOp comm_op_from_python(nb::handle object) {
  const std::string kind = kind_name(object);
  // Read before the kind is looked at, so SEND and RECV need a `metadata` attribute too, although
  // they take nothing from it.
  const nb::object metadata = attribute(object, "metadata");
  const auto meta = [&](const char* name) { return nb::object(metadata.attr(name)); };
  if (kind == "SEND") return comm_op::Send{};
  if (kind == "RECV") return comm_op::Recv{};
  if (kind == "REDUCE") {
    const ReduceOp op = reduce_op_from_python(meta("reduce_op"));
    return comm_op::Reduce{op, device_key(meta("dst"))};
  }
  if (kind == "ALL_REDUCE") return comm_op::AllReduce{reduce_op_from_python(meta("reduce_op"))};
  if (kind == "GATHER") {
    const std::uint64_t dim = to_unsigned(meta("dim"));
    return comm_op::Gather{dim, device_key(meta("dst"))};
  }
  if (kind == "ALL_GATHER") return comm_op::AllGather{to_unsigned(meta("dim"))};
  if (kind == "REDUCE_SCATTER") {
    const ReduceOp op = reduce_op_from_python(meta("reduce_op"));
    return comm_op::ReduceScatter{op, to_unsigned(meta("dim"))};
  }
  if (kind == "ALL_TO_ALL") {
    const std::uint64_t src_dim = to_unsigned(meta("src_dim"));
    return comm_op::AllToAll{src_dim, to_unsigned(meta("dst_dim"))};
  }
  if (kind == "BROADCAST") return comm_op::BroadCast{device_key(meta("src"))};
  raise(PyExc_ValueError, "Invalid communication task kind: " + kind);
}

generator::SuperTaskKind supertask_kind_from_python(nb::handle object, const BlobTable& blobs) {
  const std::string kind = kind_name(object);
  // Shared by the three compute kinds, which differ only in the enum value: looks up the blob by
  // the id in `data_blob` and shares ownership of it with the table.
  const auto comp = [&](generator::CompSuperTaskKind comp_kind) {
    const std::string id = to_string(attribute(object, "data_blob"));
    const auto blob = blobs.find(id);
    if (blob == blobs.end()) raise(PyExc_ValueError, "No such blob id " + id);
    return generator::CompSuperTask{comp_kind, blob->second, device_key(attribute(object, "device"))};
  };
  if (kind == "FX") return comp(generator::CompSuperTaskKind::FX);
  if (kind == "DFG") return comp(generator::CompSuperTaskKind::DFG);
  if (kind == "EDF") return comp(generator::CompSuperTaskKind::EDF);
  if (kind == "INPUT") return generator::InputSuperTask{};
  if (kind == "OUTPUT") return generator::OutputSuperTask{};
  // Every kind not matched above is read as communication. An unknown kind is refused only in
  // comm_op_from_python, after these fields, so an object that also lacks `group` reports the
  // missing attribute instead.
  generator::CommSuperTask comm;
  // A missing attribute is the interpreter's own error; only the conversion names the field.
  const nb::object group = attribute(object, "group");
  comm.group = wrapped("CommGroup", [&] { return to_string(group); });
  comm.device = device_key(attribute(object, "device"));
  comm.device_idx = to_unsigned(attribute(object, "device_idx"));
  comm.op = comm_op_from_python(object);
  return comm;
}

generator::TextMap<generator::SuperTask> supertasks_from_python(nb::handle value, const BlobTable& blobs) {
  generator::TextMap<generator::SuperTask> supertasks;
  if (PyDict_Check(value.ptr())) supertasks.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  for_each_entry(value, [&](nb::handle key, nb::handle object) {
    std::string name = wrapped("SuperTaskId", [&] { return to_string(key); });
    // The kind is read first and the tensor lists after it. Both lists are required of every
    // supertask, INPUT and OUTPUT ones included.
    generator::SuperTask supertask{supertask_kind_from_python(object, blobs), {}, {}};
    supertask.inputs = tensor_names(attribute(object, "inputs"));
    supertask.outputs = tensor_names(attribute(object, "outputs"));
    supertasks.insert_or_assign(std::move(name), std::move(supertask));
  });
  return supertasks;
}

// Borrowed from the list and not bounds-checked: the caller makes sure that `list` is a list and
// that `index` is below its length.
nb::handle list_item(nb::handle list, std::size_t index) {
  return PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index));
}

std::string shape_text(std::span<const std::size_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Walks the nested lists depth first and appends the device keys in row-major order: [["a", "b"],
// ["c", "d"]] gives a, b, c, d. `shape` was inferred from the first item at each level, so this
// walk is what proves that the other items agree with it.
void collect_topology_devices(nb::handle list, const std::vector<std::size_t>& shape, std::size_t depth,
                              std::vector<std::string>& keys) {
  const auto length = static_cast<std::size_t>(PyList_GET_SIZE(list.ptr()));
  if (length != shape[depth]) {
    // The observed shape is the agreed lengths above this level followed by the length found here.
    // For [["a", "b"], ["c"]] the inferred shape is [2, 2]; the second inner list fails at depth 1
    // and is reported as [2, 1].
    std::vector<std::size_t> observed(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(depth));
    observed.push_back(length);
    raise(PyExc_TypeError, fmt::format("Topology constraint has an inferred shape of {},\n{:21}but another possible "
                                       "shape {} has been observed",
                                       shape_text(shape), "", shape_text(observed)));
  }
  for (std::size_t i = 0; i < length; ++i) {
    const nb::handle item = list_item(list, i);
    // At the last level the items are device keys; above it each one must be a list again.
    if (depth + 1 == shape.size()) {
      keys.push_back(device_key(item));
      continue;
    }
    if (!PyList_Check(item.ptr())) raise_cannot_convert(item, "PyList");
    collect_topology_devices(item, shape, depth + 1, keys);
  }
}

}  // namespace

// An abstract chip keeps only its PE count, while an NPU keeps its index and its range of cores.
generator::Device device_from_py(nb::handle text) {
  const generator::DeviceKind kind = device_kind_from_python(text);
  if (const auto* chip = std::get_if<generator::MorvanthChip>(&kind))
    return generator::Device::abstract(chip->pe_count);
  const sprinter::Device& device = std::get<sprinter::Device>(kind);
  if (const sprinter::NpuDevice* npu = device.npu()) {
    return generator::Device::npu(npu->device_idx, npu->first_core_idx, npu->last_core_idx);
  }
  // What is not an NPU is taken to be a CPU, and cpu() is dereferenced untested, so a further kind
  // of device needs a branch of its own above.
  return generator::Device::cpu(device.cpu()->index, device.cpu()->flags);
}

generator::TopologyConstraint device_constraint_from_python(nb::handle object) {
  const std::string type = to_string(attribute(object, "type"));
  if (type != "topology") {
    raise(PyExc_ValueError, fmt::format("Unknown constraint type {:?}", base::dbg(std::string_view(type))));
  }
  const nb::object devices = attribute(object, "devices");
  if (!PyList_Check(devices.ptr())) raise_cannot_convert(devices, "PyList");
  generator::TopologyConstraint topology;
  // Infers the shape by following the first item down until it is no longer a list: [["a", "b"],
  // ["c", "d"]] gives 2, then 2, and stops at "a". The handles are borrowed and stay valid through
  // `devices`.
  for (nb::handle level = devices; PyList_Check(level.ptr()); level = list_item(level, 0)) {
    const Py_ssize_t length = PyList_GET_SIZE(level.ptr());
    // Has to come before the loop's step, which takes item 0 of this level.
    if (length == 0) raise(PyExc_TypeError, "Topology constraint has an empty list");
    // 64 levels pass and the 65th is refused. This also ends the walk over a list that contains
    // itself, and bounds the recursion of collect_topology_devices.
    if (topology.shape.size() == kMaxTopologyRank) {
      raise(PyExc_TypeError, fmt::format("Topology constraint nests lists deeper than {} levels", kMaxTopologyRank));
    }
    topology.shape.push_back(static_cast<std::size_t>(length));
  }
  collect_topology_devices(devices, topology.shape, 0, topology.devices);
  return topology;
}

generator::Pipeline pipeline_from_python(nb::handle object) {
  // The version is checked before anything else, so a pipeline of another schema is reported as
  // such and not as one with a missing field. Only the exact text "0.1.0" is accepted.
  const nb::object version = required_attribute(object, "version", "Pipeline version is missing");
  const std::string version_text = to_string(version);
  if (version_text != "0.1.0") raise(PyExc_ValueError, "Unsupported pipeline schema version " + version_text);
  // Both tables must be complete before the tensors and supertasks are read, since an id that is
  // not found there is an error.
  const BlobTable blobs = blobs_from_python(required_attribute(object, "blobs", "blobs field is missing"));
  const ParamFileTable files =
      param_files_from_python(required_attribute(object, "param_files", "param_files field is missing"));
  generator::Pipeline pipeline;
  pipeline.devices = devices_from_python(attribute(object, "devices"));
  pipeline.device_constraints = list_of<generator::TopologyConstraint>(
      required_attribute(object, "device_constraints", "device_constraints field is missing"),
      device_constraint_from_python);
  pipeline.name = to_string(attribute(object, "name"));
  pipeline.tensors = tensors_from_python(attribute(object, "tensors"), files);
  pipeline.supertasks = supertasks_from_python(attribute(object, "supertasks"), blobs);
  pipeline.metadata = metadata_from_python(attribute(object, "metadata"));
  return pipeline;
}

// Takes any iterable, but each item must be a tuple of exactly two. The two result lists run in
// parallel: metadata[i] belongs to pipelines[i]. One bad item raises and drops everything read so
// far.
PipelineList pipelines_from_python(nb::handle value) {
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) throw nb::python_error();
  const nb::object held = nb::steal(iterator);
  PipelineList list;
  while (PyObject* item = PyIter_Next(iterator)) {
    const nb::object pair = nb::steal(item);
    if (!PyTuple_Check(pair.ptr())) raise_cannot_convert(pair, "PyTuple");
    const Py_ssize_t length = PyTuple_GET_SIZE(pair.ptr());
    if (length != 2) {
      raise(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}", length));
    }
    generator::Pipeline pipeline = pipeline_from_python(PyTuple_GET_ITEM(pair.ptr(), 0));
    list.metadata.push_back(pipeline_metadata_from_python(PyTuple_GET_ITEM(pair.ptr(), 1)));
    // Computed while `pipeline` is still whole; the next line moves it into the list.
    generator::InputTensorShapes shapes = generator::input_tensor_shapes(pipeline);
    list.pipelines.emplace_back(std::move(shapes), std::move(pipeline));
  }
  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // them apart. Without this check, an iterator that fails midway would give a shortened list.
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
  return list;
}

// Null when the supertask has no blob or one of another CompiledBlob class. Otherwise the handle
// is borrowed and lasts only as long as the blob does.
nb::handle blob_object(const generator::CompSuperTask& supertask) {
  const auto* blob = dynamic_cast<const PyBlob*>(supertask.data.get());
  return blob == nullptr ? nb::handle() : blob->object();
}

}  // namespace rt_python
