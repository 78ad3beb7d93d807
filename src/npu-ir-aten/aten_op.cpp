#include "npu-ir-aten/aten_op.h"

#include <boost/mp11/list.hpp>

#include "base/debug.h"
#include "base/out_of_line_define.h"
#include "npu-ir-aten/internal/operator_text.h"

// The reader is defined in aten_op_read.cpp, apart from the rest: reading every kind costs the
// most to compile. The printed form and the tensor operands walk the fields of every kind's
// payload as folds over calls compiled once per field type, not per field.
namespace npu_ir_aten {

namespace {

template <class Field>
bool write_field_line(base::DebugWriter& writer, const char* name, const Field& field) {
  return writer.write("\n - ") && writer.write(name) && writer.write(": ") && base::render_debug(writer, field);
}

// The name, then "\n - field: value" for each field in declaration order.
template <class Payload, class... Fields>
bool write_field_lines(base::DebugWriter& writer, const Payload& payload, boost::mp11::mp_list<Fields...>) {
  return writer.write(base::reflect::record_name<Payload>()) &&
         (write_field_line(writer, Fields::name, payload.*Fields::pointer) && ...);
}

using npu_ir_common::TensorIndex;
using TensorRefs = std::vector<std::reference_wrapper<const TensorIndex>>;

void add_tensors(TensorRefs& refs, const std::vector<TensorIndex>& tensors) {
  refs.insert(refs.end(), tensors.begin(), tensors.end());
}

void add_tensors(TensorRefs& refs, const std::optional<TensorIndex>& tensor) {
  if (tensor) refs.push_back(*tensor);
}

void add_tensors(TensorRefs& refs, const std::optional<std::vector<std::optional<TensorIndex>>>& tensors) {
  if (!tensors) return;
  for (const std::optional<TensorIndex>& tensor : *tensors) add_tensors(refs, tensor);
}

// Each kind of tensor field in its turn: lists, then optional tensors, then optional lists.
template <class Kind, class Field>
void add_tensors_of(TensorRefs& refs, const Field& field) {
  if constexpr (std::same_as<Kind, Field>) add_tensors(refs, field);
}

template <class Payload, class... Fields>
void add_tensor_operands(TensorRefs& refs, const Payload& payload, boost::mp11::mp_list<Fields...>) {
  (add_tensors_of<std::vector<TensorIndex>>(refs, payload.*Fields::pointer), ...);
  (add_tensors_of<std::optional<TensorIndex>>(refs, payload.*Fields::pointer), ...);
  (add_tensors_of<std::optional<std::vector<std::optional<TensorIndex>>>>(refs, payload.*Fields::pointer), ...);
}

}  // namespace

namespace aten {
NPU_IR_ATEN_OPS(NPU_IR_ATEN_PAYLOAD_EQUALITY)
}  // namespace aten

bool operator==(const AtenOp& a, const AtenOp& b) { return base::out_of_line_detail::equal_by_rules(a, b); }

bool debug_fmt(base::DebugWriter& writer, const AtenOp& op) { return base::render_by_rules(writer, op); }

fmt::appender format_display(fmt::appender out, const AtenOp& op) {
  return internal::write_text(out, [&](base::DebugWriter& writer) {
    return op.visit([&]<class Payload>(const Payload& payload) {
      return write_field_lines(writer, payload, base::reflect::Fields<Payload>{});
    });
  });
}

TensorRefs AtenOp::tensor_list_operands() const {
  TensorRefs refs;
  visit([&]<class Payload>(const Payload& payload) {
    add_tensor_operands(refs, payload, base::reflect::Fields<Payload>{});
  });
  return refs;
}

}  // namespace npu_ir_aten
