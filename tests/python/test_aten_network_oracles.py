"""The ATen-style network operators of a graph against the same torch calls from Python on random
data, byte for byte, through `aten-probe` (libtorch on one thread on both sides): narrow matrix
products, convolutions and differences against torch on the widened operands; products, joins
and splits, indexing, scatter and embedding, convolution and normalization; pooling, padding and
resampling against `torch.nn.functional`."""

import numpy as np
import pytest
import torch
import torch.nn.functional as nnf

from test_aten_operator_oracles import RNG, Typed, F, I, floats, ints, run

TORCH_KINDS = {torch.bfloat16: ("Bfloat16", torch.uint16), torch.float8_e4m3fn: ("Float8e4m3", torch.uint8)}


def held(tensor, kind=None):
    """A torch tensor as the probe takes it: a numpy array, or `Typed` bytes for the types numpy lacks."""
    tensor = tensor.contiguous()
    if tensor.dtype in TORCH_KINDS:
        name, raw = TORCH_KINDS[tensor.dtype]
        return Typed(tensor.view(raw).numpy(), name)
    return Typed(tensor.numpy(), kind) if kind else tensor.numpy()


def torch_of(given):
    """A copy, so that a torch call writing into an operand (the running statistics) leaves the data the probe reads."""
    if not isinstance(given, Typed):
        return torch.from_numpy(np.array(given))
    raw = torch.from_numpy(np.array(given.array))
    wide = {"Bfloat16": torch.bfloat16, "Float8e4m3": torch.float8_e4m3fn}
    return raw.view(wide[given.kind]) if given.kind in wide else raw


def check(tmp_path, op, inputs, call, fields=(), out_kind=None):
    """`call` gets the inputs and then the field tensors as torch tensors; its result (a tensor,
    tuple or list) gives the outputs' types and shapes and their expected bytes."""
    expected = call(*[torch_of(a) for a in [*inputs, *fields]])
    expected = [held(e, out_kind) for e in (expected if isinstance(expected, (tuple, list)) else (expected,))]
    got = run(tmp_path, op, inputs, expected, fields)
    for g, e in zip(got, expected):
        e = e.array if isinstance(e, Typed) else e
        assert g.dtype == e.dtype and g.shape == e.shape
        assert g.tobytes() == e.tobytes(), (op, g, e)


def narrow(*shape, dtype):
    return held((torch.from_numpy(floats(*shape))).to(dtype))


def int8s(*shape):
    return ints(*shape, dtype=np.int8, low=-128, high=128)


CONV = {"bias": None, "stride": [1, 1], "padding": [1, 0], "dilation": [1, 1], "transposed": False,
        "output_padding": [0, 0], "groups": 1}


@pytest.mark.parametrize("op, inputs, call, out_kind", [
    ("Mm", [narrow(3, 5, dtype=torch.bfloat16), narrow(5, 4, dtype=torch.bfloat16)],
     lambda a, b: torch.mm(a.float(), b.float()), None),
    ("Mm", [narrow(3, 5, dtype=torch.float8_e4m3fn), narrow(5, 4, dtype=torch.float8_e4m3fn)],
     lambda a, b: torch.mm(a.float(), b.float()), None),
    ("Bmm", [int8s(2, 3, 8), int8s(2, 8, 4)], lambda a, b: torch.bmm(a.int(), b.int()), None),
    ("Mm", [Typed(ints(3, 6, dtype=np.int16, low=-256, high=256), "RawInt9"),
            Typed(ints(6, 2, dtype=np.int16, low=-256, high=256), "RawInt9")],
     lambda a, b: torch.mm(a.int(), b.int()), None),
    ({"Convolution": CONV}, [narrow(1, 2, 5, 5, dtype=torch.bfloat16), narrow(3, 2, 3, 3, dtype=torch.bfloat16)],
     lambda x, w: torch.convolution(x.float(), w.float(), None, [1, 1], [1, 0], [1, 1], False, [0, 0], 1), None),
    ({"SubTensor": {"alpha": I(1)}}, [int8s(4, 5), int8s(5)], lambda a, b: torch.sub(a.short(), b.short()),
     "RawInt9"),
])
def test_narrow_operands_compute_as_torch_on_the_widened_operands(tmp_path, op, inputs, call, out_kind):
    check(tmp_path, op, inputs, call, out_kind=out_kind)


M, N2 = floats(3, 4), floats(4, 5)
BATCH = floats(2, 3, 4)
IDX = ints(5, dtype=np.int64, low=0, high=3)


