// The names of the shape and its kinds' records, for headers that only pass them along
// (references, pointers, the parameters and results of declared functions). The definitions:
// shape.h for the shape and its kind enumeration, each record's own header for the record.
#pragma once

#include <cstdint>

namespace npu_ir_common {

enum class ShapeKind : uint8_t;
class Shape;
template <class Record>
struct ShapeOf;

struct LabeledShape;
struct UnlabeledShape;
struct DynamicUnlabeledShape;
struct ProjectionShape;
struct BufferShape;
struct TaggedShape;
struct DynamicTaggedShape;
struct StridedShape;
struct DynamicStridedShape;
struct WrappedScalarShape;
struct BufferStridedShape;
struct MultiShape;
struct SplitShape;
struct DramShape;
struct SplitDramShape;

}  // namespace npu_ir_common
