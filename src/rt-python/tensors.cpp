#include "rt-python/tensors.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "base/arith.h"
#include "base/debug.h"
#include "base/nd_copy.h"
#include "base/nd_shape.h"
#include "base/os_random.h"
#include "base/panic.h"
#include "base/xoshiro256.h"
#include "rt-python/buffer_owner.h"
#include "rt-python/host_layout.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/numpy_api.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"
#include "vod-izodo/block_copy.h"

namespace rt_python {

namespace {

constexpr int kFullReadOnly = PyBUF_FULL_RO;
constexpr uint64_t kHugePageAdviceBytes = uint64_t{4} << 20;

const NumpyForm& numpy_form(DataType type) {
  const std::optional<NumpyForm>& form = data_type_info(type).numpy;
  if (!form) raise_bad_array_type(type);
  return *form;
}

// The host type of a data type with a numpy form, handed to `visit` as a null pointer of it.
template <class Visit>
decltype(auto) visit_host_type(DataType type, Visit&& visit) {
  switch (type) {
    case DataType::FLOAT32: return visit(static_cast<float*>(nullptr));
    case DataType::FLOAT64: return visit(static_cast<double*>(nullptr));
    case DataType::INT8: return visit(static_cast<int8_t*>(nullptr));
    case DataType::INT16: return visit(static_cast<int16_t*>(nullptr));
    case DataType::INT32: return visit(static_cast<int32_t*>(nullptr));
    case DataType::INT64: return visit(static_cast<int64_t*>(nullptr));
    case DataType::UINT8: return visit(static_cast<uint8_t*>(nullptr));
    default: raise_bad_array_type(type);
  }
}

// The buffer formats of the struct module that hold one element of a numpy form.
struct FormatChar {
  char format;
  char kind;
  uint8_t size;
};
constexpr std::array<FormatChar, 8> kFormats = {{{'f', 'f', 4},
                                                 {'d', 'f', 8},
                                                 {'b', 'i', 1},
                                                 {'h', 'i', 2},
                                                 {'i', 'i', 4},
                                                 {'l', 'i', 8},
                                                 {'q', 'i', 8},
                                                 {'B', 'u', 1}}};

bool format_fits(const char* format, const NumpyForm& form) {
  if (format == nullptr) return form.kind == 'u' && form.size == 1;
  std::string_view text(format);
  if (!text.empty() && (text.front() == '@' || text.front() == '=' || text.front() == '<')) text.remove_prefix(1);
  if (text.size() != 1) return false;
  for (const FormatChar& known : kFormats) {
    if (known.format == text[0]) return known.kind == form.kind && known.size == form.size;
  }
  return false;
}

[[noreturn]] void raise_buffer_error(const std::string& message) { raise(PyExc_BufferError, message); }

std::string type_text(nb::handle value) {
  return nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())))).c_str();
}

}  // namespace

// ---- input producers ------------------------------------------------------------------

struct InputProducer::ArrayView {
  // Its lengths and strides are read only while the copy is planned, under the interpreter
  // lock: a view not exported borrows the array's own, which `shape` set later replaces.
  Py_buffer view{};
  bool exported = false;  // numpy's buffer protocol made the view (else plain_array_view)
  // How the view's elements go into the buffer, worked out when the view is taken.
  uint64_t size = 0;
  uint64_t element_size = 0;
  uint64_t origin = 0;      // the first element's place in the buffer, in elements
  bool zero_fill = false;   // the layout leaves bytes of the buffer unwritten
  bool contiguous = false;  // the view's bytes go in as one block at `origin`
  base::NdLayout target;
  base::NdLayout source;

  ArrayView() = default;
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  // Without the interpreter (it is shutting down) the view is left alone. A thread that holds
  // the interpreter lock already (a blocking call's, which drops its producers there) lets the
  // view go at once, without passing the gate or asking for the lock again.
  ~ArrayView() {
    if (view.obj == nullptr) return;
    if (holds_interpreter_lock()) {
      let_go();
      return;
    }
    const WorkerLock lock;
    if (!lock.held()) return;
    let_go();
  }

  void let_go() {
    if (exported) {
      PyBuffer_Release(&view);
    } else {
      Py_DECREF(view.obj);
    }
  }
};

