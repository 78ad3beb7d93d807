// The primitive operator set: one row per kind in kind order (payload_table.h) with the kind's
// printed form and its fields in declaration order. The kind names and field names are the
// keys of the stored form; the enumeration, the payload records, the reader, the renderings and
// the printed forms all follow from this table.
//
// Field kinds (primitive_op.h): Index (unsigned 64-bit), Int (signed 64-bit), Sym (a symbolic
// size), PadFill (a pad value), ReduceOpKind, Sparsity (the sparsity of a gather), List<K>,
// and Opt<K> (null when absent, the key present all the same).
//
// Printed form: the text with each "{field}" replaced by the field's display text where its
// type has one (symbolic sizes "(n * 2)", pad values "Custom(0xff)", reduce kinds "Max"), else
// by its rendering ("[0, 2, 1]", "Some(4)", "None").
#pragma once

// clang-format off
#define NPU_IR_ATEN_PRIMITIVE_OPS(X)                                                                       \
  X(Noop, "Noop")                                                                                          \
  X(LessThanOrEqual, "LessThanOrEqual")                                                                    \
  X(Equal, "Equal")                                                                                        \
  X(IsNan, "IsNan")                                                                                        \
  X(Add, "Add")                                                                                            \
  X(BitAnd, "BitAnd")                                                                                      \
  X(BitOr, "BitOr")                                                                                        \
  X(BitNot, "BitNot")                                                                                      \
  X(Cast, "Cast")                                                                                          \
  X(Concat, "Concat\n axis: {axis}", (axis, Index))                                                        \
  X(Cos, "Cos")                                                                                            \
  X(Div, "Div")                                                                                            \
  X(Erf, "Erf")                                                                                            \
  X(Exp, "Exp")                                                                                            \
  X(FpToFxp, "FpToFxp")                                                                                    \
  X(Gather, "Gather\n axis: {axis}, sparsity : {sparsity}", (axis, Index), (sparsity, Opt<Sparsity>))     \
  X(GatherElements, "GatherElements\n axis: {axis}", (axis, Index))                                        \
  X(Log, "Log")                                                                                            \
  X(Max, "Max")                                                                                            \
  X(Min, "Min")                                                                                            \
  X(Mul, "Mul")                                                                                            \
  X(Neg, "Neg")                                                                                            \
  X(NegExp, "NegExp")                                                                                      \
  X(Pad, "Pad({value})\n axis: {axis} (left:({left}) + right({right}))",                                   \
    (axis, Index), (left, Index), (right, Index), (value, PadFill))                                        \
  X(Permute, "Permute\n{permutation}", (permutation, List<Index>))                                         \
  X(Pow, "Pow")                                                                                            \
  X(Scatter, "Scatter\n axis: {axis}", (axis, Index))                                                      \
  X(Sigmoid, "Sigmoid")                                                                                    \
  X(Sin, "Sin")                                                                                            \
  X(Tanh, "Tanh")                                                                                          \
  X(Reduce, "Reduce with {op_kind}\n{axes}", (axes, List<Index>), (op_kind, ReduceOpKind))                 \
  X(Reshape, "Reshape", (sizes, List<Int>))                                                                \
  X(Slice, "Slice\n axis: {axis}, start: {start}, end: {end}", (axis, Index), (start, Opt<Int>),           \
    (end, Opt<Int>))                                                                                       \
  X(Slide, "Slide\n axis: {axis}, window: {window}", (axis, Index), (window, Index))                       \
  X(Sqrt, "Sqrt")                                                                                          \
  X(Stride, "Stride\n axis: {axis}, step: {step}", (axis, Index), (step, Int))                             \
  X(Sub, "Sub")                                                                                            \
  X(Tile, "Tile\n axis: {axis}, size: {size}", (axis, Index), (size, Index))                               \
  X(Where, "Where")                                                                                        \
  X(SymReshape, "SymReshape", (sizes, List<Sym>))                                                          \
  X(SymTile, "SymTile\n axis: {axis}, size: {size}", (axis, Index), (size, Sym))                           \
  X(SymSlice, "SymSlice\n axis: {axis}, start: {start}, end: {end}", (axis, Index), (start, Opt<Sym>),     \
    (end, Opt<Sym>))
// clang-format on
