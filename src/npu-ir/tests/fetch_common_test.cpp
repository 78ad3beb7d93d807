// The queries of either form of a fetch sequencer that differ for the multi-shape form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/debug.h"
#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/fetch_size.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;

// Makes an axis of the multi-shape form from the same kind of label that the base form tests use,
// so a lookup by tag works on both.
MultiShapeAxis labelled_axis(const std::string& name, uint64_t size) {
  return MultiShapeAxis::from_tagged_axis({testing::labelled(name), size});
}

// Sets only the element types, the zero point information and a plain tensor loop. Shapes,
// projection and fetch size keep their defaults, and tests that need them fill them in.
MultiShapeFetchSequencer multi_fetch(ElementType input, ElementType output,
                                     ZeroPointInfo info = zero_point_info::None{}) {
  MultiShapeFetchSequencer fetch;
  fetch.fetch_mode_with_element_type = {std::move(input), std::move(output), std::move(info),
                                        fetch::fetch_mode::TensorLoop{}};
  return fetch;
}

// The buffer is a pointer because passing none and passing an empty one are different cases, with
// different results below.
std::string multi_points(const MultiShapeFetchSequencer& fetch, const npu_ir_common::IrBuffer* buffer = nullptr) {
  const auto result = zero_points(fetch, buffer);
  return result ? fmt::format("{}", *result) : result.error().message();
}

TEST(MultiShapeFetch, ZeroPoints) {
  // The byte 0xFF read as a signed 8-bit value is -1, the dynamic zero point expected below.
  const npu_ir_common::IrBuffer minus_one = npu_ir_common::IrBuffer::from_vec(std::vector<uint8_t>{0xFF});
  const npu_ir_common::IrBuffer empty;
  const ElementType i8 = ElementKind::RawInt8;
  const ElementType i32 = ElementKind::RawInt32;
  // Without zero point information the result is a single 0, not an empty list.
  EXPECT_EQ(multi_points(multi_fetch(i8, i32)), "[0]");
  const auto per_tensor = [&](fetch::ZeroPoint zero_point) {
    return multi_fetch(i8, i32, zero_point_info::DequantizePerTensor{std::move(zero_point)});
  };
  // A dynamic zero point is read from the buffer; an empty buffer falls back to 0.
  EXPECT_EQ(multi_points(per_tensor(fetch::zero_point::Dynamic{}), &minus_one), "[-1]");
  EXPECT_EQ(multi_points(per_tensor(fetch::zero_point::Dynamic{}), &empty), "[0]");
  EXPECT_EQ(multi_points(per_tensor(fetch::zero_point::Static{4})), "[4]");
  // A static zero point is refused together with a buffer, even an empty one, since the two would
  // be competing sources.
  EXPECT_EQ(multi_points(per_tensor(fetch::zero_point::Static{4}), &empty),
            "Tensor buffer cannot be given with Constant scalar zeropoint.");
  // The per-tensor form must say where its zero point comes from. None is an error here, while
  // having no zero point information at all gave 0 above.
  EXPECT_EQ(multi_points(per_tensor(fetch::zero_point::None{})),
            "when ZeroPointInfo is DequantizePerTensor, zero_point should always be something");
  // Keeps the first zero point at a static 3 and varies the second, so a failure comes from one
  // entry of the list.
  const auto per_axis = [&](fetch::ZeroPoint second) {
    return multi_fetch(
        i8, i32,
        zero_point_info::DequantizePerAxis{{fetch::zero_point::Static{3}, std::move(second)}, testing::labelled("c")});
  };
  EXPECT_EQ(multi_points(per_axis(fetch::zero_point::Static{5})), "[3, 5]");
  // The per-axis form takes its values from the type information alone, so a buffer is refused and
  // a dynamic entry has no source.
  EXPECT_EQ(multi_points(per_axis(fetch::zero_point::Static{5}), &empty),
            "Tensor buffer can be given with only DequantizePerTensor conversion mode.");
  EXPECT_EQ(multi_points(per_axis(fetch::zero_point::Dynamic{})),
            "DequantizePerAxis should have static scalar_zero_point");
  // Only 4- and 8-bit raw integers are fetched with zero points.
  EXPECT_EQ(multi_points(multi_fetch(ElementKind::RawInt4, i32)), "[0]");
  EXPECT_EQ(multi_points(multi_fetch(ElementKind::Float32, ElementKind::Bfloat16)), "not yet implemented");
  // The quantized Int8 is not treated like RawInt8: zero points exist for the raw type only, and
  // this input gives an error.
  EXPECT_EQ(multi_points(multi_fetch(ElementType(ElementKind::Int8, {{{-1, 1}}, {}}), i32)), "not yet implemented");
}

