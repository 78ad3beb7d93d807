#include "rt-python/llm_values.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/debug.h"
#include "base/panic.h"
#include "rt-python/py_readers.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

std::int64_t to_signed(nb::handle value) {
  PyObject* index_object = PyNumber_Index(value.ptr());
  if (index_object == nullptr) throw nb::python_error();
  const nb::object index = nb::steal(index_object);
  const long long number = PyLong_AsLongLong(index.ptr());
  if (number == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return number;
}

std::int32_t to_i32(nb::handle value) {
  const std::int64_t number = to_signed(value);
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::int32_t>(number);
}

float to_f32(nb::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return static_cast<float>(number);
}

bool to_bool(nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth != 0;
  }
  raise_cannot_convert(value, "PyBool");
}

template <class T, class Convert>
std::optional<T> optional_of(nb::handle value, Convert&& convert) {
  if (value.is_none()) return std::nullopt;
  return convert(value);
}

// A `dict` (or subclass), read in its own order; a dictionary changed meanwhile, also by the
// conversion of its last entry, ends the reading with RuntimeError.
template <class Map, class ConvertKey, class ConvertValue>
Map map_of(nb::handle value, ConvertKey&& convert_key, ConvertValue&& convert_value) {
  if (!PyDict_Check(value.ptr())) raise_cannot_convert(value, "PyDict");
  Map map;
  map.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  for_each_entry(value, [&](nb::handle key, nb::handle mapped) {
    auto converted_key = convert_key(key);
    auto converted_value = convert_value(mapped);
    map.insert_or_assign(std::move(converted_key), std::move(converted_value));
  });
  return map;
}

llm_common::Bucket bucket_from_python(nb::handle object) {
  llm_common::Bucket bucket;
  bucket.batch_size = field(object, "Bucket", "batch_size", to_unsigned);
  bucket.attention_size = field(object, "Bucket", "attention_size", to_unsigned);
  bucket.kv_cache_size = field(object, "Bucket", "kv_cache_size", to_unsigned);
  return bucket;
}

llm_common::PagedAttentionConfig paged_attention_from_python(nb::handle object) {
  llm_common::PagedAttentionConfig config;
  config.block_size = field(object, "PagedAttentionConfig", "block_size", to_unsigned);
  config.padding_block_idx = field(object, "PagedAttentionConfig", "padding_block_idx",
                                   [](nb::handle v) { return optional_of<std::uint64_t>(v, to_unsigned); });
  return config;
}

llm_common::KvCacheSharingAcrossBeamsConfig beam_sharing_from_python(nb::handle object) {
  llm_common::KvCacheSharingAcrossBeamsConfig config;
  config.beam_width = field(object, "KvCacheSharingAcrossBeamsConfig", "beam_width", to_unsigned);
  config.max_new_tokens = field(object, "KvCacheSharingAcrossBeamsConfig", "max_new_tokens", to_unsigned);
  return config;
}

std::optional<std::uint64_t> optional_unsigned(nb::handle value) {
  return optional_of<std::uint64_t>(value, to_unsigned);
}

llm_common::TensorSliceMetadata tensor_slice_from_python(nb::handle object) {
  llm_common::TensorSliceMetadata slice;
  slice.placements = placements_from_python(attribute(object, "placements"));
  slice.origin = to_string(attribute(object, "origin"));
  slice.dtype = tensor_dtype_from_python_name(attribute(object, "dtype"));
  // A missing attribute is the lookup's own error; only the text's conversion names the field.
  const nb::object device = attribute(object, "device");
  slice.device = wrapped("DeviceId", [&] { return to_string(device); });
  return slice;
}

}  // namespace

llm_common::PackingType packing_type_from_python(nb::handle value) {
  const std::string text = to_string(value);
  if (text == "IDENTITY") return llm_common::PackingType::Identity;
  if (text == "GREEDY") return llm_common::PackingType::Greedy;
  raise(PyExc_ValueError, "Invalid packing type: " + text);
}

