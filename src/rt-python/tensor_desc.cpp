/*
 * Turns the runtime's tensor metadata into self-contained descriptions and exposes them to Python
 * as `TensorDesc` and `Model`. Metadata enters through `describe`, which fills in absent axes and
 * strides, so the getters, the text renderings and the placement code work on one complete form. A
 * `TensorDesc` object owns its description, while a `Model` shares the metadata and describes its
 * tensors anew at each request. Both classes are registered on first use, which is why the
 * functions that make or recognise their objects ask for the class first. `DescsByName` finds
 * descriptions by name in a list that stays with its caller.
 */
#include "rt-python/tensor_desc.h"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <utility>

#include "base/debug_writer.h"
#include "base/panic.h"
#include "rt-python/blocking.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

constexpr const char* kDimensionOutOfRange = "dimension out of range";

struct TensorDescObject {
  TensorDesc desc;
};
// Shares ownership of the metadata, so it stays valid for as long as a Python `Model` exists.
struct ModelObject {
  SharedModelIo io;
};

// `idx`, by position or keyword; any object reaches `index_argument`, None included.
nb::arg index_arg() { return nb::arg("idx").none(); }

// Bounds-checked access with a Python index. Negative indices don't count from the end:
// `index_argument` has already refused them. The result refers into `list`, which must outlive its
// use.
template <class List>
const auto& entry(const List& list, nb::handle idx, const char* out_of_range) {
  const uint64_t index = index_argument(idx);
  if (index >= list.size()) raise(PyExc_IndexError, out_of_range);
  return list[index];
}

// Lists up to this long are searched for a name.
constexpr size_t kSearchedDescs = 16;

// The descriptor of one input or output, found alone rather than by listing them all first.
const rt_common::TensorDesc& io_entry(const rt_common::ModelIoMetadata& io, const std::vector<uint64_t>& ids,
                                      nb::handle idx, const char* out_of_range) {
  const uint64_t id = entry(ids, idx, out_of_range);
  const auto found = io.tensors.find(id);
  // An index out of range is the caller's mistake and raises IndexError above. An id listed
  // without a tensor means the metadata contradicts itself, so it panics instead.
  if (found == io.tensors.end()) base::panic_no_entry_for_key();
  return found->second;
}

// The name as a quoted string literal, with the escapes of diagnostic renderings.
std::string quoted(const std::string& text) {
  std::string out;
  base::StringSink sink(out);
  const base::DebugSpec spec;
  base::DebugWriter writer(sink, spec);
  base::write_quoted_text(writer, text);
  return out;
}

// One axis after another without a separator, in dimension order; a tensor without dimensions
// gives an empty text.
std::string layout_text(const TensorDesc& desc) {
  std::string text;
  for (const uint8_t code : desc.axes) text += axis_letters(code);
  return text;
}

// Entries are keyed by position, as in "{0: TensorDesc(...), 1: TensorDesc(...)}"; an empty list
// gives "{}".
std::string descs_text(const std::vector<std::reference_wrapper<const rt_common::TensorDesc>>& descs) {
  std::string text = "{";
  for (size_t i = 0; i < descs.size(); ++i) {
    text += fmt::format("{}{}: {}", i == 0 ? "" : ", ", i, tensor_desc_text(describe(descs[i])));
  }
  return text + "}";
}

// Makes new Python objects at each call, so two calls return equal descriptions but not the same
// objects.
nb::list desc_list(const std::vector<std::reference_wrapper<const rt_common::TensorDesc>>& descs) {
  nb::list list;
  for (const rt_common::TensorDesc& desc : descs) list.append(new_tensor_desc(describe(desc)));
  return list;
}

