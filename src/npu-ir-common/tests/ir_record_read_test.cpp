// Readers of the element-type, quantization, sparsity, tensor-source, padding and zero-point
// records of the serialised IR, with the exact error trees of their failures.
#include <gtest/gtest.h>

#include <ostream>
#include <string_view>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/zero_point_operand.h"
#include "npu-ir-common/option/padding_records.h"
#include "npu-ir-common/option/sparsity.h"
#include "npu-ir-common/tensor/tensor_source.h"

namespace base::json {
// GoogleTest looks this function up through the namespace of the argument's type, so it stands in
// base::json and not in the unnamed namespace below. A failed comparison then shows the error tree
// as to_string renders it.
void PrintTo(const ReadError& error, std::ostream* out) { *out << to_string(error); }
}  // namespace base::json

namespace npu_ir_common {
namespace {

using base::json::ReadError;
using base::json::read_error::FieldError;
using base::json::read_error::FieldErrors;
using base::json::read_error::MissingMember;
using base::json::read_error::MissingVariantContent;
using base::json::read_error::NoConversion;
using base::json::read_error::OutOfRange;
using base::json::read_error::UnknownVariant;

// Runs in two stages that fail differently. Text that does not parse is a mistake in the test, so
// it is recorded as a test failure on the spot, while a refused record comes back as the result
// for the caller to compare.
template <class T>
base::Result<T, ReadError> read_text(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) {
    ADD_FAILURE() << "unparsed: " << text;
    // ADD_FAILURE does not leave the function, so some error has to be returned here.
    return base::unexpected(ReadError::message("unparsed"));
  }
  // The parsed document is local to this call, so T has to own whatever it keeps from the tree.
  return base::json::read<T>(document->root());
}

// The mirror image of read_text: here a successful read is the test failure. The placeholder
// message it then returns differs from the expected trees below, so the caller's comparison fails
// as well.
template <class T>
ReadError read_error(std::string_view text) {
  auto result = read_text<T>(text);
  if (result) {
    ADD_FAILURE() << "read without error: " << text;
    return ReadError::message("no error");
  }
  return result.error();
}

// Returns a ReadError and not a FieldErrors, so that one call can stand as the error of a field
// inside another and build a nested tree.
ReadError fields(std::vector<FieldError> errors) { return FieldErrors{std::move(errors)}; }
ReadError kind(std::string expected) { return ReadError::wrong_kind(std::move(expected)); }

TEST(QuantizationRecords, Read) {
  EXPECT_EQ(read_text<QuantizationParameter>(R"({"min": -1, "max": 1})").value(), (QuantizationParameter{-1.0, 1.0}));
  // A wrong kind in one member does not end the read: the missing "max" is reported beside it.
  EXPECT_EQ(read_error<QuantizationParameter>(R"({"min": true})"),
            fields({{"min", kind("number")}, {"max", MissingMember{}}}));
  // Records are not read by position, even when the list has as many numbers as the record has
  // members.
  EXPECT_EQ(read_error<QuantizationParameter>("[1, 2]"), kind("object"));
  // A fragment without its outer braces. In the format strings below "{{" and "}}" give literal
  // braces and "{}" takes the fragment, so each text becomes one object with both members.
  constexpr std::string_view kParameters = R"("quantization_parameters": [{"min": 0, "max": 1.5}])";
  EXPECT_EQ(read_text<QuantizationInfo>(fmt::format(R"({{{}, "axes": [0, 255]}})", kParameters)).value(),
            (QuantizationInfo{{{0.0, 1.5}}, {AxisIndex{0}, AxisIndex{255}}}));
  // 255 was read above, and 256 is refused for its value. The error hangs on "axes" itself,
  // without saying which element of the list failed.
  EXPECT_EQ(read_error<QuantizationInfo>(fmt::format(R"({{{}, "axes": [0, 256]}})", kParameters)),
            fields({{"axes", OutOfRange{}}}));
  // A fraction has the right JSON kind but no integer value, hence NoConversion, whereas the whole
  // number -1 below is OutOfRange.
  EXPECT_EQ(read_error<QuantizationInfo>(fmt::format(R"({{{}, "axes": [1.5]}})", kParameters)),
            fields({{"axes", NoConversion{}}}));
  EXPECT_EQ(read_error<QuantizationInfo>(fmt::format(R"({{{}, "axes": [-1]}})", kParameters)),
            fields({{"axes", OutOfRange{}}}));
  // The tree of a list element sits directly under the name of the list, with no level for its
  // index, and "axes" is still checked afterwards.
  EXPECT_EQ(read_error<QuantizationInfo>(R"({"quantization_parameters": [{"max": 1}], "axes": 3})"),
            fields({{"quantization_parameters", fields({{"min", MissingMember{}}})}, {"axes", kind("array")}}));
}

// A variant is written as its bare name or as an object keyed by that name. Kinds with
// quantization need the object form with content; Float32 and RawInt9 do without it.
TEST(ElementTypeRecord, Read) {
  EXPECT_EQ(read_text<ElementType>(R"("Float32")").value(), ElementType(ElementKind::Float32));
  EXPECT_EQ(read_text<ElementType>(R"({"RawInt9": null})").value(), ElementType(ElementKind::RawInt9));
  EXPECT_EQ(
      read_text<ElementType>(
          R"({"Int8": {"quantization_info": {"quantization_parameters": [{"min": -1.0, "max": 1.0}], "axes": []}}})")
          .value(),
      ElementType(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}}));
  // With two keys the later one decides. The 5 under Int8 would be an error alone, as checked
  // below, but here it is passed over, and so is the content given to Float32, which takes none.
  EXPECT_EQ(read_text<ElementType>(R"({"Int8": 5, "Float32": {"axes": 1}})").value(),
            ElementType(ElementKind::Float32));
  // A known name lacking its content is told apart from an unknown name. Names are case-sensitive,
  // so "int8" is unknown both as a string and as a key.
  EXPECT_EQ(read_error<ElementType>(R"("Int8")"), ReadError(MissingVariantContent{}));
  EXPECT_EQ(read_error<ElementType>(R"("int8")"), ReadError(UnknownVariant{}));
  EXPECT_EQ(read_error<ElementType>(R"({"int8": {}})"), ReadError(UnknownVariant{}));
  EXPECT_EQ(read_error<ElementType>("3"), kind("enum variant"));
  // The error of the content is returned as it is, without a level naming the variant. In the next
  // case too the tree starts at the field "quantization_info".
  EXPECT_EQ(read_error<ElementType>(R"({"Int8": 5})"), kind("object"));
  EXPECT_EQ(read_error<ElementType>(R"({"Uint8": {}})"), fields({{"quantization_info", MissingMember{}}}));
  EXPECT_EQ(
      read_error<ElementType>(R"({"Int4": {"quantization_info": {"quantization_parameters": [], "axes": [256]}}})"),
      fields({{"quantization_info", fields({{"axes", OutOfRange{}}})}}));
}

