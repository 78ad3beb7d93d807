// The ATen-style operator set: one row per kind in kind order, the kind's fields with their
// kinds in declaration order (payload_table.h). The kind names and field names are the keys of
// the stored form, character for character; the enumeration, the payload records, the reader,
// the renderings and the tensor operands held in fields all follow from this table.
//
// Field kinds (aten_op.h): Int (signed 64-bit), Float (64-bit), Bool, Text, Tensor (a tensor
// operand by its index), Scalar (ScalarValue), Dtype (ScalarKind), Options (TensorOptions), Sym
// (a symbolic size), List<K>, and Opt<K> (null when absent, the key present all the same).
#pragma once

// clang-format off
#define NPU_IR_ATEN_OPS(X) \
  X(Noop)                                                                                                           \
  X(NativeDropout, (p, Float), (train, Opt<Bool>))                                                                  \
  X(Abs)                                                                                                            \
  X(Acos)                                                                                                           \
  X(AvgPool1d, (kernel_size, List<Int>), (stride, List<Int>), (padding, List<Int>), (ceil_mode, Bool),              \
     (count_include_pad, Bool))                                                                                     \
  X(AdaptiveAvgPool1d, (output_size, List<Int>))                                                                    \
  X(AddTensor, (alpha, Scalar))                                                                                     \
  X(Add_Tensor, (alpha, Scalar))                                                                                    \
  X(AddScalar, (other, Scalar), (alpha, Scalar))                                                                    \
  X(AnyDim, (dim, Int), (keepdim, Bool))                                                                            \
  X(Arange, (end, Scalar), (options, Options))                                                                      \
  X(ArangeStart, (start, Scalar), (end, Scalar), (options, Options))                                                \
  X(ArangeStartStep, (start, Scalar), (end, Scalar), (step, Scalar), (options, Options))                            \
  X(Argmax, (dim, Opt<Int>), (keepdim, Bool))                                                                       \
  X(Argmin, (dim, Opt<Int>), (keepdim, Bool))                                                                       \
  X(Acosh)                                                                                                          \
  X(Asinh)                                                                                                          \
  X(Atanh)                                                                                                          \
  X(AsStrided, (size, List<Int>), (stride, List<Int>), (storage_offset, Opt<Int>))                                  \
  X(Asin)                                                                                                           \
  X(Atan)                                                                                                           \
  X(Baddbmm, (beta, Scalar), (alpha, Scalar))                                                                       \
  X(BitwiseNot)                                                                                                     \
  X(LogicalNot)                                                                                                     \
  X(LogicalXor)                                                                                                     \
  X(LogicalAnd)                                                                                                     \
  X(LogicalOr)                                                                                                      \
  X(Bmm)                                                                                                            \
  X(Cat, (tensors, List<Tensor>), (dim, Int))                                                                       \
  X(Ceil)                                                                                                           \
  X(Clamp, (min, Opt<Scalar>), (max, Opt<Scalar>))                                                                  \
  X(ClampTensor, (min, Opt<Tensor>), (max, Opt<Tensor>))                                                            \
  X(ConstantPadNd, (pad, List<Int>), (value, Scalar))                                                               \
  X(Convolution, (bias, Opt<Tensor>), (stride, List<Int>), (padding, List<Int>), (dilation, List<Int>),             \
     (transposed, Bool), (output_padding, List<Int>), (groups, Int))                                                \
  X(Copy, (non_blocking, Bool))                                                                                     \
  X(Copy_, (non_blocking, Bool))                                                                                    \
  X(Cos)                                                                                                            \
  X(Cosh)                                                                                                           \
  X(Cumsum, (dim, Int), (dtype, Opt<Dtype>))                                                                        \
  X(DivTensor)                                                                                                      \
  X(DivScalar, (other, Scalar))                                                                                     \
  X(Embedding, (padding_idx, Int), (scale_grad_by_freq, Bool), (sparse, Bool))                                      \
  X(EmbeddingDenseBackward, (num_weights, Int), (padding_idx, Int), (scale_grad_by_freq, Bool))                     \
  X(EmbeddingBag, (scale_grad_by_freq, Bool), (mode, Int), (sparse, Bool), (per_sample_weights, Opt<Tensor>),       \
     (include_last_offset, Bool), (padding_idx, Int))                                                               \
  X(EmptyMemoryFormat, (size, List<Int>), (options, Options))                                                       \
  X(EmptyStrided, (size, List<Int>), (stride, List<Int>), (options, Options))                                       \
  X(Erf)                                                                                                            \
  X(Exp)                                                                                                            \
  X(Expand, (size, List<Int>), (implicit, Bool))                                                                    \
  X(FillScalar, (value, Scalar))                                                                                    \
  X(Floor)                                                                                                          \
  X(Full, (size, List<Int>), (fill_value, Scalar), (options, Options))                                              \
  X(FullLike, (fill_value, Scalar), (options, Options))                                                             \
  X(GridSampler2d, (interpolation_mode, Int), (padding_mode, Int), (align_corners, Bool))                           \
  X(NativeGroupNorm, (weight, Opt<Tensor>), (bias, Opt<Tensor>), (n, Int), (c, Int), (hxw, Int), (group, Int),      \
     (eps, Float))                                                                                                  \
  X(IndexTensor, (indices, Opt<List<Opt<Tensor>>>))                                                                 \
  X(IndexPut, (indices, Opt<List<Opt<Tensor>>>), (accumulate, Bool))                                                \
  X(Isnan)                                                                                                          \
  X(NativeLayerNorm, (normalized_shape, List<Int>), (weight, Opt<Tensor>), (bias, Opt<Tensor>), (eps, Float))       \
  X(Log)                                                                                                            \
  X(Log2)                                                                                                           \
  X(LogSoftmax, (dim, Int), (half_to_float, Bool))                                                                  \
  X(MaxDim, (dim, Int), (keepdim, Bool))                                                                            \
  X(Amax, (dim, List<Int>), (keepdim, Bool))                                                                        \
  X(Mean, (dtype, Opt<Dtype>))                                                                                      \
  X(MeanDim, (dim, Opt<List<Int>>), (keepdim, Bool), (dtype, Opt<Dtype>))                                           \
  X(MinDim, (dim, Int), (keepdim, Bool))                                                                            \
  X(Amin, (dim, List<Int>), (keepdim, Bool))                                                                        \
  X(Mm)                                                                                                             \
  X(MulTensor)                                                                                                      \
  X(MulScalar, (other, Scalar))                                                                                     \
  X(NativeBatchNormLegit, (weight, Opt<Tensor>), (bias, Opt<Tensor>), (training, Bool), (momentum, Float),          \
     (eps, Float))                                                                                                  \
  X(NativeBatchNormLegitNoTraining, (weight, Opt<Tensor>), (bias, Opt<Tensor>), (momentum, Float), (eps, Float))    \
  X(NativeBatchNormLegitNoStats, (weight, Opt<Tensor>), (bias, Opt<Tensor>), (training, Bool), (momentum, Float),   \
     (eps, Float))                                                                                                  \
  X(CdistForward, (p, Float), (compute_mode, Opt<Int>))                                                             \
  X(Permute, (dims, List<Int>))                                                                                     \
  X(PixelShuffle, (upscale_factor, Int))                                                                            \
  X(ScalarTensor, (s, Scalar), (options, Options))                                                                  \
  X(Rand, (size, List<Int>), (options, Options))                                                                    \
  X(Randn, (size, List<Int>), (options, Options))                                                                   \
  X(Randperm, (n, Int), (options, Options))                                                                         \
  X(Reciprocal)                                                                                                     \
  X(Neg)                                                                                                            \
  X(Repeat, (repeats, List<Int>))                                                                                   \
  X(Round)                                                                                                          \
  X(Relu)                                                                                                           \
  X(Gelu, (approximate, Text))                                                                                      \
  X(Rsqrt)                                                                                                          \
  X(SelectInt, (dim, Int), (index, Int))                                                                            \
  X(Sigmoid)                                                                                                        \
  X(Sin)                                                                                                            \
  X(Sinh)                                                                                                           \
  X(SliceTensor, (dim, Int), (start, Opt<Int>), (end, Opt<Int>), (step, Int))                                       \
  X(SliceScatter, (dim, Int), (start, Opt<Int>), (end, Opt<Int>), (step, Int))                                      \
  X(SelectScatter, (dim, Int), (index, Int))                                                                        \
  X(Softmax, (dim, Int), (half_to_float, Bool))                                                                     \
  X(SplitWithSizes, (split_sizes, List<Int>), (dim, Int))                                                           \
  X(SqueezeDim, (dim, Int))                                                                                         \
  X(SqueezeDims, (dim, List<Int>))                                                                                  \
  X(SumDimIntList, (dim, Opt<List<Int>>), (keepdim, Bool), (dtype, Opt<Dtype>))                                     \
  X(Sqrt)                                                                                                           \
  X(Prod, (dtype, Opt<Dtype>))                                                                                      \
  X(ProdDimInt, (dim, Int), (keepdim, Bool), (dtype, Opt<Dtype>))                                                   \
  X(Tan)                                                                                                            \
  X(Tanh)                                                                                                           \
  X(Flip, (dims, List<Int>))                                                                                        \
  X(Roll, (shifts, List<Int>), (dims, List<Int>))                                                                   \
  X(Unsqueeze, (dim, Int))                                                                                          \
  X(VarDim, (dim, Opt<List<Int>>), (unbiased, Bool), (keepdim, Bool))                                               \
  X(VarCorrection, (dim, Opt<List<Int>>), (correction, Opt<Scalar>), (keepdim, Bool))                               \
  X(VarMeanCorrection, (dim, Opt<List<Int>>), (correction, Opt<Scalar>), (keepdim, Bool))                           \
  X(WhereSelf)                                                                                                      \
  X(Clone)                                                                                                          \
  X(SubTensor, (alpha, Scalar))                                                                                     \
  X(SubScalar, (other, Scalar), (alpha, Scalar))                                                                    \
  X(Addmm, (beta, Scalar), (alpha, Scalar))                                                                         \
  X(ToCopy, (options, Options), (non_blocking, Bool))                                                               \
  X(LiftFreshCopy)                                                                                                  \
  X(View, (size, List<Int>))                                                                                        \
  X(ScatterSrc, (dim, Int))                                                                                         \
  X(ScatterValue, (dim, Int), (value, Scalar))                                                                      \
  X(ScatterAdd, (dim, Int))                                                                                         \
  X(ScatterReduceTwo, (dim, Int), (reduce, Text), (include_self, Bool))                                             \
  X(BitwiseAndScalar, (other, Scalar))                                                                              \
  X(BitwiseAndTensor)                                                                                               \
  X(BitwiseOrScalar, (other, Scalar))                                                                               \
  X(BitwiseOrTensor)                                                                                                \
  X(BitwiseXorScalar, (other, Scalar))                                                                              \
  X(BitwiseXorTensor)                                                                                               \
  X(NeScalar, (other, Scalar))                                                                                      \
  X(NeTensor)                                                                                                       \
  X(EqScalar, (other, Scalar))                                                                                      \
  X(EqTensor)                                                                                                       \
  X(GeScalar, (other, Scalar))                                                                                      \
  X(GeTensor)                                                                                                       \
  X(LeScalar, (other, Scalar))                                                                                      \
  X(LeTensor)                                                                                                       \
  X(GtScalar, (other, Scalar))                                                                                      \
  X(GtTensor)                                                                                                       \
  X(LtScalar, (other, Scalar))                                                                                      \
  X(LtTensor)                                                                                                       \
  X(IndexSelect, (dim, Int))                                                                                        \
  X(Nonzero)                                                                                                        \
  X(Gather, (dim, Int), (sparse_grad, Bool))                                                                        \
  X(Sign)                                                                                                           \
  X(FmodScalar, (other, Scalar))                                                                                    \
  X(FmodTensor)                                                                                                     \
  X(RemainderScalar, (other, Scalar))                                                                               \
  X(RemainderTensor)                                                                                                \
  X(Min)                                                                                                            \
  X(Max)                                                                                                            \
  X(Maximum)                                                                                                        \
  X(Minimum)                                                                                                        \
  X(Sort, (dim, Int), (descending, Bool))                                                                           \
  X(Topk, (k, Int), (dim, Int), (largest, Bool), (sorted, Bool))                                                    \
  X(Any)                                                                                                            \
  X(PowTensorTensor)                                                                                                \
  X(PowTensorScalar, (exponent, Scalar))                                                                            \
  X(Alias)                                                                                                          \
  X(Hardtanh, (min_val, Scalar), (max_val, Scalar))                                                                 \
  X(LeakyRelu, (negative_slope, Scalar))                                                                            \
  X(AdaptiveAvgPool2d, (output_size, List<Int>))                                                                    \
  X(AdaptiveAvgPool2dBackward)                                                                                      \
  X(AdaptiveAvgPool3d, (output_size, List<Int>))                                                                    \
  X(AvgPool2d, (kernel_size, List<Int>), (stride, List<Int>), (padding, List<Int>), (ceil_mode, Bool),              \
     (count_include_pad, Bool), (divisor_override, Opt<Int>))                                                       \
  X(AvgPool2dBackward, (kernel_size, List<Int>), (stride, List<Int>), (padding, List<Int>), (ceil_mode, Bool),      \
     (count_include_pad, Bool), (divisor_override, Opt<Int>))                                                       \
  X(AvgPool3d, (kernel_size, List<Int>), (stride, List<Int>), (padding, List<Int>), (ceil_mode, Bool),              \
     (count_include_pad, Bool), (divisor_override, Opt<Int>))                                                       \
  X(MaxPool2dWithIndices, (kernel_size, List<Int>), (stride, List<Int>), (padding, List<Int>),                      \
     (dilation, List<Int>), (ceil_mode, Bool))                                                                      \
  X(MaxPool2dWithIndicesBackward, (kernel_size, List<Int>), (stride, List<Int>), (padding, List<Int>),              \
     (dilation, List<Int>), (ceil_mode, Bool))                                                                      \
  X(MaxPool3dWithIndices, (kernel_size, List<Int>), (stride, List<Int>), (padding, List<Int>),                      \
     (dilation, List<Int>), (ceil_mode, Bool))                                                                      \
  X(ReflectionPad1d, (padding, List<Int>))                                                                          \
  X(ReflectionPad2d, (padding, List<Int>))                                                                          \
  X(ReflectionPad3d, (padding, List<Int>))                                                                          \
  X(ReplicationPad2d, (padding, List<Int>))                                                                         \
  X(ReplicationPad3d, (padding, List<Int>))                                                                         \
  X(UpsampleBilinear2dVec, (output_size, Opt<List<Int>>), (align_corners, Bool), (scale_factors, Opt<List<Float>>)) \
  X(UpsampleNearest2dVec, (output_size, Opt<List<Int>>), (scale_factors, Opt<List<Float>>))                         \
  X(Col2im, (output_size, List<Int>), (kernel_size, List<Int>), (dilation, List<Int>), (padding, List<Int>),        \
     (stride, List<Int>))                                                                                           \
  X(Isinf)                                                                                                          \
  X(ExpandCopy, (size, List<Int>), (implicit, Bool))                                                                \
  X(PermuteCopy, (dims, List<Int>))                                                                                 \
  X(SelectCopyInt, (dim, Int), (index, Int))                                                                        \
  X(DetachCopy)                                                                                                     \
  X(SliceCopyTensor, (dim, Int), (start, Opt<Int>), (end, Opt<Int>), (step, Int))                                   \
  X(SplitCopyTensor, (split_size, Int), (dim, Int))                                                                 \
  X(SplitWithSizesCopy, (split_sizes, List<Int>), (dim, Int))                                                       \
  X(SqueezeCopyDim, (dim, Int))                                                                                     \
  X(TCopy)                                                                                                          \
  X(TransposeCopyInt, (dim0, Int), (dim1, Int))                                                                     \
  X(UnsqueezeCopy, (dim, Int))                                                                                      \
  X(UnbindCopyInt, (dim, Int))                                                                                      \
  X(ViewCopy, (size, List<Int>))                                                                                    \
  X(SymArange, (end, Sym), (options, Options))                                                                      \
  X(SymArangeStart, (start, Sym), (end, Sym), (options, Options))                                                   \
  X(SymArangeStartStep, (start, Sym), (end, Sym), (step, Sym), (options, Options))                                  \
  X(SymExpand, (size, List<Sym>), (implicit, Bool))                                                                 \
  X(SymExpandCopy, (size, List<Sym>), (implicit, Bool))                                                             \
  X(SymSliceTensor, (dim, Int), (start, Opt<Sym>), (end, Opt<Sym>), (step, Sym))                                    \
  X(SymSliceCopyTensor, (dim, Int), (start, Opt<Sym>), (end, Opt<Sym>), (step, Sym))                                \
  X(SymView, (size, List<Sym>))                                                                                     \
  X(SymViewCopy, (size, List<Sym>))                                                                                 \
  X(SymFull, (size, List<Sym>), (fill_value, Scalar), (options, Options))
// clang-format on
