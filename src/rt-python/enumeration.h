// Enumeration classes of the module: one instance per value as a class attribute, no
// constructor, `repr` "Class.Value", `int()` the number, `==` and `!=` with a value of the
// same class or with an integer; any other operand gets NotImplemented.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <string>

#include "rt-python/py_support.h"

namespace rt_python {

template <class Kind>
struct EnumerationValue {
  Kind kind;
};

template <class Kind, size_t N>
nb::class_<EnumerationValue<Kind>> bind_enumeration(nb::module_ module, const char* class_name,
                                                    const std::array<const char*, N>& value_names) {
  using Value = EnumerationValue<Kind>;
  nb::class_<Value> cls(module, class_name, nb::is_final());
  cls.def("__init__", [class_name](Value*, nb::args, nb::kwargs) { raise_no_constructor(class_name); });
  cls.def("__repr__", [class_name, value_names](const Value& self) {
    return std::string(class_name) + "." + value_names[static_cast<size_t>(self.kind)];
  });
  cls.def("__int__", [](const Value& self) { return static_cast<int64_t>(self.kind); });
  cls.def("__hash__", [](const Value& self) { return static_cast<int64_t>(self.kind); });
  auto compare = [](const Value& self, nb::handle other, bool equal) -> nb::object {
    if (nb::isinstance<Value>(other)) return nb::bool_((nb::cast<const Value&>(other).kind == self.kind) == equal);
    if (PyLong_Check(other.ptr())) {
      const bool same = nb::int_(static_cast<int64_t>(self.kind)).equal(other);
      return nb::bool_(same == equal);
    }
    return nb::borrow(Py_NotImplemented);
  };
  // Any operand, None included, gets an answer or NotImplemented.
  cls.def(
      "__eq__", [compare](const Value& self, nb::handle other) { return compare(self, other, true); },
      nb::arg("other").none());
  cls.def(
      "__ne__", [compare](const Value& self, nb::handle other) { return compare(self, other, false); },
      nb::arg("other").none());
  for (size_t i = 0; i < N; ++i) nb::setattr(cls, value_names[i], nb::cast(Value{static_cast<Kind>(i)}));
  return cls;
}

}  // namespace rt_python
