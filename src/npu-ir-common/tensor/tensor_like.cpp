/*
 * Builds tensor records, binds memory to them, compares two of them and prints one. Bytes supplied
 * by a caller end up in with_buffer or set_buffer, which store the window first and run
 * check_per_tensor_quantization afterwards; the allocating methods work out a byte count and skip
 * that check. Failures travel as base::Result and VL_TRY leaves at the first one, so the order of
 * statements decides what a tensor still holds after an error. The consuming forms bind first and
 * move the record out only on success.
 */
#include "npu-ir-common/tensor/tensor_like.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/debug.h"
#include "base/float_text.h"
#include "base/overloaded.h"
#include "npu-ir-common/element/element_host_type.h"

namespace npu_ir_common {

namespace {

constexpr size_t kSourcesPerLine = 4;

// Unquantized types and types with at least one axis pass whatever their parameter count. With no
// axes, an empty parameter list breaks the rule just as two or more parameters do.
bool breaks_per_tensor_rule(const ElementType& type) {
  const QuantizationInfo* quantization = type.quantization_info();
  return quantization != nullptr && quantization->axes.empty() && quantization->quantization_parameters.size() != 1;
}

// The first element of a window, read by the element type; nothing when the window is shorter
// than one element.
std::optional<std::string> first_element_text(const ElementType& type, std::span<const uint8_t> bytes) {
  // The lambda is instantiated per host type, so the `if constexpr` branches below need to compile
  // only for the Stored types that reach them.
  return visit_element_type(type.kind(), [&]<class T>(std::type_identity<T>) -> std::optional<std::string> {
    using Stored = typename StoredHostScalar<T>::type;
    if (bytes.size() < sizeof(Stored)) return std::nullopt;
    // The bytes are copied out because the window's start carries no alignment guarantee for
    // Stored.
    std::array<uint8_t, sizeof(Stored)> raw{};
    std::memcpy(raw.data(), bytes.data(), sizeof(Stored));
    // Decided on the raw byte: a bool whose byte is neither 0 nor 1, say 2, is not a valid bool
    // value, while here it prints as true.
    if constexpr (std::is_same_v<Stored, bool>) {
      return std::string(raw[0] != 0 ? "true" : "false");
    } else {
      const auto value = std::bit_cast<Stored>(raw);
      std::string text;
      if constexpr (std::is_same_v<Stored, double> || std::is_same_v<Stored, float>) {
        base::append_float_display(text, value);
      } else if constexpr (FloatHostScalar<Stored>) {
        base::append_float_display(text, value.to_f32());
      } else {
        // Integers; a pair of 4-bit values prints low/high.
        text = fmt::format("{}", value);
      }
      return text;
    }
  });
}

void append_source(std::string& out, const TensorSource& source) {
  // TensorSource derives from std::variant, and the cast below hands std::visit that base. A new
  // alternative needs its own handler here, otherwise the visit does not compile.
  std::visit(base::Overloaded{
                 [&](const OnnxSource& onnx) { out += onnx.name; },
                 [&](const TfliteSource& tflite) {
                   fmt::format_to(std::back_inserter(out), "({}, {})", tflite.subgraph, tflite.tensor);
                 },
                 [&](const PyTorchSource& torch) {
                   fmt::format_to(std::back_inserter(out), "({}, {})", torch.node, torch.index);
                 },
             },
             static_cast<const TensorSource::variant&>(source));
}

std::string origin_text(const TensorOrigin& origin) {
  return std::visit(base::Overloaded{
                        [](const NoOrigin&) { return std::string("none"); },
                        [](const UnknownOrigin&) { return std::string("unknown"); },
                        [](const KnownOrigin& known) {
                          std::string text = "{";
                          size_t position = 0;
                          for (const TensorSource& source : known.tensor_uids) {
                            // Position 0 gets no separator, and positions 4, 8 and so on start a
                            // new line: six sources print as four, a line break, then two.
                            if (position != 0) text += position % kSourcesPerLine == 0 ? ",\n" : ", ";
                            append_source(text, source);
                            ++position;
                          }
                          return text + "}";
                        },
                    },
                    static_cast<const TensorOrigin::variant&>(origin));
}

}  // namespace

TensorLike::TensorLike(Shape tensor_shape, ElementType type)
    : shape(std::move(tensor_shape)), element_type(std::move(type)) {}

// The constructor leaves the buffer empty and the other fields at their defaults, so a field added
// to the record must also be copied here, or clones silently fall back to its default.
TensorLike TensorLike::clone_without_buffer() const {
  TensorLike copy(shape, element_type);
  copy.name = name;
  copy.source = source;
  copy.buffer_type = buffer_type;
  return copy;
}

base::Result<TensorLike, base::Report> TensorLike::with_buffer(Shape tensor_shape, ElementType type, IrBuffer data) {
  TensorLike tensor(std::move(tensor_shape), std::move(type));
  tensor.buffer = std::move(data);
  // The data is bound before the check so that the error context can print the finished tensor,
  // buffer line included.
  if (auto checked = tensor.check_per_tensor_quantization(); !checked) {
    return base::unexpected(std::move(checked).error().context(fmt::format("{}", tensor)));
  }
  return tensor;
}

base::Result<uint64_t, base::Report> TensorLike::size_in_bytes() const {
  return shape.calculation_size_in_bytes(element_type);
}

base::Result<uint64_t, base::Report> TensorLike::num_elements() const { return shape.num_elements(); }

base::Result<uint64_t, base::Report> TensorLike::allocate_buffer() {
  // Cleared before the size is known: the old block can be freed before the new one is allocated,
  // and a size error leaves the tensor without data. allocate_buffer_mut keeps its old buffer in
  // that case.
  buffer.clear();
  const uint64_t size = VL_TRY(size_in_bytes());
  buffer = IrBuffer::allocate(size);
  return size;
}

base::Result<IrBuffer*, base::Report> TensorLike::allocate_buffer_mut() {
  IrBuffer fresh = IrBuffer::allocate(VL_TRY(size_in_bytes()));
  buffer = std::move(fresh);
  // Points at this tensor's own member, so it must not be used after the tensor is destroyed.
  return &buffer;
}

base::Result<void, base::Report> TensorLike::allocate_zeroed() {
  const ElementKind kind = element_type.kind();
  if (kind == ElementKind::Float8e4m3 || kind == ElementKind::Float8e5m2 || kind == ElementKind::RawInt5 ||
      kind == ElementKind::RawInt9) {
    return base::unexpected(base::Report("not yet implemented"));
  }
  // Counts elements by axis sizes, not by layout slots, so padding gets no room here, unlike in
  // allocate_buffer.
  const uint64_t elements = VL_TRY(num_elements());
  uint64_t size = 0;
  if (is_packed_int4(kind)) {
    // Two elements a byte, rounded up: 5 elements take 5 - 2 = 3 bytes. This form cannot overflow,
    // while elements + 1 would wrap at the largest count.
    size = elements - elements / 2;
  } else if (__builtin_mul_overflow(elements, element_type.size_in_bytes(), &size)) {
    return base::unexpected(
        base::Report(fmt::format("{} elements of {} exceed the addressable bytes", elements, element_type)));
  }
  buffer = IrBuffer::allocate(size);
  return {};
}

base::Result<TensorLike, base::Report> TensorLike::empty_like() && {
  VL_TRY(allocate_buffer());
  // `*this` is an lvalue even in an rvalue-qualified method; without the move the record would be
  // copied.
  return std::move(*this);
}

// The check looks at the element type alone, so its outcome does not depend on the bytes bound,
// and an empty buffer is checked as well.
base::Result<void, base::Report> TensorLike::set_buffer(IrBuffer data) {
  buffer = std::move(data);
  return check_per_tensor_quantization();
}

base::Result<void, base::Report> TensorLike::set_buffer_from_bytes(std::vector<uint8_t> bytes) {
  buffer.clear();
  return set_buffer(IrBuffer::from_vec(std::move(bytes)));
}

base::Result<TensorLike, base::Report> TensorLike::into_with_buffer(IrBuffer data) && {
  VL_TRY(set_buffer(std::move(data)));
  return std::move(*this);
}

base::Result<TensorLike, base::Report> TensorLike::into_with_bytes(std::vector<uint8_t> bytes) && {
  VL_TRY(set_buffer_from_bytes(std::move(bytes)));
  return std::move(*this);
}

IrBuffer TensorLike::into_buffer() && { return std::move(buffer); }

void TensorLike::set_element_type(ElementType type) { element_type = std::move(type); }

base::Result<void, base::Report> TensorLike::check_per_tensor_quantization() const {
  if (!breaks_per_tensor_rule(element_type)) return {};
  return base::unexpected(
      base::Report(fmt::format("per-tensor quantization({}) should have a single parameter", element_type)));
}

base::Result<bool, base::Report> TensorLike::same_type_and_layout(const TensorLike& other) const {
  // Differing types answer false before a shape is converted, so a failing conversion surfaces as
  // an error only between tensors of equal type.
  if (!(element_type == other.element_type)) return false;
  // This tensor's layout first: operands of one comparison are evaluated in no fixed order.
  const auto own = VL_TRY(shape.to_shape_with_stride());
  return own == VL_TRY(other.shape.to_shape_with_stride());
}

fmt::appender format_display(fmt::appender out, const TensorLike& tensor) {
  std::string text = fmt::format("{}\n{}\n", tensor.element_type, tensor.shape);
  if (tensor.buffer.is_empty()) {
    text += "no buffer\n";
  } else {
    const base::Result<uint64_t, base::Report> volume = tensor.shape.volume();
    std::optional<std::string> value;
    // A failed volume is not reported from here: it falls back to the byte-length line, as does a
    // single element whose buffer is too short to read.
    if (volume && *volume == 1) value = first_element_text(tensor.element_type, tensor.buffer.as_slice());
    if (value) {
      text += fmt::format("buffer value {}\n", *value);
    } else {
      text += fmt::format("buffer {}B\n", tensor.buffer.len());
    }
  }
  std::string_view name = tensor.name;
  const size_t first_end = name.find('/');
  text += fmt::format("name: {}\n", name.substr(0, first_end));
  // For `a/b/c`, first_end is 1 and the lines are `name: a`, `  /b`, `  /c`. The last piece has no
  // slash after it, so end is npos, which takes the rest of the name and then stops the loop. A
  // name without a slash never enters it.
  for (size_t start = first_end; start != std::string_view::npos;) {
    const size_t end = name.find('/', start + 1);
    text += fmt::format("  /{}\n", name.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    start = end;
  }
  text += fmt::format("source: {}\n", origin_text(tensor.source));
  return fmt::format_to(out, "{}", text);
}

}  // namespace npu_ir_common