@pytest.mark.parametrize("op, inputs, call, fields", [
    ("Mm", [M, N2], torch.mm, ()),
    ("Bmm", [BATCH, floats(2, 4, 2)], torch.bmm, ()),
    ({"Addmm": {"beta": F(0.5), "alpha": I(3)}}, [floats(5), M, N2],
     lambda c, a, b: torch.addmm(c, a, b, beta=0.5, alpha=3), ()),
    ({"Baddbmm": {"beta": I(2), "alpha": F(-1.5)}}, [floats(2, 3, 2), BATCH, floats(2, 4, 2)],
     lambda c, a, b: torch.baddbmm(c, a, b, beta=2, alpha=-1.5), ()),
    ({"Cat": {"tensors": [0, 1, 0], "dim": 1}}, [], lambda a, b: torch.cat([a, b, a], 1), (M, floats(3, 2))),
    ({"SplitWithSizes": {"split_sizes": [1, 3], "dim": 1}}, [M], lambda x: list(torch.split(x, [1, 3], 1)), ()),
    ({"SplitCopyTensor": {"split_size": 2, "dim": 0}}, [floats(5, 2)], lambda x: list(torch.split(x, 2, 0)), ()),
    ({"SplitWithSizesCopy": {"split_sizes": [2, 2], "dim": -1}}, [M], lambda x: list(torch.split(x, [2, 2], -1)), ()),
    ({"UnbindCopyInt": {"dim": 1}}, [M], lambda x: list(torch.unbind(x, 1)), ()),
    ({"Repeat": {"repeats": [2, 1, 3]}}, [M], lambda x: x.repeat(2, 1, 3), ()),
    ({"ConstantPadNd": {"pad": [1, 2, 0, 1], "value": F(-0.5)}}, [M],
     lambda x: nnf.pad(x, [1, 2, 0, 1], value=-0.5), ()),
    ({"IndexTensor": {"indices": [None, 1]}}, [M], lambda x, i: x[:, i], (ints(2, 2, dtype=np.int64, low=0, high=4),)),
    ({"IndexPut": {"indices": [2], "accumulate": True}}, [floats(3), floats(5)],
     lambda x, v, i: torch.index_put(x, [i], v, accumulate=True), (IDX,)),
    ({"IndexSelect": {"dim": 1}}, [M, IDX], lambda x, i: torch.index_select(x, 1, i), ()),
    ({"ScatterSrc": {"dim": 0}}, [floats(4), ints(3, dtype=np.int64, low=0, high=4), floats(3)],
     lambda x, i, s: torch.scatter(x, 0, i, s), ()),
    ({"ScatterValue": {"dim": 1, "value": F(7.5)}}, [M, ints(3, 2, dtype=np.int64, low=0, high=4)],
     lambda x, i: torch.scatter(x, 1, i, 7.5), ()),
    ({"ScatterAdd": {"dim": 0}}, [floats(3), IDX, floats(5)], lambda x, i, s: torch.scatter_add(x, 0, i, s), ()),
    ({"ScatterReduceTwo": {"dim": 0, "reduce": "amax", "include_self": False}}, [floats(3), IDX, floats(5)],
     lambda x, i, s: torch.scatter_reduce(x, 0, i, s, "amax", include_self=False), ()),
    ({"Embedding": {"padding_idx": -1, "scale_grad_by_freq": False, "sparse": False}},
     [floats(4, 3), ints(2, 3, dtype=np.int64, low=0, high=4)], lambda w, i: nnf.embedding(i, w), ()),
    ({"EmbeddingDenseBackward": {"num_weights": 6, "padding_idx": 2, "scale_grad_by_freq": False}},
     [floats(5, 3), IDX], lambda g, i: torch.ops.aten.embedding_dense_backward(g, i, 6, 2, False), ()),
    ({"EmbeddingBag": {"scale_grad_by_freq": False, "mode": 0, "sparse": False, "per_sample_weights": 3,
                       "include_last_offset": False, "padding_idx": -1}},
     [floats(4, 3), IDX, np.array([0, 2], np.int64)],
     lambda w, i, o, p: tuple(torch._embedding_bag(w, i, o, False, 0, False, p, False, -1)), (floats(5),)),
])
def test_products_joins_indexing_and_embedding_match_torch(tmp_path, op, inputs, call, fields):
    check(tmp_path, op, inputs, call, fields)


IMAGE = floats(2, 4, 5, 6)