void bind_tensor_desc(nb::class_<TensorDescObject>& cls) {
  using Self = const TensorDescObject&;
  refuse_construction(cls, "TensorDesc");
  cls.def_prop_ro("name", [](Self self) { return self.desc.name; });
  leave_getter_undocumented(cls, "name");
  cls.def_prop_ro("ndim", [](Self self) { return self.desc.shape.size(); }, "Number of dimensions.");
  cls.def(
      "dim", [](Self self, nb::handle idx) { return entry(self.desc.shape, idx, kDimensionOutOfRange); }, index_arg());
  cls.def_prop_ro(
      "shape",
      [](Self self) {
        nb::list dims;
        for (const uint64_t dim : self.desc.shape) dims.append(dim);
        return nb::tuple(dims);
      },
      "Tensor shape.");
  cls.def(
      "axis", [](Self self, nb::handle idx) { return new_axis(entry(self.desc.axes, idx, kDimensionOutOfRange)); },
      index_arg());
  cls.def_prop_ro("size", [](Self self) { return self.desc.size; }, "Size in bytes.");
  // Each dimension reports its own stride, also where several share one kind.
  cls.def(
      "stride",
      [](Self self, nb::handle idx) {
        const uint64_t index = index_argument(idx);
        // Axes and strides are copied from the metadata independently of each other, so the index
        // is checked against both lengths.
        if (index >= self.desc.axes.size() || index >= self.desc.strides.size()) {
          raise(PyExc_IndexError, kDimensionOutOfRange);
        }
        // The magnitude, unsigned: that of the most negative stride is past the signed range.
        const int64_t stride = self.desc.strides[index];
        // Negating after the cast to unsigned is well defined for every value: a stride of -4
        // becomes 2^64 - 4, and 0 minus that wraps round to 4.
        return stride < 0 ? uint64_t{0} - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
      },
      index_arg());
  cls.def_prop_ro(
      "length", [](Self self) { return self.desc.length(); }, "Number of all elements across all dimensions.");
  cls.def_prop_ro(
      "format", [](Self self) { return layout_text(self.desc); }, "Tensor memory layout (e.g., NHWC, NCHW).");
  cls.def_prop_ro("dtype", [](Self self) { return new_data_type(self.desc.dtype); }, "Data type of tensor.");
  cls.def_prop_ro(
      "numpy_dtype", [](Self self) { return deprecated_numpy_scalar_type(self.desc); }, "Return numpy dtype.");
  cls.def("__repr__", [](Self self) { return tensor_desc_text(self.desc); });
  cls.def("__str__", [](Self self) { return tensor_desc_text(self.desc); });
  set_class_traits(cls);
  set_method_signature(cls, "dim", "($self, idx)", "Size of i-th dimension.");
  set_method_signature(cls, "axis", "($self, idx)", "Axis type of i-th dimension (e.g., width, height, channel).");
  set_method_signature(cls, "stride", "($self, idx)", "Stride of i-th dimension.");
  nb::setattr(cls, "__module__", nb::str("velmora.runtime"));
  nb::setattr(cls, "__doc__", nb::str("Tensor description including dimension, shape, and data type."));
}

void bind_model(nb::class_<ModelObject>& cls) {
  using Self = const ModelObject&;
  refuse_construction(cls, "Model");
  cls.def_prop_ro("input_num", [](Self self) { return self.io->inputs.size(); });
  cls.def_prop_ro("output_num", [](Self self) { return self.io->outputs.size(); });
  leave_getter_undocumented(cls, "input_num");
  leave_getter_undocumented(cls, "output_num");
  cls.def(
      "input",
      [](Self self, nb::handle idx) {
        return new_tensor_desc(describe(io_entry(*self.io, self.io->inputs, idx, "list index in of input tensors")));
      },
      index_arg());
  cls.def("inputs", [](Self self) { return desc_list(self.io->input_descs()); });
  // The message names the inputs, as it always has.
  cls.def(
      "output",
      [](Self self, nb::handle idx) {
        return new_tensor_desc(
            describe(io_entry(*self.io, self.io->outputs, idx, "list index out of input tensors")));
      },
      index_arg());
  cls.def("outputs", [](Self self) { return desc_list(self.io->output_descs()); });
  cls.def("summary", [](Self self) { return model_summary(*self.io); });
  cls.def("print_summary", [](Self self) {
    // Printing through Python's own `print` makes the text follow a replaced `sys.stdout`.
    nb::object print = well_known::builtins::print();
    print(model_summary(*self.io));
  });
  set_class_traits(cls);
  set_method_signature(cls, "input", "($self, idx)", "Return tensor description of i-th input tensor of Model.");
  set_method_signature(cls, "inputs", "($self)", "Tensor descriptions of all input tensors of Model.");
  set_method_signature(cls, "output", "($self, idx)", "Returns tensor description of i-th output tensor of Model.");
  set_method_signature(cls, "outputs", "($self)", "Tensor descriptions of all output tensors of Model.");
  set_method_signature(cls, "summary", "($self)");
  set_method_signature(cls, "print_summary", "($self)");
  nb::setattr(cls, "__module__", nb::str("velmora.runtime"));
}

}  // namespace