InputProducer::InputProducer(std::shared_ptr<ArrayView> view) : view_(std::move(view)) {}
InputProducer::InputProducer(rt_common::RtBuffer ready) : ready_(std::move(ready)) {}
InputProducer::InputProducer(InputProducer&&) noexcept = default;
InputProducer& InputProducer::operator=(InputProducer&&) noexcept = default;
InputProducer::~InputProducer() = default;

namespace {

// The view lies in memory as the description lays out the buffer, axis by axis.
bool same_order(const Py_buffer& view, const TensorDesc& desc, uint64_t element_size) {
  for (size_t i = 0; i < desc.shape.size(); ++i) {
    if (desc.shape[i] > 1 && view.strides[i] != desc.strides[i] * static_cast<int64_t>(element_size)) return false;
  }
  return true;
}

// Where and how the view's elements go into a buffer laid out as `desc` describes.
void plan_copy(InputProducer::ArrayView& held, const TensorDesc& desc, uint64_t element_size) {
  held.size = desc.size;
  held.element_size = element_size;
  if (desc.size % element_size != 0) base::panic("slice was not aligned properly");
  auto placed = desc.placed_in(desc.size, element_size);
  if (!placed) base::panic(placed.error());
  held.origin = placed->origin;
  // Bytes the layout does not reach (gaps, a tail) read as zeros, not as whatever the
  // allocation held.
  held.zero_fill = !placed->dense || desc.length() * element_size != desc.size;
  held.contiguous = placed->dense && same_order(held.view, desc, element_size);
  if (held.contiguous) return;
  held.target = base::NdLayout{{desc.shape.begin(), desc.shape.end()},
                               {desc.strides.begin(), desc.strides.end()},
                               static_cast<ptrdiff_t>(placed->origin)};
  for (size_t i = 0; i < desc.shape.size(); ++i) {
    held.source.shape.push_back(desc.shape[i]);
    held.source.strides.push_back(held.view.strides[i] / static_cast<ptrdiff_t>(element_size));
  }
}

}  // namespace

rt_common::RtBuffer InputProducer::lend() && {
  if (!view_) return std::move(ready_);
  const ArrayView& held = *view_;
  if (!held.contiguous || held.zero_fill || held.origin != 0 || static_cast<uint64_t>(held.view.len) != held.size ||
      held.size == 0) {
    return std::move(*this).produce();
  }
  auto* const bytes = static_cast<uint8_t*>(held.view.buf);
  return rt_common::RtBuffer::holding({bytes, held.size}, view_);
}

rt_common::RtBuffer InputProducer::produce() && {
  if (!view_) return std::move(ready_);
  const ArrayView& held = *view_;
  rt_common::RtBuffer buffer = rt_common::RtBuffer::alloc_aligned(held.size);
  // Large buffers are fresh pages each time: huge pages take far fewer faults to fill (as
  // numpy asks for its large arrays). Only advice: a refusal changes nothing.
  if (held.size >= kHugePageAdviceBytes) (void)::madvise(buffer.data(), buffer.size(), MADV_HUGEPAGE);
  if (held.zero_fill) std::memset(buffer.data(), 0, buffer.size());
  if (held.contiguous) {
    uint8_t* const target = buffer.data() + held.origin * held.element_size;
    const auto* const source = static_cast<const uint8_t*>(held.view.buf);
    const auto bytes = static_cast<uint64_t>(held.view.len);
    vod_izodo::copy_bytes(target, source, bytes);
    return buffer;
  }
  base::copy_layout_elements(reinterpret_cast<std::byte*>(buffer.data()), held.target,
                             static_cast<const std::byte*>(held.view.buf), held.source, held.element_size);
  return buffer;
}