TEST(MultiShapeFetch, DerivedConversion) {
  const auto converted = [](const MultiShapeFetchSequencer& fetch) {
    const auto result = conversion(fetch);
    return result ? base::debug_string(*result) : result.error().message();
  };
  const ElementType i8(ElementKind::Int8, {{{-1, 1}}, {}});
  // Int8 and RawInt8 differ only in quantization information, so nothing has to be converted.
  EXPECT_EQ(converted(multi_fetch(ElementKind::RawInt8, i8)), "None");
  EXPECT_EQ(converted(multi_fetch(ElementKind::RawInt8, ElementKind::RawInt32)),
            "DequantizePerTensor { zero_point: None, element_type: RawInt32 }");
  // Explicit zero point information asks for a conversion even when input and output types are
  // equal. Compare the pair above, which has none and gives None.
  EXPECT_EQ(converted(multi_fetch(ElementKind::RawInt8, ElementKind::RawInt8,
                                  zero_point_info::DequantizePerTensor{fetch::zero_point::Static{2}})),
            "DequantizePerTensor { zero_point: Static(2), element_type: RawInt8 }");
  // The axis comes from the zero point information. The list of zero points is empty here and is
  // not needed to name the conversion.
  EXPECT_EQ(converted(multi_fetch(ElementKind::Float32, ElementKind::Bfloat16,
                                  zero_point_info::DequantizePerAxis{{}, testing::labelled("c")})),
            "DequantizePerAxis { element_type: Bfloat16, axis: LabelStride { label: AxisTagLabel { inner: \"c\" }, "
            "stride: 1 } }");
  // A pair of types without a conversion gives the same message as the constructor of the base
  // form.
  EXPECT_EQ(converted(multi_fetch(ElementKind::Float32, ElementKind::Float16)),
            "unsupported fetch type conversion Float32, Float16");
}

TEST(MultiShapeFetch, FormsOfTheCommonRecord) {
  const npu_config::testing::ScopedConfigOverride configured(testing::widths(32));
  const FetchSequencerCommon multi_form =
      fetch_sequencer_common::Multi{multi_fetch(ElementKind::RawInt8, ElementKind::RawInt8)};
  EXPECT_EQ(as_base(multi_form).error().message(), "FetchSequencerCommon::as_base: inner should be Base");
  const FetchSequencerCommon base_form = fetch_sequencer_common::Base{
      testing::fetch_of(testing::sequencer({{testing::labelled("a"), 4, 32}, {testing::labelled("b"), 32, 1}}, 32))};
  // Compares addresses: as_base returns a pointer to the stored sequencer, not to a copy, so it
  // stays valid only as long as the record holds that form.
  EXPECT_EQ(*as_base(base_form), &std::get<fetch_sequencer_common::Base>(base_form).inner);
  EXPECT_EQ(fmt::format("{}", *target_shape(base_form)), "[] | [] | [] | [a_1=4] | [b_1=32](32)");
  // The pair is size first, then stride: 4 rows, 32 elements apart.
  EXPECT_EQ(*axis_size_and_stride(base_form, npu_ir_common::TagSelector{testing::labelled("a")}),
            (std::pair<uint64_t, uint64_t>{4, 32}));
  EXPECT_EQ(axis_size_and_stride(base_form, npu_ir_common::TagSelector{testing::labelled("c")}).error().message(),
            "invalid axis");
  EXPECT_EQ(base::debug_string(*in_slice_strides(base_form)), "0:[a_1=4:32, b_1=32:1]");
  EXPECT_FALSE(interleave(base_form));
  // The multi form returns the output shape it stores, while the base form has to derive one from
  // its projection.
  EXPECT_EQ(*output_multi_shape(multi_form), std::get<fetch_sequencer_common::Multi>(multi_form).inner.output_shape);
  EXPECT_TRUE(output_multi_shape(base_form).has_value());
}