// Accepts whatever Python accepts as an index, so an object with `__index__` works and a float
// doesn't. A failed conversion becomes a TypeError that names the argument; a negative or too
// large integer keeps Python's OverflowError.
uint64_t index_argument(nb::handle idx) {
  PyObject* index = PyNumber_Index(idx.ptr());
  if (index == nullptr) {
    // Takes over the pending Python error, leaving the way clear for the TypeError raised next,
    // which quotes its text.
    nb::python_error error;
    raise(PyExc_TypeError, fmt::format("argument 'idx': {}", nb::str(error.value()).c_str()));
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The failure value equals 2^64 - 1, which is also a valid result, so only a pending error tells
  // the two apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return value;
}

// The product starts at 1, so a tensor without dimensions has one element, and a dimension of 0
// makes the whole length 0.
uint64_t TensorDesc::length() const {
  uint64_t product = 1;
  for (const uint64_t dim : shape) product *= dim;
  return product;
}

TensorDesc describe(const rt_common::TensorDesc& desc) {
  TensorDesc described;
  described.shape = desc.dims;
  // Absent axes become one unknown code per dimension, so `axis` and `format` still cover each
  // dimension.
  described.axes = desc.axes.empty() ? std::vector<uint8_t>(desc.dims.size(), kUnknownAxisCode) : desc.axes;
  // Absent strides mean a dense row-major layout. They are counted in elements and built from the
  // last dimension backwards: dims 2, 3, 4 give strides 12, 4, 1.
  if (desc.strides.empty()) {
    described.strides.resize(desc.dims.size());
    uint64_t stride = 1;
    for (size_t i = desc.dims.size(); i-- > 0;) {
      described.strides[i] = static_cast<int64_t>(stride);
      stride *= desc.dims[i];
    }
  } else {
    described.strides = desc.strides;
  }
  described.name = desc.name;
  // A size that can't be determined is reported as 0.
  described.size = desc.byte_size().value_or(0);
  described.dtype = data_type_of(desc.element_type.kind());
  if (const std::optional<NumpyForm>& form = data_type_info(described.dtype).numpy) {
    // The layout is worked out ahead only when the bytes hold whole elements: 24 bytes of 4-byte
    // elements are placed as 6. A layout that can't be placed isn't an error here; `placed` stays
    // empty, and `placed_in` reports the reason when asked.
    if (described.size % form->size == 0) {
      auto placed = place_layout(described.shape, described.strides, described.size / form->size, form->size);
      if (placed) described.placed = *placed;
    }
  }
  return described;
}

base::Result<PlacedLayout, std::string> TensorDesc::placed_in(uint64_t bytes, uint64_t element_size) const {
  // Reuses the layout prepared by `describe` when the buffer has the same byte and element sizes.
  // `placed` must be tested first: it is set only for types with a numpy form, which is what makes
  // the dereference of `numpy` valid.
  if (placed && bytes == size && data_type_info(dtype).numpy->size == element_size) return *placed;
  return place_layout(shape, strides, bytes / element_size, element_size);
}

TensorDescs describe_all(const std::vector<std::reference_wrapper<const rt_common::TensorDesc>>& descs) {
  TensorDescs described;
  described.reserve(descs.size());
  for (const rt_common::TensorDesc& desc : descs) described.push_back(describe(desc));
  return described;
}

std::string shape_tuple_text(const std::vector<uint64_t>& shape) {
  // Python writes a tuple of one with a trailing comma, so 3 gives "(3,)"; the general form gives
  // "()" and "(1, 3)".
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

std::string tensor_desc_text(const TensorDesc& desc) {
  std::string text = "TensorDesc(";
  // An unnamed tensor leaves the field out altogether, rather than showing an empty name.
  if (desc.name) text += "name=" + quoted(*desc.name) + ", ";
  return text + fmt::format("shape={}, dtype={}, format={}, size={}, len={})", shape_tuple_text(desc.shape),
                            data_type_name(desc.dtype), layout_text(desc), desc.size, desc.length());
}

std::string model_summary(const rt_common::ModelIoMetadata& io) {
  return "Inputs:\n" + descs_text(io.input_descs()) + "\nOutputs:\n" + descs_text(io.output_descs());
}

nb::object deprecated_numpy_scalar_type(const TensorDesc& desc) {
  warn_with_caller_frame(PyExc_FutureWarning,
                         "`TensorDesc.numpy_dtype` is misleading (returns a scalar type object) and thus deprecated. "
                         "Use `TensorDesc.dtype.numpy` instead.");
  warn_data_type_numpy_dtype();
  // Returns the scalar type, not the dtype itself, which is the behaviour the warning describes.
  return data_type_to_numpy(desc.dtype).attr("type");
}

// Registers the class once, at the first call. The released handle keeps its reference for the
// rest of the process, so the class is never freed under the objects made from it.
nb::handle tensor_desc_class() {
  static const nb::handle cls = [] {
    nb::class_<TensorDescObject> made(class_scope(), "TensorDesc", nb::is_final());
    bind_tensor_desc(made);
    return made.release();
  }();
  return cls;
}

nb::handle model_class() {
  static const nb::handle cls = [] {
    nb::class_<ModelObject> made(class_scope(), "Model", nb::is_final());
    bind_model(made);
    return made.release();
  }();
  return cls;
}

// The class must be registered before the cast, since nanobind can only convert types it knows.
nb::object new_tensor_desc(TensorDesc desc) {
  (void)tensor_desc_class();
  return nb::cast(TensorDescObject{std::move(desc)});
}

nb::object new_model(SharedModelIo io) {
  (void)model_class();
  return nb::cast(ModelObject{std::move(io)});
}

// Null for an object of another type. Otherwise the pointer leads into the Python object itself
// and is valid only while that object lives.
const TensorDesc* tensor_desc_value(nb::handle object) {
  (void)tensor_desc_class();
  if (!nb::isinstance<TensorDescObject>(object)) return nullptr;
  return &nb::cast<const TensorDescObject&>(object).desc;
}

// Null for an object of another type. Unlike the pointer from `tensor_desc_value`, the result
// shares ownership and may outlive the Python object.
SharedModelIo model_value(nb::handle object) {
  (void)model_class();
  if (!nb::isinstance<ModelObject>(object)) return nullptr;
  return nb::cast<const ModelObject&>(object).io;
}

namespace {

// Only for descriptions that have a name; `sorted_` holds no others.
const std::string& name_of(const TensorDesc* desc) { return *desc->name; }

}  // namespace

// The index keeps pointers to the elements of `descs`, so that list must outlive it and must not
// grow or move. A short list builds no index, and `find` tests the same limit to know which case
// it has.
DescsByName::DescsByName(const TensorDescs& descs) : descs_(descs) {
  if (descs.size() <= kSearchedDescs) return;
  for (const TensorDesc& desc : descs) {
    if (desc.name) sorted_.push_back(&desc);
  }
  // The stable sort keeps equal names in list order, so the binary search finds the first of them,
  // just as the plain search does.
  std::ranges::stable_sort(sorted_, std::less<>(), name_of);
}

const TensorDesc* DescsByName::find(const std::string& name) const {
  if (descs_.size() <= kSearchedDescs) {
    for (const TensorDesc& desc : descs_) {
      if (desc.name == name) return &desc;
    }
    return nullptr;
  }
  const auto found = std::ranges::lower_bound(sorted_, name, std::less<>(), name_of);
  // `lower_bound` gives the first name not less than the wanted one, which may be a different name
  // or the end, so both are checked.
  return found != sorted_.end() && *(*found)->name == name ? *found : nullptr;
}

}  // namespace rt_python