llm_common::GeneratorConfig generator_config_from_python(nb::handle object) {
  constexpr const char* kRecord = "GeneratorConfig";
  llm_common::GeneratorConfig config;
  config.position_id_pad = field(object, kRecord, "position_id_pad", to_i32);
  config.buckets = field(object, kRecord, "buckets",
                         [](nb::handle v) { return list_of<llm_common::Bucket>(v, bucket_from_python); });
  config.model_qname = field(object, kRecord, "model_qname", to_string);
  config.paged_attention_config = field(object, kRecord, "paged_attention_config", [](nb::handle v) {
    return optional_of<llm_common::PagedAttentionConfig>(v, paged_attention_from_python);
  });
  config.packing_type = field(object, kRecord, "packing_type", [](nb::handle v) {
    return optional_of<llm_common::PackingType>(v, packing_type_from_python);
  });
  config.kv_cache_sharing_across_beams_config =
      field(object, kRecord, "kv_cache_sharing_across_beams_config", [](nb::handle v) {
        return optional_of<llm_common::KvCacheSharingAcrossBeamsConfig>(v, beam_sharing_from_python);
      });
  config.num_speculative_tokens = field(object, kRecord, "num_speculative_tokens", optional_unsigned);
  config.unpadded_vocab_size = field(object, kRecord, "unpadded_vocab_size", optional_unsigned);
  return config;
}

generator::EarlyStopping early_stopping_from_python(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    const nb::object lower = value.attr("lower")();
    const std::string text = utf8_text(lower);
    if (text == "true") return generator::EarlyStopping::True;
    if (text == "false") return generator::EarlyStopping::False;
    if (text == "never") return generator::EarlyStopping::Never;
    raise(PyExc_ValueError, "unknown early_stopping options: " + utf8_text(value));
  }
  if (PyBool_Check(value.ptr()) || is_numpy_bool(value)) {
    return to_bool(value) ? generator::EarlyStopping::True : generator::EarlyStopping::False;
  }
  const nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  raise(PyExc_TypeError, "expected str or bool but got " + utf8_text(type.attr("__name__")));
}

generator::SamplingParams sampling_params_from_python(nb::handle object) {
  generator::SamplingParams params;
  const nb::object max_tokens = attribute(object, "max_tokens");
  // A broken invariant of the caller's: the runtime serves no request without a token bound.
  if (max_tokens.is_none()) {
    base::panic(
        "max_tokens was given as None; currently max_tokens must be provided as an integer to the native runtime.");
  }
  params.max_tokens = to_unsigned(max_tokens);
  params.num = to_i32(attribute(object, "n"));
  params.best_of = to_i32(attribute(object, "best_of"));
  params.repetition_penalty = to_f32(attribute(object, "repetition_penalty"));
  params.temperature = to_f32(attribute(object, "temperature"));
  params.top_p = to_f32(attribute(object, "top_p"));
  try {
    params.top_k = to_unsigned(attribute(object, "top_k"));
  } catch (nb::python_error&) {
    params.top_k = std::nullopt;
  }
  params.min_p = to_f32(attribute(object, "min_p"));
  params.use_beam_search = to_bool(attribute(object, "use_beam_search"));
  params.length_penalty = to_f32(attribute(object, "length_penalty"));
  params.early_stopping = early_stopping_from_python(attribute(object, "early_stopping"));
  params.min_tokens = to_unsigned(attribute(object, "min_tokens"));
  params.logprobs = optional_unsigned(attribute(object, "logprobs"));
  return params;
}

generator::HfConfig hf_config_from_python(nb::handle object) {
  PyObject* dumped = PyObject_CallOneArg(well_known::json::dumps().ptr(), object.ptr());
  if (dumped == nullptr) {
    PyErr_Clear();
    const nb::str type_text = nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()))));
    raise(PyExc_TypeError, "must be Dict, not " + utf8_text(type_text));
  }
  const nb::object text = nb::steal(dumped);
  base::Result<generator::HfConfig, generator::HfConfigError> config = generator::HfConfig::parse(to_string(text));
  if (!config) raise(PyExc_ValueError, "failed to parse as HfConfig: " + config.error().display());
  return std::move(*config);
}