namespace {

// Tests a numpy array of the input's dtype against the description and holds a view of it.
// The array's own axes are tested before the view is taken: numpy's view may show other
// strides for axes of length 1.
InputProducer make_array_producer(nb::handle array, const TensorDesc& desc) {
  const NumpyForm& form = numpy_form(desc.dtype);
  const ArrayAxes own = array_axes(array);
  const size_t axes = own.shape.size();
  if (axes != desc.shape.size()) {
    raise(PyExc_ValueError, fmt::format("bad number of dimensions: expected {}, got {}", desc.shape.size(), axes));
  }
  if (!std::equal(desc.shape.begin(), desc.shape.end(), own.shape.begin(),
                  [](uint64_t expected, Py_ssize_t length) { return static_cast<Py_ssize_t>(expected) == length; })) {
    raise(PyExc_ValueError, fmt::format("mismatching dimension: expected {}) got {}", shape_tuple_text(desc.shape),
                                        shape_tuple_text(std::vector<uint64_t>(own.shape.begin(), own.shape.end()))));
  }
  if (std::ranges::any_of(own.strides, [](Py_ssize_t stride) { return stride < 0; })) {
    raise(PyExc_ValueError, "negative strides are not yet supported");
  }
  if (form.size > 1 && std::ranges::any_of(own.strides, [&](Py_ssize_t stride) { return stride % form.size != 0; })) {
    raise(PyExc_ValueError, "non-aligned strides are not yet supported");
  }
  // One allocation for the view and the count of the buffers lent from it.
  auto held = std::make_shared<InputProducer::ArrayView>();
  const Py_buffer& view = held->view;
  // A plain array of the native dtype needs none of the buffer protocol's checks but the
  // alignment: its lengths, strides and element are the ones tested above. The protocol's
  // format text costs about as much as the rest of the input's reading.
  if (!plain_array_view(array, well_known::numpy::native_dtype(form.type_char), held->view)) {
    if (PyObject_GetBuffer(array.ptr(), &held->view, kFullReadOnly) != 0) throw nb::python_error();
    held->exported = true;
    // A view of no axes needs no lengths or strides.
    if (view.shape == nullptr && axes > 0) raise_buffer_error("shape is null");
    if (view.strides == nullptr && axes > 0) raise_buffer_error("strides is null");
    if (view.itemsize != form.size || !format_fits(view.format, form)) {
      raise_buffer_error(fmt::format("buffer contents are not compatible with {}", form.short_name));
    }
  }
  if (form.size > 1 && reinterpret_cast<uintptr_t>(view.buf) % form.size != 0) {
    raise_buffer_error(fmt::format("buffer contents are insufficiently aligned for {}", form.short_name));
  }
  if (view.suboffsets != nullptr) base::panic("numpy ndarray should have no suboffsets");
  plan_copy(*held, desc, form.size);
  return InputProducer(std::move(held));
}

// The value of a scalar for an input without axes, in one element's bytes; nothing when the
// value does not read as one (the error is dropped).
std::optional<rt_common::RtBuffer> read_scalar(nb::handle value, DataType type) {
  return visit_host_type(type, [&]<class T>(T*) -> std::optional<rt_common::RtBuffer> {
    T element{};
    if constexpr (std::is_floating_point_v<T>) {
      const double read = PyFloat_AsDouble(value.ptr());
      if (read == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      element = static_cast<T>(read);
    } else {
      PyObject* index = PyNumber_Index(value.ptr());
      if (index == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      const long read = PyLong_AsLong(index);
      Py_DECREF(index);
      if (read == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      if (read < std::numeric_limits<T>::min() || read > std::numeric_limits<T>::max()) return std::nullopt;
      element = static_cast<T>(read);
    }
    rt_common::RtBuffer buffer = rt_common::RtBuffer::alloc_aligned(sizeof(T));
    std::memcpy(buffer.data(), &element, sizeof(T));
    return buffer;
  });
}

// The dtype's text for an object numpy made, or nothing for another object. An error of the
// instance test counts as another object; one reading the dtype is raised.
std::optional<std::string> numpy_dtype_text(nb::handle value) {
  const int numpy_object = PyObject_IsInstance(value.ptr(), well_known::numpy::array_types().ptr());
  if (numpy_object < 0) PyErr_Clear();
  if (numpy_object != 1) return std::nullopt;
  return std::string(nb::str(nb::getattr(value, "dtype")).c_str());
}

// An object numpy can turn into an array of the input's dtype, as that array.
std::optional<nb::object> as_numpy_array(nb::handle value, const TensorDesc& desc) {
  PyObject* method = PyObject_GetAttrString(value.ptr(), "__array__");
  if (method == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_DECREF(method);
  nb::object asarray = well_known::numpy::asarray();
  PyObject* converted = PyObject_CallOneArg(asarray.ptr(), value.ptr());
  if (converted == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object array = nb::steal(converted);
  if (!is_numpy_array(array) || !dtype_matches(nb::getattr(array, "dtype"), desc.dtype)) {
    return std::nullopt;
  }
  return array;
}

}  // namespace

InputProducer read_pytensor(nb::handle value, const TensorDesc& desc) {
  (void)numpy_form(desc.dtype);
  // numpy's own fields are read from it: the type decides, not an instance test that a value
  // may answer for itself.
  if (is_numpy_array(value) && dtype_matches(array_dtype(value), desc.dtype)) {
    return make_array_producer(value, desc);
  }
  if (desc.shape.empty() && desc.strides.empty()) {
    if (std::optional<rt_common::RtBuffer> scalar = read_scalar(value, desc.dtype))
      return InputProducer(std::move(*scalar));
  }
  std::string tail;
  if (const std::optional<std::string> dtype = numpy_dtype_text(value)) {
    tail = " of " + *dtype;
  } else if (const std::optional<nb::object> array = as_numpy_array(value, desc)) {
    return make_array_producer(*array, desc);
  }
  raise(PyExc_TypeError,
        fmt::format("expected {} or its array, got {}{}", data_type_name(desc.dtype), type_text(value), tail));
}

namespace {

// One producer per value, in order; `whole` is the error of `inputs` read as one input.
InputProducers read_all(std::span<const nb::object> values, const TensorDescs& descs, nb::handle inputs,
                        std::optional<nb::python_error>& whole) {
  InputProducers producers;
  producers.reserve(descs.size());
  try {
    for (size_t i = 0; i < descs.size(); ++i) producers.push_back(read_pytensor(values[i], descs[i]));
  } catch (nb::python_error&) {
    // A bare array stands for itself first: its own error explains more than a row's.
    if (whole) {
      const int array = PyObject_IsInstance(inputs.ptr(), well_known::numpy::ndarray().ptr());
      if (array == 1) throw std::move(*whole);
      if (array < 0) PyErr_Clear();
    }
    throw;
  }
  return producers;
}

}  // namespace

InputProducers from_pytensors(nb::handle inputs, const TensorDescs& descs) {
  const size_t expected = descs.size();
  std::optional<nb::python_error> whole;
  // A list or a tuple never reads as one input, and its error would never be raised: only the
  // values it holds are tried.
  const bool sequence = PyList_CheckExact(inputs.ptr()) || PyTuple_CheckExact(inputs.ptr());
  if (expected == 1 && !sequence) {
    try {
      InputProducers one;
      one.push_back(read_pytensor(inputs, descs[0]));
      return one;
    } catch (nb::python_error& error) {
      whole.emplace(std::move(error));
    }
  }
  boost::container::small_vector<nb::object, 4> values;
  if (sequence) {
    // The items of a list or a tuple as its iterator would give them, without one; each held
    // while the values are read, since reading one may run code that changes the list.
    const Py_ssize_t length = PySequence_Fast_GET_SIZE(inputs.ptr());
    if (static_cast<size_t>(length) != expected) {
      raise(PyExc_ValueError, fmt::format("{} input tensor(s) are given, expected {}", length, expected));
    }
    PyObject** const items = PySequence_Fast_ITEMS(inputs.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) values.push_back(nb::borrow(items[i]));
    return read_all(values, descs, inputs, whole);
  }
  PyObject* iterator = PyObject_GetIter(inputs.ptr());
  if (iterator == nullptr) {
    if (whole) {
      PyErr_Clear();
      throw std::move(*whole);
    }
    throw nb::python_error();
  }
  nb::object items = nb::steal(iterator);
  while (PyObject* item = PyIter_Next(items.ptr())) {
    nb::object held = nb::steal(item);
    if (values.size() == expected) {
      const Py_ssize_t length = PyObject_Length(inputs.ptr());
      if (length < 0) {
        PyErr_Clear();
        raise(PyExc_ValueError, fmt::format("more than {} input tensor(s) are given", expected));
      }
      raise(PyExc_ValueError, fmt::format("{} input tensor(s) are given, expected {}", length, expected));
    }
    values.push_back(std::move(held));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  if (values.size() < expected) {
    raise(PyExc_ValueError, fmt::format("{} input tensor(s) are given, expected {}", values.size(), expected));
  }
  return read_all(values, descs, inputs, whole);
}

std::string tensor_name(nb::handle name) {
  if (!nb::isinstance<nb::str>(name)) {
    raise(PyExc_TypeError, fmt::format("tensor names must be str, got {}", nb::type_name(name.type()).c_str()));
  }
  return utf8_text(name);
}

NamedProducers from_named_pytensors(nb::dict inputs, const TensorDescs& descs) {
  NamedProducers named;
  const Py_ssize_t size = PyDict_GET_SIZE(inputs.ptr());
  Py_ssize_t position = 0;
  Py_ssize_t remaining = size;
  PyObject* next_key = nullptr;
  PyObject* next_value = nullptr;
  const DescsByName by_name(descs);
  // A value's `__array__` may run any Python code, which may change the dict: each item is
  // held while it is read, and a changed dict stops the walk.
  for (;;) {
    if (PyDict_GET_SIZE(inputs.ptr()) != size) base::panic("dictionary changed size during iteration");
    if (PyDict_Next(inputs.ptr(), &position, &next_key, &next_value) == 0) break;
    if (remaining-- == 0) base::panic("dictionary keys changed during iteration");
    const nb::object key = nb::borrow(next_key);
    const nb::object value = nb::borrow(next_value);
    std::string name = tensor_name(key);
    const TensorDesc* found = by_name.find(name);
    if (found == nullptr) {
      raise(PyExc_ValueError, fmt::format("tensor name not found: {} is not part of this model", name));
    }
    InputProducer producer = read_pytensor(value, *found);
    named.emplace_back(std::move(name), std::move(producer));
  }
  return named;
}

namespace {

using MakeBuffer = rt_common::RtBuffer (InputProducer::*)() &&;

std::vector<rt_common::RtBuffer> buffers_of(InputProducers& producers, MakeBuffer make) {
  std::vector<rt_common::RtBuffer> buffers;
  buffers.reserve(producers.size());
  for (InputProducer& producer : producers) buffers.push_back((std::move(producer).*make)());
  return buffers;
}

}  // namespace

std::vector<rt_common::RtBuffer> produce_all(InputProducers& producers) {
  return buffers_of(producers, &InputProducer::produce);
}

std::vector<rt_common::RtBuffer> lend_all(InputProducers& producers) {
  return buffers_of(producers, &InputProducer::lend);
}

// ---- outputs ----------------------------------------------------------------------------

namespace {

template <class Owned>
nb::capsule owning_capsule(Owned* owned) {
  return nb::capsule(owned, [](void* held) noexcept { delete static_cast<Owned*>(held); });
}

// Memory for arrays of no element: numpy wants an address even then.
alignas(8) uint8_t g_no_elements[8];

nb::object make_output_array(rt_common::RtBuffer buffer, const TensorDesc& desc) {
  return visit_host_type(desc.dtype, [&]<class T>(T*) {
    constexpr size_t E = sizeof(T);
    if (buffer.size() % E != 0 || reinterpret_cast<uintptr_t>(buffer.data()) % E != 0) {
      base::panic("slice was not aligned properly");
    }
    // A static buffer views memory it does not own: the array gets a copy of its own.
    if (buffer.kind() == rt_common::RtBufferKind::Static && !buffer.empty()) {
      buffer = rt_common::RtBuffer::copy_from_slice(buffer.bytes());
    }
    auto placed = desc.placed_in(buffer.size(), E);
    if (!placed) base::panic(placed.error());
    uint8_t* data = buffer.empty() ? g_no_elements : buffer.data() + placed->origin * E;
    return numpy_array_over(numpy_form(desc.dtype).type_number, data, desc.shape, desc.strides.data(),
                            buffer_owner(std::move(buffer)));
  });
}

// A new generator from 32 bytes of the operating system's random source, drawn again in the
// unlikely case they are all zero (that state would only ever give zeros).
base::Xoshiro256pp seeded_generator() {
  std::array<uint64_t, 4> seed{};
  do {
    auto filled = base::fill_os_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(seed.data()), sizeof(seed)));
    if (!filled) base::panic(fmt::format("the operating system's random source failed: {}", filled.error()));
  } while ((seed[0] | seed[1] | seed[2] | seed[3]) == 0);
  return base::Xoshiro256pp(seed);
}

template <class T>
T random_element(uint64_t x) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(x >> 40) * 0x1.0p-24f;
  } else if constexpr (std::is_same_v<T, double>) {
    return static_cast<double>(x >> 11) * 0x1.0p-53;
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>(x);
  } else {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(x >> 32));
  }
}

uint64_t checked_length(const TensorDesc& desc) {
  uint64_t count = 1;
  for (const uint64_t length : desc.shape) {
    const std::optional<uint64_t> product = base::checked_mul(count, length);
    if (!product || *product > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      base::panic(fmt::format("the element count of {} does not fit in 64 bits", shape_tuple_text(desc.shape)));
    }
    count = *product;
  }
  return count;
}

// A byte count in the largest binary unit it reaches, with one decimal where it is not whole:
// "4 TiB", "1.5 GiB", "100 B".
std::string binary_size_text(uint64_t bytes) {
  constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && bytes >> (10 * (unit + 1)) != 0) ++unit;
  const uint64_t whole = bytes >> (10 * unit);
  const uint64_t rest = bytes - (whole << (10 * unit));
  const uint64_t tenths =
      unit == 0 ? 0 : static_cast<uint64_t>((static_cast<unsigned __int128>(rest) * 10) >> (10 * unit));
  if (tenths == 0) return fmt::format("{} {}", whole, kUnits[unit]);
  return fmt::format("{}.{} {}", whole, tenths, kUnits[unit]);
}

// The MemoryError of an array that could not be allocated, naming what was asked for.
[[noreturn]] void raise_tensor_memory_error(const TensorDesc& desc, uint64_t count, uint64_t element_bytes) {
  const std::optional<uint64_t> bytes = base::checked_mul(count, element_bytes);
  const std::string dtype = nb::str(well_known::numpy::native_dtype(numpy_form(desc.dtype).type_char)).c_str();
  std::string shape;
  for (const uint64_t length : desc.shape) shape += fmt::format("{}{}", shape.empty() ? "" : ", ", length);
  raise(PyExc_MemoryError, fmt::format("cannot allocate {} for a tensor of shape [{}] {}",
                                       bytes ? binary_size_text(*bytes) : "more than 16 EiB", shape, dtype));
}

}  // namespace

