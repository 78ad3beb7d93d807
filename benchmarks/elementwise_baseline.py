"""Baselines of elementwise_bench on the same data, measured in the same run, in GB/s (every
operand and output element counted once, as the benchmark counts them): numpy and torch
(`out=`, 1 thread and every core) beside our kernels on 1 thread and on every core, and memcpy
of the same number of f32 elements (read and written once).

numpy and torch have no fixed-point quantized kernels of this kind: their quantized rows compute
the same result the way one would write it with them, through floats (numpy: dequantize, add or
multiply, requantize; torch: its quantized add and mul on quint8 tensors, which allocate their
output). numpy has no bf16, so that row has torch alone. Goal: contiguous f32 Add within 1.2x
of memcpy's traffic and at least as fast as torch."""

import json
import subprocess
import time

import numpy as np

from baseline_support.timing import QUICK, usable_cores
from baseline_support.tree import bench_program

try:
    import torch
except ImportError:  # the torch columns are left out
    torch = None

PROGRAM = bench_program("elementwise_bench")
# The quick mode (`scripts/bench --quick`) leaves out the largest size, which alone takes a minute.
SIZES = (1000, 100000) if QUICK else (1000, 100000, 16000000)
MATRIX = {1000: (25, 40), 100000: (250, 400), 16000000: (4000, 4000)}
LAYOUTS = ("contiguous", "broadcast", "transposed")
KERNELS = ("f32_add", "bf16_add", "i8_add", "quantized_add", "quantized_mul")
BYTES_PER_ELEMENT = {"f32_add": 12, "bf16_add": 6, "i8_add": 3, "quantized_add": 3, "quantized_mul": 3}
# (min, max) of the quantized operands and output, as the benchmark's.
QUANTIZED = ((-1.0, 2.0), (-0.5, 3.5), (-2.0, 4.0))