generator::SchedulerConfig scheduler_config_from_python(nb::handle object) {
  constexpr const char* kRecord = "SchedulerConfig";
  generator::SchedulerConfig config;
  config.npu_queue_limit = field(object, kRecord, "npu_queue_limit", to_unsigned);
  config.max_processing_samples = field(object, kRecord, "max_processing_samples", to_unsigned);
  config.spare_blocks_ratio = field(object, kRecord, "spare_blocks_ratio", to_f32);
  config.is_offline = field(object, kRecord, "is_offline", to_bool);
  config.prefill_chunk_size = field(object, kRecord, "prefill_chunk_size", optional_unsigned);
  return config;
}

llm_common::TensorDtype tensor_dtype_from_python_name(nb::handle name) {
  using T = llm_common::TensorDtype;
  const std::string text = to_string(name);
  for (const T type : {T::Bool, T::I8, T::I32, T::I64, T::BF16, T::F16, T::F32, T::F64}) {
    if (sprinter::info(type).short_name == text) return type;
  }
  raise(PyExc_ValueError, fmt::format("Unsupported data type {:?}", base::dbg(std::string_view(text))));
}

llm_common::TensorId tensor_id_from_python(nb::handle object) {
  return llm_common::TensorId{wrapped("TensorId", [&] { return to_string(object); })};
}

llm_common::TensorShape tensor_shape_from_python(nb::handle object) {
  return wrapped("TensorShape", [&] { return list_of<std::uint64_t>(object, to_unsigned); });
}

llm_common::Placements placements_from_python(nb::handle object) {
  return wrapped("Placements", [&] {
    return list_of<std::pair<std::uint64_t, std::uint64_t>>(object, [](nb::handle pair) {
      if (!PyTuple_Check(pair.ptr())) raise_cannot_convert(pair, "PyTuple");
      const Py_ssize_t length = PyTuple_Size(pair.ptr());
      if (length != 2) {
        raise(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}", length));
      }
      const std::uint64_t start = to_unsigned(PyTuple_GET_ITEM(pair.ptr(), 0));
      const std::uint64_t end = to_unsigned(PyTuple_GET_ITEM(pair.ptr(), 1));
      if (end < start)
        raise(PyExc_ValueError, fmt::format("placement range ({}, {}) ends before it starts", start, end));
      return std::pair(start, end);
    });
  });
}

llm_common::TensorMetadata tensor_metadata_from_python(nb::handle object) {
  llm_common::TensorMetadata tensor;
  tensor.idx.value = to_unsigned(attribute(object, "idx"));
  tensor.shape = tensor_shape_from_python(attribute(object, "shape"));
  tensor.dtype = tensor_dtype_from_python_name(attribute(object, "dtype"));
  return tensor;
}

llm_common::Metadata metadata_from_python(nb::handle object) {
  const auto tensors = [](nb::handle value) {
    const auto map = [](nb::handle v) {
      return map_of<llm_common::StringMap<llm_common::TensorMetadata>>(v, to_string, tensor_metadata_from_python);
    };
    llm_common::MetadataTensors out;
    out.inputs = field(value, "MetadataTensors", "inputs", map);
    out.outputs = field(value, "MetadataTensors", "outputs", map);
    return out;
  };
  const auto slices = [](nb::handle value) {
    const auto map = [](nb::handle v) {
      return map_of<llm_common::TensorSliceMap>(v, tensor_id_from_python, tensor_slice_from_python);
    };
    llm_common::MetadataTensorSlices out;
    out.inputs = field(value, "MetadataTensorSlices", "inputs", map);
    out.outputs = field(value, "MetadataTensorSlices", "outputs", map);
    return out;
  };
  llm_common::Metadata metadata;
  metadata.tensors = field(object, "Metadata", "tensors", tensors);
  metadata.tensor_slices = field(object, "Metadata", "tensor_slices", slices);
  return metadata;
}

generator::DeviceKind device_kind_from_python(nb::handle text) {
  base::Result<generator::DeviceKind, std::string> kind = generator::device_kind_from_text(to_string(text));
  if (!kind) raise(PyExc_ValueError, kind.error());
  return std::move(*kind);
}

llm_common::PipelineMetadata pipeline_metadata_from_python(nb::handle object) {
  return llm_common::PipelineMetadata{field(object, "PipelineMetadata", "output_logits_size", optional_unsigned)};
}

}  // namespace rt_python