nb::list arrays_from_buffers(std::vector<rt_common::RtBuffer> buffers, const TensorDescs& descs) {
  if (buffers.size() != descs.size()) {
    base::panic(fmt::format("{} output buffers for {} outputs", buffers.size(), descs.size()));
  }
  for (const TensorDesc& desc : descs) (void)numpy_form(desc.dtype);
  // Of its final length at once; a slot not yet filled holds nothing, which a list let go
  // midway skips.
  PyObject* const made = PyList_New(static_cast<Py_ssize_t>(descs.size()));
  if (made == nullptr) throw nb::python_error();
  nb::list arrays = nb::steal<nb::list>(made);
  for (size_t i = 0; i < descs.size(); ++i) {
    PyList_SET_ITEM(made, static_cast<Py_ssize_t>(i),
                    make_output_array(std::move(buffers[i]), descs[i]).release().ptr());
  }
  return arrays;
}

nb::object allocate_input_array(const TensorDesc& desc) {
  const NumpyForm& form = numpy_form(desc.dtype);
  nb::list lengths;
  for (const uint64_t length : desc.shape) lengths.append(length);
  return well_known::numpy::zeros()(nb::tuple(lengths), well_known::numpy::native_dtype(form.type_char));
}

nb::list allocate_inputs(const TensorDescs& descs) {
  nb::list arrays;
  for (const TensorDesc& desc : descs) arrays.append(allocate_input_array(desc));
  return arrays;
}