@pytest.mark.parametrize("op, inputs, call, fields", [
    ({"Convolution": {**CONV, "bias": 2, "stride": [2, 1], "dilation": [1, 2], "groups": 2}},
     [IMAGE, floats(6, 2, 3, 3)],
     lambda x, w, b: torch.convolution(x, w, b, [2, 1], [1, 0], [1, 2], False, [0, 0], 2), (floats(6),)),
    ({"Convolution": {**CONV, "transposed": True, "stride": [2, 2], "output_padding": [1, 1]}},
     [IMAGE, floats(4, 3, 3, 3)],
     lambda x, w: torch.convolution(x, w, None, [2, 2], [1, 0], [1, 1], True, [1, 1], 1), ()),
    ({"NativeGroupNorm": {"weight": 1, "bias": 2, "n": 2, "c": 4, "hxw": 30, "group": 2, "eps": 1e-5}}, [IMAGE],
     lambda x, w, b: tuple(torch.native_group_norm(x, w, b, 2, 4, 30, 2, 1e-5)), (floats(4), floats(4))),
    ({"NativeLayerNorm": {"normalized_shape": [5, 6], "weight": 1, "bias": None, "eps": 1e-5}}, [IMAGE],
     lambda x, w: tuple(torch.native_layer_norm(x, [5, 6], w, None, 1e-5)), (floats(5, 6),)),
    ({"NativeBatchNormLegit": {"weight": None, "bias": 3, "training": True, "momentum": 0.1, "eps": 1e-5}},
     [IMAGE, floats(4), np.abs(floats(4))],
     lambda x, m, v, b: tuple(torch._native_batch_norm_legit(x, None, b, m, v, True, 0.1, 1e-5)), (floats(4),)),
    ({"NativeBatchNormLegitNoTraining": {"weight": 3, "bias": None, "momentum": 0.1, "eps": 1e-5}},
     [IMAGE, floats(4), np.abs(floats(4))],
     lambda x, m, v, w: tuple(torch._native_batch_norm_legit_no_training(x, w, None, m, v, 0.1, 1e-5)), (floats(4),)),
    ({"NativeBatchNormLegitNoStats": {"weight": None, "bias": None, "training": True, "momentum": 0.1, "eps": 1e-5}},
     [IMAGE], lambda x: tuple(torch._native_batch_norm_legit(x, None, None, True, 0.1, 1e-5)), ()),
    ({"Col2im": {"output_size": [4, 5], "kernel_size": [2, 2], "dilation": [1, 1], "padding": [0, 0],
                 "stride": [1, 1]}}, [floats(2, 12, 12)], lambda x: nnf.fold(x, [4, 5], [2, 2]), ()),
])
def test_convolution_and_normalization_match_torch(tmp_path, op, inputs, call, fields):
    check(tmp_path, op, inputs, call, fields)


def pool(kernel, stride, padding, ceil_mode=False, count_include_pad=True, divisor_override=None):
    return {"kernel_size": kernel, "stride": stride, "padding": padding, "ceil_mode": ceil_mode,
            "count_include_pad": count_include_pad, "divisor_override": divisor_override}


def max_pool(kernel, stride, padding, dilation, ceil_mode=False):
    return {"kernel_size": kernel, "stride": stride, "padding": padding, "dilation": dilation, "ceil_mode": ceil_mode}


VOLUME = floats(1, 2, 4, 5, 6)
POOLED_2D = nnf.max_pool2d(torch.from_numpy(IMAGE), 2, 2, return_indices=True)