TEST(SparsityRecords, Read) {
  // "sorted" may be left out and then reads as false. That makes it optional but not nullable: an
  // explicit null is a wrong kind, as the third case shows.
  EXPECT_EQ(read_text<SparseRatio>(R"({"mean": 0.5, "sigma": 1})").value(), (SparseRatio{0.5F, 1.0F, false}));
  // 0.1 has no exact binary form, so equality with 0.1F holds because the value is rounded to
  // float.
  EXPECT_EQ(read_text<SparseRatio>(R"({"mean": 0.1, "sigma": 1, "sorted": true})").value(),
            (SparseRatio{0.1F, 1.0F, true}));
  EXPECT_EQ(read_error<SparseRatio>(R"({"mean": 0.5, "sigma": 1, "sorted": null})"),
            fields({{"sorted", kind("bool")}}));

  // A format string with one open slot, the dummy index; the doubled braces come out as single
  // ones.
  constexpr std::string_view kSparsity =
      R"({{"dummy_index": {}, "sparse_axis": 1, "batch_axis": 0, "total_batches": 4, "sparse_ratio": {{"mean": 0.5, "sigma": 0}}}})";
  EXPECT_EQ(read_text<sparse_axis::Sparsity>(fmt::format(kSparsity, -1)).value().dummy_index, -1);
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
  EXPECT_EQ(read_error<sparse_axis::Sparsity>(fmt::format(kSparsity, 2147483648)),
            fields({{"dummy_index", OutOfRange{}}}));

  const auto lowered = read_text<LoweredSparsity>(
      R"({"sparse_axis": {"inner": "K"}, "batch_axis": {"inner": "N"}, "sparse_axis_offset": 0, "batch_axis_offset": 1,
          "batch_group_size": 2, "total_batches": 8, "sparse_ratio": {"mean": 0.25, "sigma": 0}})");
  EXPECT_EQ(lowered.value().sparse_axis.text(), "K");
  EXPECT_EQ(lowered.value().batch_group_size, 2U);
  // Three different failures in one read: a bare string where the label record is expected, a
  // number inside that record, and an absent member. The middle one nests, because the record was
  // entered before its member failed.
  EXPECT_EQ(read_error<LoweredSparsity>(
                R"({"sparse_axis": "K", "batch_axis": {"inner": 5}, "sparse_axis_offset": 0, "batch_axis_offset": 1,
                    "batch_group_size": 2, "sparse_ratio": {"mean": 0.25, "sigma": 0}})"),
            fields({{"sparse_axis", kind("object")},
                    {"batch_axis", fields({{"inner", kind("string")}})},
                    {"total_batches", MissingMember{}}}));
}