nb::object zero_array(const TensorDesc& desc) {
  const NumpyForm& form = numpy_form(desc.dtype);
  const uint64_t count = checked_length(desc);
  try {
    return allocate_input_array(desc);
  } catch (const nb::python_error& error) {
    if (!error.matches(PyExc_MemoryError)) throw;
    raise_tensor_memory_error(desc, count, form.size);
  }
}

nb::object random_array(const TensorDesc& desc) {
  return visit_host_type(desc.dtype, [&]<class T>(T*) {
    const uint64_t count = checked_length(desc);
    std::vector<T>* elements = nullptr;
    try {
      elements = new std::vector<T>(count);
    } catch (const std::bad_alloc&) {
      raise_tensor_memory_error(desc, count, sizeof(T));
    } catch (const std::length_error&) {
      raise_tensor_memory_error(desc, count, sizeof(T));
    }
    nb::capsule owner = owning_capsule(elements);
    base::Xoshiro256pp generator = seeded_generator();
    for (T& element : *elements) element = random_element<T>(generator.next());
    void* data = elements->empty() ? static_cast<void*>(g_no_elements) : static_cast<void*>(elements->data());
    return numpy_array_over(numpy_form(desc.dtype).type_number, data, desc.shape, nullptr, owner);
  });
}

}  // namespace rt_python
