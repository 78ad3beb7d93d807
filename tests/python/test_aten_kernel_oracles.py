"""The host kernels that compute through libtorch, and the model compression's conversions,
against the same torch calls from Python on random data, byte for byte, through the release
build's `kernel-probe` (libtorch on one thread on both sides): the ATen-style gather with 32-
and 64-bit indices, BcqLinear and BcqConv (one and two spatial axes, paddings, strides,
dilations, groups), the compression of floats to E4M3 codes and to 32-bit fixed point."""

import os
import pathlib
import subprocess

import numpy as np
import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
PROBE = BUILD / "src" / "npu-executor-common" / "kernel-probe"

RNG = np.random.default_rng(20261219)
torch.set_num_threads(1)


def sizes(shape):
    return ",".join(str(s) for s in shape)


def probe(tmp_path, command, arrays_and_args, out_dtype):
    """Runs the probe with each numpy array written to a file of its own (its path and sizes as
    two arguments), other arguments as they are; the output file read as `out_dtype`."""
    args = []
    for k, item in enumerate(arrays_and_args):
        if isinstance(item, np.ndarray):
            path = tmp_path / f"operand{k}"
            np.ascontiguousarray(item).tofile(path)
            args += [path, sizes(item.shape)]
        else:
            args.append(item)
    out = tmp_path / "out"
    done = subprocess.run([str(PROBE), command, *map(str, args), out], capture_output=True, text=True,
                          env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr
    return np.fromfile(out, dtype=out_dtype)


def through_i32_and_f32(planes):
    return planes.clamp(-2**31, 2**31 - 1).to(torch.int32).to(torch.float32).to(torch.float64)


def signs_of(binary):
    return torch.where(torch.from_numpy(binary) != 0, 1.0, -1.0).to(torch.float64)


def sign_bytes(shape):
    # Zero bytes are -1; about half of them, the others any non-zero byte.
    return np.where(RNG.random(shape) < 0.5, 0, RNG.integers(1, 256, size=shape)).astype(np.uint8)


@pytest.mark.parametrize("index_dtype,index_type", [(np.int32, "RawInt32"), (np.int64, "RawInt64")])
@pytest.mark.parametrize("dim", [0, 1, -1])
def test_aten_gather_matches_torch_gather(tmp_path, index_dtype, index_type, dim):
    data = RNG.standard_normal((6, 5, 4)).astype(np.float32)
    index = RNG.integers(0, data.shape[dim], size=(3, 5, 4)).astype(index_dtype)
    expected = torch.gather(torch.from_numpy(data), dim, torch.from_numpy(index.astype(np.int64))).numpy()
    args = ["Float32", index_type, dim, data, index]
    # The probe takes the data and index files with their sizes after the dimension.
    result = probe(tmp_path, "aten-gather", args, np.float32)
    assert result.tobytes() == expected.tobytes()


def test_bcq_linear_matches_torch(tmp_path):
    rows, depth, planes, channels = 5, 96, 3, 7
    x = (RNG.standard_normal((rows, depth)) * 4).astype(np.float32)
    binary = sign_bytes((depth, planes * channels))
    weight = RNG.standard_normal((channels, planes, 1))
    bias = RNG.standard_normal(channels)
    y = through_i32_and_f32(torch.mm(torch.from_numpy(x).to(torch.float64), signs_of(binary)))
    z = torch.convolution(torch.unsqueeze_copy(torch.t_copy(y), 0), torch.from_numpy(weight), torch.from_numpy(bias),
                          [1], [0], [1], False, [0], channels)
    expected = torch.t_copy(torch.squeeze_copy(z)).contiguous().numpy()
    result = probe(tmp_path, "bcq-linear", [x, binary, weight, bias], np.float64)
    assert result.tobytes() == expected.tobytes()


BCQ_CONVS = [
    # input sizes, planes, output channels, groups, kernel, paddings (after, before), strides, dilations
    ((2, 4, 11), 2, 3, 2, (3,), [(1, 2)], [2], [1]),
    ((1, 2, 7, 9), 2, 2, 1, (2, 3), [(1, 0), (2, 1)], [1, 2], [2, 1]),
]


@pytest.mark.parametrize("shape,planes,channels,groups,kernel,paddings,strides,dilations", BCQ_CONVS)
def test_bcq_conv_matches_torch(tmp_path, shape, planes, channels, groups, kernel, paddings, strides, dilations):
    x = (RNG.standard_normal(shape) * 4).astype(np.float32)
    binary = sign_bytes((planes * channels, shape[1] // groups, *kernel))
    spatial = len(shape) - 2
    weight = RNG.standard_normal((channels, planes, *([1] * spatial)))
    bias = RNG.standard_normal(channels)
    pad = [amount for pair in reversed(paddings) for amount in (pair[1], pair[0])]
    padded = torch.constant_pad_nd(torch.from_numpy(x).to(torch.float64), pad, 0)
    y = through_i32_and_f32(torch.convolution(padded, signs_of(binary), None, strides, [0] * spatial, dilations,
                                              False, [0] * spatial, groups))
    z = torch.convolution(y, torch.from_numpy(weight), torch.from_numpy(bias), [1] * spatial, [0] * spatial,
                          [1] * spatial, False, [0] * spatial, channels)
    flat_paddings = ",".join(str(v) for pair in paddings for v in pair)
    result = probe(tmp_path, "bcq-conv", [x, binary, weight, bias, flat_paddings, sizes(strides), sizes(dilations),
                                           groups], np.float64)
    assert result.tobytes() == z.contiguous().numpy().tobytes()


def test_compression_to_e4m3_matches_torch_float8_saturated(tmp_path):
    values = np.concatenate([RNG.standard_normal(4000) * 100, RNG.standard_normal(1000) * 1e-2,
                             [448.0, 464.0, -1000.0, 0.0, -0.0, 2.0**-9, 2.0**-10]]).astype(np.float32)
    expected = torch.from_numpy(values).clamp(-448, 448).to(torch.float8_e4m3fn).view(torch.uint8).numpy()
    result = probe(tmp_path, "compress", ["fp8", values], np.uint8)
    assert result.tobytes() == expected.tobytes()


def test_compression_to_fixed_point_matches_torch(tmp_path):
    values = np.concatenate([RNG.standard_normal(4000) * 1e4, np.arange(-6, 6) + 0.5,
                             [3.0e9, -3.0e9, 0.49999997]]).astype(np.float32)
    wide = torch.from_numpy(values).to(torch.float64)
    expected = (torch.sign(wide) * torch.floor(wide.abs() + 0.5)).clamp(-2**31, 2**31 - 1).to(torch.int32).numpy()
    result = probe(tmp_path, "compress", ["fxp", values], np.int32)
    assert result.tobytes() == expected.tobytes()
