#include "rt-python/legacy.h"

#include <nanobind/stl/string.h>

#include <memory>

#include "base/panic.h"
#include "rt-python/data_type.h"
#include "rt-python/made_once.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

// Runs with `numpy` and `DataType` as its globals. A `TensorArray` takes a legacy `Tensor` as
// it is: the tensor's own `view` takes no class.
constexpr const char* kLegacySource = R"PY(
numpy: "numpy"
DataType: "DataType"


class Tensor(numpy.ndarray):
    def copy_from(self, data):
        self[...] = data

    @property
    def dtype(self):
        return DataType(super().dtype)

    @property
    def numpy_dtype(self):
        return super().dtype.type

    def view(self):
        return numpy.asarray(self)

    def numpy(self):
        return numpy.array(self)

    def __eq__(self, other):
        return numpy.array_equal(self, other)

    def __repr__(self):
        name = f'name="{self._tensor_name}", ' if hasattr(self, "_tensor_name") else ""
        return f"{type(self).__name__}({name}shape={self.shape}, dtype={self.dtype!r})"

    def __array_finalize__(self, obj):
        if hasattr(obj, "_tensor_name"):
            self._tensor_name = obj._tensor_name


class TensorArray(list):
    @staticmethod
    def _as_tensor(x):
        return x if isinstance(x, Tensor) else x.view(Tensor)

    def is_empty(self):
        return len(self) == 0

    def __setitem__(self, i, x):
        if isinstance(i, slice):
            x = [self._as_tensor(e) for e in x]
        else:
            x = self._as_tensor(x)
        super().__setitem__(i, x)

    def append(self, x):
        super().append(self._as_tensor(x))

    def extend(self, s):
        # The elements are taken before any is added: an array extended with itself doubles.
        super().extend([self._as_tensor(e) for e in s])

    def __iadd__(self, s):
        self.extend(s)
        return self

    def insert(self, i, x):
        super().insert(i, self._as_tensor(x))

    def view(self):
        return [numpy.asarray(e) for e in self]

    def numpy(self):
        return [numpy.array(e) for e in self]


def wrap_deprecated_positional_args(f):
    def wrapper(model, *args, **kwargs):
        result = f(model, *args, **kwargs)
        if args:
            import warnings
            warnings.warn("Positional arguments except for `model` are deprecated.", FutureWarning)
        return result

    for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__text_signature__"):
        try:
            setattr(wrapper, attribute, getattr(f, attribute))
        except AttributeError:
            pass
    return wrapper
)PY";

LegacyObjects run_legacy_source() {
  nb::dict space;
  space["__builtins__"] = well_known::builtins::module();
  space["numpy"] = well_known::numpy::module();
  space["DataType"] = data_type_class();
  nb::object code = nb::steal(Py_CompileString(kLegacySource, "<velmora legacy>", Py_file_input));
  if (!code.is_valid()) throw nb::python_error();
  nb::object ran = nb::steal(PyEval_EvalCode(code.ptr(), space.ptr(), space.ptr()));
  if (!ran.is_valid()) throw nb::python_error();
  return LegacyObjects{space["Tensor"], space["TensorArray"], space["wrap_deprecated_positional_args"]};
}

// Made once (running the source may let other threads in: see MadeOnce) and never released.
MadeOnce g_legacy_made;
const LegacyObjects* g_legacy = nullptr;

}  // namespace

const LegacyObjects& legacy_objects() {
  g_legacy_made.ensure([] { g_legacy = new LegacyObjects(run_legacy_source()); });
  return *g_legacy;
}

nb::object wrap_legacy_output(nb::handle array, const std::optional<std::string>& name) {
  nb::object tensor = array.attr("view")(legacy_objects().tensor);
  if (name) nb::setattr(tensor, "_tensor_name", nb::str(name->data(), name->size()));
  return tensor;
}

nb::object legacy_tensor_array(nb::handle arrays, const std::vector<std::optional<std::string>>& names) {
  nb::list tensors;
  size_t index = 0;
  for (nb::handle array : arrays) {
    if (index == names.size()) base::panic("a legacy tensor array needs one name per array");
    tensors.append(wrap_legacy_output(array, names[index++]));
  }
  if (index != names.size()) base::panic("a legacy tensor array needs one name per array");
  return legacy_objects().tensor_array(tensors);
}

nb::object legacy_tensor_array(nb::handle arrays, const TensorDescs& descs) {
  std::vector<std::optional<std::string>> names;
  names.reserve(descs.size());
  for (const TensorDesc& desc : descs) names.push_back(desc.name);
  return legacy_tensor_array(arrays, names);
}

}  // namespace rt_python