def f32_values(count):
    i = np.arange(count, dtype=np.int64)
    return (((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(256.0)


def byte_values(count):
    i = np.arange(count, dtype=np.int64)
    return ((i * 7919) % 251).astype(np.uint8)


def best_seconds(run, budget=0.3):
    run()
    best, spent, count = float("inf"), 0.0, 0
    if QUICK:
        budget, count = 0.0, 2
    while spent < budget or count < 3:
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        best, spent, count = min(best, elapsed), spent + elapsed, count + 1
    return best


def ours():
    if not PROGRAM.exists():
        return {}
    runs = ["--benchmark_min_time=0", "--benchmark_repetitions=2"] if QUICK else [
        "--benchmark_min_time=0.2", "--benchmark_repetitions=3"]
    output = subprocess.run([str(PROGRAM), "--benchmark_format=json", *runs, "--benchmark_report_aggregates_only=true"],
                            check=True, capture_output=True, text=True).stdout
    return {entry["run_name"]: entry["bytes_per_second"] / 1e9 for entry in json.loads(output)["benchmarks"]
            if entry.get("aggregate_name") == "median"}


def operands(kernel, layout, n):
    rows, columns = MATRIX[n]
    rhs_count = columns if layout == "broadcast" else n
    if kernel in ("f32_add", "bf16_add"):
        lhs, rhs = f32_values(n), f32_values(rhs_count)
    else:
        lhs, rhs = byte_values(n), byte_values(rhs_count)
        if kernel == "i8_add":
            lhs, rhs = lhs.view(np.int8), rhs.view(np.int8)
    lhs = lhs.reshape(columns, rows).T if layout == "transposed" else lhs.reshape(rows, columns)
    rhs = rhs.reshape(columns) if layout == "broadcast" else rhs.reshape(rows, columns)
    return lhs, rhs


def scale_zero_point(low, high):
    scale = (high - low) / 255
    return scale, int(round(-low / scale))


def numpy_run(kernel, lhs, rhs):
    if kernel == "bf16_add":
        return None
    out = np.empty(lhs.shape, dtype=lhs.dtype)
    if kernel in ("f32_add", "i8_add"):
        return lambda: np.add(lhs, rhs, out=out)
    (sa, za), (sb, zb), (so, zo) = (scale_zero_point(*q) for q in QUANTIZED)
    combine = np.add if kernel == "quantized_add" else np.multiply

    def run():
        a = (lhs.astype(np.float32) - za) * np.float32(sa)
        b = (rhs.astype(np.float32) - zb) * np.float32(sb)
        np.clip(np.rint(combine(a, b) / np.float32(so)) + zo, 0, 255, out=a)
        out[...] = a
    return run


def torch_run(kernel, lhs, rhs):
    if kernel in ("f32_add", "i8_add", "bf16_add"):
        a, b = torch.from_numpy(lhs), torch.from_numpy(rhs)
        if kernel == "bf16_add":
            # The transposed operand stays transposed: converted in its contiguous order.
            a = a.t().to(torch.bfloat16).t() if not lhs.flags.c_contiguous else a.to(torch.bfloat16)
            b = b.to(torch.bfloat16)
        out = torch.empty(lhs.shape, dtype=a.dtype)
        return lambda: torch.add(a, b, out=out)
    (sa, za), (sb, zb), (so, zo) = (scale_zero_point(*q) for q in QUANTIZED)
    if lhs.flags.c_contiguous:
        a = torch._make_per_tensor_quantized_tensor(torch.from_numpy(lhs), sa, za)
    else:
        a = torch._make_per_tensor_quantized_tensor(torch.from_numpy(lhs.T), sa, za).t()
    b = torch._make_per_tensor_quantized_tensor(torch.from_numpy(rhs), sb, zb)
    operation = torch.ops.quantized.add if kernel == "quantized_add" else torch.ops.quantized.mul
    return lambda: operation(a, b, so, zo)


def gb_per_s(kernel, n, seconds):
    return BYTES_PER_ELEMENT[kernel] * n / seconds / 1e9


def cell(value):
    return f"{value:7.2f}" if value is not None else "      -"


def main():
    threads = usable_cores()
    measured = ours()
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")
    print(f"GB/s; ours and torch on 1 thread and on every core ({threads}); numpy on 1 thread")
    print(f"{'kernel':14s} {'layout':11s} {'elements':>9s}  {'ours 1':>7s} {'ours N':>7s} {'numpy':>7s} "
          f"{'torch 1':>7s} {'torch N':>7s}  {'memcpy':>7s}")
    for n in SIZES:
        memcpy = measured.get(f"memcpy_f32/{n}/real_time")
        for kernel in KERNELS:
            for layout in LAYOUTS:
                lhs, rhs = operands(kernel, layout, n)
                run = numpy_run(kernel, lhs, rhs)
                numpy_rate = gb_per_s(kernel, n, best_seconds(run)) if run else None
                torch_rates = [None, None]
                if torch is not None:
                    run = torch_run(kernel, lhs, rhs)
                    for slot, count in enumerate((1, threads)):
                        torch.set_num_threads(count)
                        torch_rates[slot] = gb_per_s(kernel, n, best_seconds(run))
                mine = [measured.get(f"{kernel}/{layout}/{n}/threads:{t}/real_time") for t in ("1", "all")]
                print(f"{kernel:14s} {layout:11s} {n:9d}  {cell(mine[0])} {cell(mine[1])} {cell(numpy_rate)} "
                      f"{cell(torch_rates[0])} {cell(torch_rates[1])}  {cell(memcpy)}")
        if memcpy is not None:
            for t in ("1", "all"):
                mine = measured.get(f"f32_add/contiguous/{n}/threads:{t}/real_time")
                if mine is not None:
                    print(f"  f32 add, contiguous, {n} elements, threads:{t}: memcpy traffic / ours = "
                          f"{memcpy / mine:.2f} (goal: at most 1.2)")


if __name__ == "__main__":
    main()
