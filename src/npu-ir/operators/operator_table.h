// The operator kinds of the graph IR: one row per kind in kind order (npu-ir-aten's
// payload_table.h) with the kind's printed form and its fields in declaration order, which is
// also the order in which they are read. The kind names and field names are the keys of the
// stored form; the enumeration, the payload records, the reader, the renderings and the
// printed forms all follow from this table. Field kinds: field_kinds.h.
//
// Printed form: the text with each "{field}" replaced by the field's display text where its
// kind has one (axis numbers, labels, pad values, clippings "(Min: -1, Max: 6)", heights and
// widths "(H: 1, W: 1)", floats "0.25", sparsities), else by its rendering; "{field:?}" always
// takes the rendering, "{field:lines}" puts each element of a list on a line of its own.
#pragma once

// clang-format off
#define NPU_IR_OPERATORS(X)                                                                                  \
  X(Noop, "Noop", (input, Tensor), (output, Tensor))                                                         \
  X(SubGraph, "SubGraph", (inputs, Tensors), (outputs, Tensors), (inner, InnerGraph), (subgraph_id, OptU64)) \
  X(Aten, "Aten\n{inner}", (inputs, Tensors), (outputs, Tensors), (inner, AtenCall))                         \
  X(Primitive, "Primitive\n{inner}", (inputs, Tensors), (output, Tensor), (inner, PrimitiveCall))            \
  X(TacticKernel, "TacticKernel\ninner: {inner}", (inputs, Tensors), (output, Tensor), (inner, Tactic))      \
  X(SymTacticKernel, "SymTacticKernel\ninner: {inner}", (inputs, Tensors), (output, Tensor), (inner, SymTactic)) \
  X(Lower, "Lower", (input, Tensor), (output, Tensor))                                                       \
  X(Unlower, "Unlower", (input, Tensor), (output, Tensor))                                                   \
  X(Concatenation, "Concatenation\naxis: {axis}", (inputs, Tensors), (output, Tensor), (axis, Axis))         \
  X(Slice, "Slice\noffset: {offset}\nsteps: {steps}", (input, Tensor), (output, Tensor), (offset, U64s),     \
    (steps, I64s))                                                                                           \
  X(SymSlice, "SymSlice\noffset: {offset}\nsteps: {steps}", (input, Tensor), (output, Tensor), (offset, Syms), \
    (steps, Syms))                                                                                           \
  X(Reshape, "Reshape", (input, Tensor), (output, Tensor))                                                   \
  X(Coalesce, "Coalesce(safe={safe})\noffset: {offset}", (inputs, Tensors), (output, Tensor), (offset, U64s), \
    (limits, LabelLimitLists), (safe, Bool))                                                                 \
  X(Gather, "Gather\naxis: {axis}\nsparsity: {sparsity}", (input, Tensor), (indices, Tensor), (output, Tensor), \
    (axis, U64), (sparsity, TensorSparsity))                                                                 \
  X(Scatter, "Scatter\naxis: {axis}", (table, Tensor), (updates, Tensor), (indices, Tensor), (output, Tensor), \
    (axis, U64))                                                                                             \
  X(Bridge, "Bridge", (input, Tensor), (output, Tensor))                                                     \
  X(ValidLengthBridge, "ValidLengthBridge", (input, Tensor), (output, Tensor))                               \
  X(LowLevelLower, "LowLevelLower", (input, Tensor), (output, Tensor))                                       \
  X(LowLevelUnlower, "LowLevelUnlower\nlimits:{limits}", (input, Tensor), (output, Tensor), (limits, LabelLimits)) \
  X(LowLevelIntraPad, "LowLevelIntraPad\noutput_pad_per_cluster: {output_pad_per_cluster}\npad_value: {pad_value}", \
    (input, Tensor), (output, Tensor), (output_pad_per_cluster, AxisRanges), (pad_value, Fill))              \
  X(LowLevelMask, "LowLevelMask\nranges_per_cluster: {ranges_per_cluster}\npad_value: {pad_value}",          \
    (input, Tensor), (output, Tensor), (ranges_per_cluster, U64Pairs), (pad_value, Fill))                    \
  X(LowLevelSlice, "LowLevelSlice:\naxis: {axis}, offsets_per_cluster: {offsets_per_cluster}", (input, Tensor), \
    (output, Tensor), (offsets_per_cluster, U64s), (axis, Axis))                                             \
  X(LowLevelReshape, "LowLevelReshape", (input, Tensor), (output, Tensor))                                   \
  X(LowLevelConcatenation, "LowLevelConcatenation\naxis: {axis}", (inputs, Tensors), (output, Tensor),       \
    (axis, Axis))                                                                                            \
  X(MorvanthCommand, "Morvanth::{inner}", (inner, Cmd), (context, Context), (outputs, Outputs))              \
  X(LowLevelTuContraction, "LowLevelTuContraction\ntail_padding: {tail_padding}\nslidings: {slidings}",      \
    (input, Tensor), (filter, Tensor), (vrfs, Tensors), (output, Tensor), (inner, ContractionAxes),          \
    (tail_padding, U64Pair), (reduce_mode, Reduce), (slidings, Slidings), (vector_ops, OptProgram),          \
    (acc_major_mode, AccMajor), (input_zero_point, ZeroPoint), (filter_zero_point, ZeroPoint),               \
    (segment_info, Segments))                                                                                \
  X(AlignedRepartition, "AlignedRepartition", (input, Tensor), (output, Tensor))                             \
  X(LowLevelTranspose2, "LowLevelTranspose2\ninput_slice: {input_slice}\noutput_slice: {output_slice}",      \
    (input, Tensor), (output, Tensor), (input_slice, AxisRanges), (output_slice, AxisRanges),                \
    (broadcast_axes, Tags))                                                                                  \
  X(LowLevelVectorOps, "LowLevelVectorOps", (inputs, Tensors), (output, Tensor), (inner, Program))           \
  X(LowLevelVePassOps, "LowLevelVePassOps ({execution_context})", (inputs, Tensors), (output, Tensor),       \
    (inner, MultiPass), (execution_context, ExecContext))                                                    \
  X(LowLevelBinaryOp, "LowLevelBinaryOp\nlhs_pre_process: {lhs_pre_process}\nrhs_pre_process: "              \
    "{rhs_pre_process}\nbin_op: {bin_op}\npost_process: {post_process}", (lhs, Tensor), (rhs, Tensor),       \
    (vrfs, Tensors), (output, Tensor), (lhs_pre_process, Program), (rhs_pre_process, Program),               \
    (bin_op, Instruction), (post_process, Program))                                                          \
  X(View, "View\noffset: {offset_in_bytes}B", (input, Tensor), (output, Tensor), (offset_in_bytes, U64))     \
  X(HaloExchange, "HaloExchange\nlowered_slide: {lowered_slide}, original_axis_size: {original_axis_size}",  \
    (input, Tensor), (output, Tensor), (lowered_slide, Slide), (original_axis_size, U64))                    \
  X(Repeat, "Repeat {repeat_count} times\ninner sparse patterns:{inner_sparsities:lines}", (inputs, Tensors), \
    (outputs, Tensors), (inner, InnerGraph), (repeat_count, U64), (inner_sparsities, Sparsities))            \
  X(LegacyScheduledSubGraph, "LegacyScheduledSubGraph (id: {schedule_id})", (inputs, Tensors),               \
    (outputs, Tensors), (input_buffer_types, Buffers), (output_buffer_types, Buffers), (schedule_id, U64),   \
    (subgraph_id, OptU64), (cycles, U64), (required_sram_pages, U64))                                        \
  X(ScheduledSubGraph, "ScheduledSubGraph (id: {subgraph_id}, reserved_area: {reserved_area:?})",            \
    (inputs, Tensors), (outputs, Tensors), (input_buffer_types, Buffers), (output_buffer_types, Buffers),    \
    (reserved_area, Reserved), (inner_scheduled_operators, Operators), (inner_tensors, TensorMap),           \
    (inner_allocs, Allocs), (inner_lifetimes, Lifetimes), (inner_inputs, Tensors), (inner_outputs, Tensors), \
    (subgraph_id, U64), (inner_cycles, U64))                                                                 \
  X(OptionalMove, "OptionalMove", (input, Tensor), (output, Tensor))                                         \
  X(RepeatedContraction, "RepeatedContraction", (inputs, Tensors), (output, Tensor), (inner, InnerGraph))    \
  X(LowLevelSplit, "LowLevelSplit:\naxis: {axis}, offset: {offset}", (input, Tensor), (output, Tensor),      \
    (offset, U64), (axis, Axis))                                                                             \
  X(LowLevelJoin, "LowLevelJoin\naxis: {axis}\n", (inputs, Tensors), (output, Tensor), (axis, Axis))         \
  X(SplitOperation, "SplitOperation: {operation}\n", (inputs, Tensors), (outputs, Tensors),                  \
    (operation, SplitOp))                                                                                    \
  X(LowLevelTypecast, "Typecast", (input, Tensor), (output, Tensor))                                         \
  X(LowLevelCustomBroadcast, "LowLevelCustomBroadcast", (input, Tensor), (output, Tensor))                   \
  X(TacticRestride, "TacticRestride", (input, Tensor), (output, Tensor))                                     \
  X(LowLevelRestride, "LowLevelRestride", (input, Tensor), (output, Tensor))                                 \
  X(ModelRewriter, "ModelRewriter\n{inner}", (inputs, Tensors), (output, Tensor), (inner, Rewrite))          \
  X(ModelCompression, "ModelCompression\n{inner}", (inputs, Tensors), (output, Tensor), (inner, Compression)) \
  X(Cast, "Cast", (input, Tensor), (output, Tensor))                                                         \
  X(DmaCommandGather, "DmaCommandGather", (input, Tensor), (indices, Tensor), (sparsity, OptTensor),         \
    (shared_input, OptTensor), (output, Tensor), (dma_request, DmaRequests), (is_last, Bool),                \
    (read_ratio, F32), (sparse_ratio, F32))                                                                  \
  X(DmaCommandScatter, "DmaCommandScatter", (table, Tensor), (updates, Tensor), (indices, Tensor),           \
    (output, Tensor), (split_table_shape, DramShape), (dma_request, DmaRequests), (is_last, Bool))           \
  X(DmaCommandSramToSpm, "DmaCommandSramToSpm", (input, Tensor), (output, Tensor))                           \
  X(DmaCommandDramToSpm, "DmaCommandDramToSpm", (input, Tensor), (output, Tensor))                           \
  X(DmaCommand, "DmaCommand", (input, Tensor), (shared_input, OptTensor), (output, Tensor), (inner, Dma))    \
  X(GatherKernel, "GatherKernel\naxis: {axis}, indirect_axis_stride: {indirect_axis_stride}", (input, Tensor), \
    (indices, Tensor), (sparsity, OptTensor), (output, Tensor), (axis, U64), (indirect_axis_stride, U64),    \
    (tensor_sparsity, TensorSparsity))                                                                       \
  X(ScatterKernel, "ScatterKernel\naxis: {axis}, indirect_axis_stride: {indirect_axis_stride}",              \
    (table, Tensor), (updates, Tensor), (indices, Tensor), (output, Tensor), (axis, U64),                    \
    (indirect_axis_stride, U64))                                                                             \
  X(SyncSpmTensor, "SyncSpmTensor", (input, Tensor), (output, Tensor))                                       \
  X(TensorDmaGather, "TensorDmaGather", (input, Tensor), (indices, Tensor), (sparsity, OptTensor),           \
    (output, Tensor), (lowered_sparsity, OptLoweredSparsity), (tensor_sparsity, TensorSparsity))             \
  X(TensorDmaScatter, "TensorDmaScatter", (table, Tensor), (updates, Tensor), (indices, Tensor),             \
    (output, Tensor), (split_table_shape, DramShape))                                                        \
  X(InterChipExchange, "InterChipExchange", (input, Tensor), (output, Tensor))                               \
  X(ClusterSync, "ClusterSync", (input, Tensor), (output, Tensor), (buffer_type, Buffer))                    \
  X(TensorDmaIdentityUsingSramAndScratchPad, "TensorDmaIdentity", (input, Tensor), (output, Tensor))         \
  X(BcqConv, "BcqConv\npaddings: {paddings}\nstrides: {strides}\ndilations: {dilations}\nclipping: "         \
    "{clipping:?}\ngroups: {groups}", (input, Tensor), (binary_weight, Tensor), (weight, Tensor),            \
    (bias, Tensor), (output, Tensor), (paddings, U64Pairs), (strides, U64s), (dilations, U64s),              \
    (clipping, Clip), (groups, U64))                                                                         \
  X(BcqLinear, "BcqLinear", (input, Tensor), (binary_weight, Tensor), (weight, Tensor), (bias, Tensor),      \
    (output, Tensor))                                                                                        \
  X(SingleDimRepartition, "SingleDimRepartition\naxis: {axis}, original_axis_size: {original_axis_size}",    \
    (input, Tensor), (output, Tensor), (axis, Label), (original_axis_size, U64))                             \
  X(LowLevelTailCrop, "LowLevelTailCrop\nbroadcast_axes: {broadcast_axes:?}", (input, Tensor),               \
    (output, Tensor), (offsets, U64s), (broadcast_axes, Axes))                                               \
  X(ClusterSwap, "ClusterSwap", (input, Tensor), (output, Tensor))                                           \
  X(ChipShuffle, "ChipShuffle\nsource_chips: {source_chips}", (input, Tensor), (output, Tensor),             \
    (source_chips, Chips))                                                                                   \
  X(AttentionKernel, "AttentionKernel(mask_by_where: {mask_by_where}, mask_tagged_shape: {mask_tagged_shape}, " \
    "key: {key_sequence_label})\nsparsity: {sparsity}", (query, Tensor), (key, Tensor), (mask, Tensor),      \
    (value, Tensor), (output, Tensor), (qk_qparams, Tensors), (qkv_qparams, Tensors), (qk_einsum, Kernel),   \
    (mask_by_where, Bool), (mask_tagged_shape, TaggedAxes), (key_sequence_label, Label), (scale, F32),       \
    (qkv_einsum, Kernel), (sparsity, Sparsity))                                                              \
  X(Einsum, "Einsum\ninput_equations: {input_equations}\noutput_equation: {output_equation:?}",              \
    (inputs, Tensors), (output, Tensor), (input_equations, Texts), (output_equation, Text),                  \
    (bias_opt, OptTensor), (bias_equation, Text))                                                            \
  X(LowLevelTuOps, "LowLevelTuOps", (inputs, Tensors), (output, Tensor), (inner, StageChains))               \
  X(TensorKernel, "TensorKernel", (inputs, Tensors), (output, Tensor), (inner, Kernel))                      \
  X(MorvanthCommandSpec, "MorvanthCommandSpec", (trf_mode, OptTrf), (inner, Option))                         \
  X(Unpack, "Unpack", (input, Tensor), (output, Tensor))                                                     \
  X(LowLevelTrim, "LowLevelTrim\naxis: {axis}\nvalid_size: {valid_size}\nmask_value: {mask_value}",          \
    (input, Tensor), (output, Tensor), (axis, Tag), (valid_size, U64), (mask_value, F32))                    \
  X(Conv, "Conv\n{general_padding}\nstride: {general_stride}, dilation: {general_dilation},\nclipping: "     \
    "{clipping},\ngroups: {groups}", (input, Tensor), (filter, Tensor), (bias, Tensor), (output, Tensor),    \
    (general_padding, GeneralPaddings), (general_stride, U64s), (general_dilation, U64s), (clipping, Clip),  \
    (groups, U64))                                                                                           \
  X(Conv2d, "Conv2d\n{padding:?}\nstride: {stride}, dilation: {dilation},\nclipping: {clipping},\ngroups: "  \
    "{groups}", (input, Tensor), (filter, Tensor), (bias, Tensor), (output, Tensor), (padding, Padding),     \
    (stride, HeightWidth), (dilation, HeightWidth), (clipping, Clip), (groups, U64))                         \
  X(LowLevelLastMask, "LowLevelLastMask\npad_info: {pad_info:?}", (input, Tensor), (output, Tensor),         \
    (pad_info, PadInfo))                                                                                     \
  X(HostToDram, "HostToDram", (input, Tensor), (output, Tensor))                                             \
  X(DramToHost, "DramToHost", (input, Tensor), (output, Tensor))
// clang-format on