TEST(TensorSourceRecords, Read) {
  // The same source is listed twice on purpose: tensor_uids is a set, so the two entries become
  // one, as the comparison and the debug text both show.
  const auto origin = read_text<TensorOrigin>(
      R"({"Some": {"tensor_uids": [{"Onnx": {"name": "input"}}, {"Onnx": {"name": "input"}}]}})");
  // Has to be fatal, since the lines below dereference the result.
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(std::get<KnownOrigin>(*origin).tensor_uids, TensorSourceSet{OnnxSource{"input"}});
  EXPECT_EQ(fmt::format("{:?}", *origin), R"(Some { tensor_uids: {Onnx { name: "input" }} })");
  EXPECT_EQ(read_text<TensorOrigin>(R"("Unknown")").value(), TensorOrigin(UnknownOrigin{}));
  EXPECT_EQ(read_error<TensorOrigin>(R"("Some")"), ReadError(MissingVariantContent{}));
  // Neither the variants "Some" and "Tflite" nor the position in the list adds a level, so the
  // path to the failure is just tensor_uids, then tensor.
  EXPECT_EQ(read_error<TensorOrigin>(R"({"Some": {"tensor_uids": [{"Tflite": {"subgraph": 0}}]}})"),
            fields({{"tensor_uids", fields({{"tensor", MissingMember{}}})}}));
  EXPECT_EQ(read_error<TensorSource>(R"({"Tflite": {"subgraph": 0, "tensor": -1}})"),
            fields({{"tensor", OutOfRange{}}}));
  EXPECT_EQ(read_error<TensorSource>(R"("PyTorch")"), ReadError(MissingVariantContent{}));
  EXPECT_EQ(read_text<TensorSource>(R"({"PyTorch": {"node": "add_1", "index": 2}})").value(),
            TensorSource(PyTorchSource{"add_1", 2}));
}

TEST(PaddingRecords, Read) {
  EXPECT_EQ(read_error<HeightWidth>(R"({"height": 3})"), fields({{"width", MissingMember{}}}));
  EXPECT_EQ(read_error<Padding>(R"({"top": 1, "left": 1, "bottom": 1, "right": -1})"),
            fields({{"right", OutOfRange{}}}));
  EXPECT_EQ(read_text<std::vector<GeneralPadding>>(R"([{"begin": 1, "end": 2}])").value(),
            (std::vector<GeneralPadding>{{1, 2}}));
  // The slice range is read by rules of its own. It takes an object but calls the expected kind
  // "map", where the records above say "object".
  EXPECT_EQ(read_error<PadAxisInfo>(R"({"offset": 0, "size": 4, "slices_to_pad": [0, 2]})"),
            fields({{"slices_to_pad", kind("map")}}));
  // A missing bound is reported on the range as a whole, without naming "end".
  EXPECT_EQ(read_error<PadAxisInfo>(R"({"offset": 0, "size": 4, "slices_to_pad": {"start": 0}})"),
            fields({{"slices_to_pad", MissingMember{}}}));
  // Both bounds are bad, yet the error of "start" alone comes back: a range stops at its first
  // failure, unlike a record, which collects the failures of its members.
  EXPECT_EQ(read_error<PadAxisInfo>(R"({"offset": 0, "size": 4, "slices_to_pad": {"start": -1, "end": 1.5}})"),
            fields({{"slices_to_pad", OutOfRange{}}}));
}

