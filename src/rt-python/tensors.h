// Tensors between Python and the runtime. Inputs: numpy arrays (and what numpy can turn into
// one, and scalars for inputs without axes) are checked against the model's descriptions under
// the interpreter lock, without copying; each becomes an input producer that copies the array
// once, later and without the lock, into a host buffer laid out as the model describes, or,
// for a call that ends before its caller goes on, lends the array's own memory where it is
// laid out so already.
// Outputs: each host buffer becomes a numpy array that owns it, without a copy.
#pragma once

#include <nanobind/nanobind.h>

#include <boost/container/small_vector.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt-common/rt_buffer.h"
#include "rt-python/tensor_desc.h"

namespace rt_python {

namespace nb = nanobind;

// A one-shot source of one input's host buffer: an array view copied on `produce`, or a
// buffer made already (a scalar). Produced or dropped on any thread, with or without the
// interpreter lock; the view is held until the producer (and a buffer lent from it) is dropped
// and released under the lock, so that a producer dropped where the caller holds the lock
// costs no second taking.
class InputProducer {
 public:
  struct ArrayView;

  explicit InputProducer(std::shared_ptr<ArrayView> view);
  explicit InputProducer(rt_common::RtBuffer ready);
  InputProducer(InputProducer&&) noexcept;
  InputProducer& operator=(InputProducer&&) noexcept;
  ~InputProducer();

  // The input's host buffer of the description's byte size.
  rt_common::RtBuffer produce() &&;
  // The same, over the array's own memory where it lies as the buffer would (densely, in the
  // buffer's order, filling it): the buffer holds the view, and the array must not change
  // while the buffer lives. A copy otherwise, as `produce` makes.
  rt_common::RtBuffer lend() &&;

 private:
  std::shared_ptr<ArrayView> view_;
  rt_common::RtBuffer ready_;
};

// A call's few inputs live in the list itself.
using InputProducers = boost::container::small_vector<InputProducer, 4>;
using NamedProducers = std::vector<std::pair<std::string, InputProducer>>;

// One producer per description, in order, from one value (a model with one input), or from
// an iterable of as many values as descriptions.
InputProducers from_pytensors(nb::handle inputs, const TensorDescs& descs);
// One producer per item of the dict, in its order, each for the input its key names.
NamedProducers from_named_pytensors(nb::dict inputs, const TensorDescs& descs);
InputProducer read_pytensor(nb::handle value, const TensorDesc& desc);
// A tensor's name given by Python code: TypeError for an object other than a `str`.
std::string tensor_name(nb::handle name);

// The buffers of all producers, in order; the producers keep their views until dropped.
std::vector<rt_common::RtBuffer> produce_all(InputProducers& producers);
// The same by `lend`, for a call whose caller waits for its end before Python runs again.
std::vector<rt_common::RtBuffer> lend_all(InputProducers& producers);

// A list of numpy arrays of the descriptions' shapes, strides and element types, each owning
// its buffer. TypeError "bad array type: got {NAME}" for an element type without an array
// form; every buffer is released then.
nb::list arrays_from_buffers(std::vector<rt_common::RtBuffer> buffers, const TensorDescs& descs);

// A new zero-filled C-order numpy array of the description's shape and element type.
nb::object allocate_input_array(const TensorDesc& desc);
nb::list allocate_inputs(const TensorDescs& descs);
// The same array for Python code asking for one: an element count past the signed 64-bit
// range is a broken invariant, as for random arrays.
nb::object zero_array(const TensorDesc& desc);
// A new C-order numpy array of the description's shape and element type, of uniform random
// values: floats in [0, 1), integers over their whole range.
nb::object random_array(const TensorDesc& desc);

}  // namespace rt_python