TEST(MultiShapeFetch, QueriesOfTheMultiForm) {
  // One slice is enough for the InSlice queries, but the partitioning axis of size 2 below cannot
  // be placed on it.
  npu_config::Config config = testing::one_slice();
  config.sram_access_width = 32;
  const npu_config::testing::ScopedConfigOverride configured(config);
  MultiShapeFetchSequencer fetch = multi_fetch(ElementKind::RawInt8, ElementKind::RawInt32);
  // The partitioning axis is left out of the strides. In the slice, w is innermost with stride 1,
  // and h steps over its 8 elements, giving h 3:8 and w 8:1.
  fetch.output_shape =
      MultiShape::from_class_axes({{AxisClass::Partitioning, {labelled_axis("interleave", 2)}},
                                   {AxisClass::InSlice, {labelled_axis("h", 3), labelled_axis("w", 8)}}});
  FetchSequencerCommon common = fetch_sequencer_common::Multi{fetch};
  // An "interleave" axis outside the InSlice class does not interleave.
  EXPECT_FALSE(interleave(common));
  EXPECT_EQ(base::debug_string(*in_slice_strides(common)), "0:[h_1=3:8, w_1=8:1]");
  EXPECT_EQ(input_element_type(common), ElementType(ElementKind::RawInt8));
  EXPECT_EQ(output_element_type(common), ElementType(ElementKind::RawInt32));
  EXPECT_EQ(*type_conversion(common), FetchTypeConversion::Int8ToInt32);
  EXPECT_EQ(base::debug_string(*conversion(common)),
            "DequantizePerTensor { zero_point: None, element_type: RawInt32 }");
  EXPECT_EQ(base::debug_string(*zero_points(common, nullptr)), "[0]");
  // Two slices of partitioning are no placement of a configuration of one slice.
  EXPECT_NE(axis_size_and_stride(common, npu_ir_common::IndexSelector{0})
                .error()
                .long_form()
                .find("invalid partitioning shape volume"),
            std::string::npos);
  // The record holds its own copy of the sequencer, so a change to `fetch` has no effect until the
  // record is built again below.
  fetch.output_shape =
      MultiShape::from_class_axes({{AxisClass::InSlice, {labelled_axis("interleave", 2), labelled_axis("w", 8)}}});
  common = fetch_sequencer_common::Multi{fetch};
  EXPECT_TRUE(interleave(common));
  // Reads the record by reference and returns the (size, stride) pair or the error message as
  // text.
  const auto lookup = [&](const std::string& tag) {
    const auto found = axis_size_and_stride(common, npu_ir_common::TagSelector{testing::labelled(tag)});
    return found ? fmt::format("{}", *found) : found.error().message();
  };
  // The stride of an axis is the product of the sizes inside it: interleave steps over the 8
  // elements of w, and w itself has stride 1.
  EXPECT_EQ(lookup("interleave"), "(2, 8)");
  EXPECT_EQ(lookup("w"), "(8, 1)");
  // The axis h belonged to the previous output shape, so this also shows that the new one is in
  // use.
  EXPECT_EQ(lookup("h"), "invalid axis");
}

TEST(MultiShapeFetch, PrintedFormShowsTheEffectiveFetchSize) {
  const npu_config::testing::ScopedConfigOverride configured(testing::widths(32));
  // No fetch size is set here, so the printed 4 is worked out from the fetch.
  MultiShapeFetchSequencer fetch = multi_fetch(ElementKind::RawInt4, ElementType(ElementKind::Int32, {{{-1, 1}}, {}}));
  fetch.input_shape = MultiShape::from_class_axes({{AxisClass::InSlice, {labelled_axis("w", 8)}}});
  fetch.output_shape = fetch.input_shape;
  fetch.custom_bases = std::vector<int64_t>{4};
  EXPECT_EQ(base::debug_string(fetch),
            "MultiShapeFetchSequencer { input_shape: [ InSlice: [w_1=8] ] (8), output_shape: [ InSlice: [w_1=8] ] (8), "
            "input_element_type: RawInt4, "
            "output_element_type: Int32, projection: 0:[], fetch_size: 4, padding: AllSlice(None), "
            "custom_bases: Some([4]) }");
  // When no fetch size can be derived, printing still succeeds and puts the error text in angle
  // brackets where the number would be.
  fetch.fetch_mode_with_element_type.output_element_type = ElementKind::Float16;
  EXPECT_NE(base::debug_string(fetch).find("fetch_size: <unsupported fetch type conversion RawInt4, Float16>"),
            std::string::npos);
  // The types are still unsupported, but a fetch size set by hand is printed as it is. Even 0
  // counts as set and does not mean that the size should be derived.
  fetch.fetch_size = 0;
  EXPECT_NE(base::debug_string(fetch).find("fetch_size: 0,"), std::string::npos);
}

}  // namespace
}  // namespace npu_ir