@pytest.mark.parametrize("op, inputs, call", [
    ({"AvgPool1d": {k: v for k, v in pool([3], [2], [1]).items() if k != "divisor_override"}}, [floats(2, 3, 7)],
     lambda x: nnf.avg_pool1d(x, 3, 2, 1)),
    ({"AdaptiveAvgPool1d": {"output_size": [3]}}, [floats(2, 3, 7)], lambda x: nnf.adaptive_avg_pool1d(x, 3)),
    ({"AdaptiveAvgPool2d": {"output_size": [2, 4]}}, [IMAGE], lambda x: nnf.adaptive_avg_pool2d(x, [2, 4])),
    ("AdaptiveAvgPool2dBackward", [floats(2, 4, 2, 4), IMAGE],
     lambda g, x: torch.ops.aten._adaptive_avg_pool2d_backward(g, x)),
    ({"AdaptiveAvgPool3d": {"output_size": [2, 2, 3]}}, [VOLUME], lambda x: nnf.adaptive_avg_pool3d(x, [2, 2, 3])),
    ({"AvgPool2d": pool([2, 3], [], [1, 1], True, False)}, [IMAGE],
     lambda x: nnf.avg_pool2d(x, [2, 3], None, 1, True, False)),
    ({"AvgPool2d": pool([2, 2], [1, 2], [0, 1], divisor_override=3)}, [IMAGE],
     lambda x: nnf.avg_pool2d(x, 2, [1, 2], [0, 1], divisor_override=3)),
    ({"AvgPool2dBackward": pool([2, 2], [2, 2], [0, 0])}, [floats(2, 4, 2, 3), IMAGE],
     lambda g, x: torch.ops.aten.avg_pool2d_backward(g, x, [2, 2], [2, 2], [0, 0], False, True, None)),
    ({"AvgPool3d": pool([2, 2, 2], [1, 2, 2], [0, 1, 0])}, [VOLUME],
     lambda x: nnf.avg_pool3d(x, 2, [1, 2, 2], [0, 1, 0])),
    ({"MaxPool2dWithIndices": max_pool([2, 2], [2, 2], [0, 0], [1, 1])}, [IMAGE],
     lambda x: tuple(nnf.max_pool2d(x, 2, 2, return_indices=True))),
    ({"MaxPool2dWithIndices": max_pool([3, 2], [1, 2], [1, 0], [1, 2], True)}, [IMAGE],
     lambda x: tuple(nnf.max_pool2d(x, [3, 2], [1, 2], [1, 0], [1, 2], True, return_indices=True))),
    ({"MaxPool2dWithIndicesBackward": max_pool([2, 2], [2, 2], [0, 0], [1, 1])},
     [floats(2, 4, 2, 3), IMAGE, POOLED_2D[1].numpy()],
     lambda g, x, i: torch.ops.aten.max_pool2d_with_indices_backward(g, x, [2, 2], [2, 2], [0, 0], [1, 1], False, i)),
    ({"MaxPool3dWithIndices": max_pool([2, 2, 2], [2, 2, 2], [0, 1, 0], [1, 1, 1])}, [VOLUME],
     lambda x: tuple(nnf.max_pool3d(x, 2, 2, [0, 1, 0], return_indices=True))),
    ({"ReflectionPad1d": {"padding": [2, 1]}}, [floats(2, 3, 5)], lambda x: nnf.pad(x, [2, 1], "reflect")),
    ({"ReflectionPad2d": {"padding": [1, 2, 3, 0]}}, [IMAGE], lambda x: nnf.pad(x, [1, 2, 3, 0], "reflect")),
    ({"ReflectionPad3d": {"padding": [1, 1, 2, 0, 1, 2]}}, [VOLUME],
     lambda x: nnf.pad(x, [1, 1, 2, 0, 1, 2], "reflect")),
    ({"ReplicationPad2d": {"padding": [0, 3, 1, 1]}}, [IMAGE], lambda x: nnf.pad(x, [0, 3, 1, 1], "replicate")),
    ({"ReplicationPad3d": {"padding": [2, 0, 1, 1, 0, 3]}}, [VOLUME],
     lambda x: nnf.pad(x, [2, 0, 1, 1, 0, 3], "replicate")),
    ({"UpsampleBilinear2dVec": {"output_size": [7, 9], "align_corners": False, "scale_factors": None}}, [IMAGE],
     lambda x: nnf.interpolate(x, [7, 9], mode="bilinear", align_corners=False)),
    ({"UpsampleBilinear2dVec": {"output_size": None, "align_corners": True, "scale_factors": [1.5, 2.0]}}, [IMAGE],
     lambda x: torch.ops.aten.upsample_bilinear2d.vec(x, None, True, [1.5, 2.0])),
    ({"UpsampleNearest2dVec": {"output_size": None, "scale_factors": [2.0, 0.5]}}, [IMAGE],
     lambda x: torch.ops.aten.upsample_nearest2d.vec(x, None, [2.0, 0.5])),
    ({"UpsampleNearest2dVec": {"output_size": [3, 11], "scale_factors": None}}, [IMAGE],
     lambda x: nnf.interpolate(x, [3, 11], mode="nearest")),
    ({"GridSampler2d": {"interpolation_mode": 0, "padding_mode": 1, "align_corners": False}},
     [IMAGE, (RNG.uniform(-1.2, 1.2, (2, 3, 4, 2))).astype(np.float32)],
     lambda x, g: nnf.grid_sample(x, g, "bilinear", "border", align_corners=False)),
])
def test_pooling_padding_and_resampling_match_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)