TEST(PadValueRecord, Read) {
  EXPECT_EQ(read_text<PadValue>(R"("Min")").value(), PadValue(PadMin{}));
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value, and has to come through unchanged.
  EXPECT_EQ(read_text<PadValue>(R"({"Custom": 4294967295})").value(), PadValue(PadCustom{4294967295}));
  // Content given to a variant that takes none is ignored, whatever its kind.
  EXPECT_EQ(read_text<PadValue>(R"({"Zero": 5})").value(), PadValue(PadZero{}));
  // 1.0 is refused although its value is whole: a number written with a fraction part is not
  // converted to an integer here.
  EXPECT_EQ(read_error<PadValue>(R"({"Custom": 1.0})"), ReadError(NoConversion{}));
  EXPECT_EQ(read_error<PadValue>(R"({"Custom": -1})"), ReadError(OutOfRange{}));
  EXPECT_EQ(read_error<PadValue>(R"({"Custom": "ff"})"), kind("unsigned integer"));
  EXPECT_EQ(read_error<PadValue>(R"("Custom")"), ReadError(MissingVariantContent{}));
  EXPECT_EQ(read_error<PadValue>(R"("Max")"), ReadError(UnknownVariant{}));
  EXPECT_EQ(read_error<PadValue>("[]"), kind("enum variant"));

  const auto info = read_text<PadInfo>(
      R"({"pad_value": {"Custom": 255}, "pad_axis_infos": [{"offset": 0, "size": 4, "slices_to_pad": {"start": 0, "end": 2}}]})");
  // Custom values print in hexadecimal, so 255 shows as 0xff, and the slice range prints as
  // start..end.
  EXPECT_EQ(fmt::format("{:?}", info.value()),
            "PadInfo { pad_value: Custom(0xff), pad_axis_infos: PadAxisInfos([PadAxisInfo { offset: 0, size: 4, "
            "slices_to_pad: 0..2 "
            "}]) }");
  // The alternate layout puts the list inside the tuple on lines of its own.
  EXPECT_EQ(fmt::format("{:#?}", PadInfo{PadMin{}, {}}),
            "PadInfo {\n    pad_value: Min,\n    pad_axis_infos: PadAxisInfos(\n        [],\n    ),\n}");
  EXPECT_EQ(read_error<PadInfo>(R"({"pad_value": "Zero"})"), fields({{"pad_axis_infos", MissingMember{}}}));
  // The failed variant is filed under its field, and the next member is still examined.
  EXPECT_EQ(read_error<PadInfo>(R"({"pad_value": "Custom"})"),
            fields({{"pad_value", MissingVariantContent{}}, {"pad_axis_infos", MissingMember{}}}));
}

TEST(ZeroPointOperandRecord, Read) {
  EXPECT_EQ(read_text<ZeroPointOperand>(R"("None")").value(), ZeroPointOperand(NoZeroPoint{}));
  EXPECT_EQ(read_text<ZeroPointOperand>(R"({"Constant": -3})").value(), ZeroPointOperand(ConstantZeroPoint{-3}));
  EXPECT_EQ(read_text<ZeroPointOperand>(R"({"Tensor": 0})").value(), ZeroPointOperand(TensorZeroPoint{TensorIndex{0}}));
  // The debug text keeps the index type inside the variant, although the JSON form is a bare
  // number.
  EXPECT_EQ(fmt::format("{:?}", ZeroPointOperand(TensorZeroPoint{TensorIndex{7}})), "Tensor(TensorIndex(7))");
  // The constant is signed, so -3 reads, but 2^31 is one past its upper end.
  EXPECT_EQ(read_error<ZeroPointOperand>(R"({"Constant": 2147483648})"), ReadError(OutOfRange{}));
  EXPECT_EQ(read_error<ZeroPointOperand>(R"({"Constant": 1.5})"), ReadError(NoConversion{}));
  EXPECT_EQ(read_error<ZeroPointOperand>(R"({"Constant": "1"})"), kind("integer"));
  // The expected kind differs from the case above because a tensor index is unsigned and a
  // constant is signed.
  EXPECT_EQ(read_error<ZeroPointOperand>(R"({"Tensor": "1"})"), kind("unsigned integer"));
  EXPECT_EQ(read_error<ZeroPointOperand>(R"("Tensor")"), ReadError(MissingVariantContent{}));
}

}  // namespace
}  // namespace npu_ir_common
