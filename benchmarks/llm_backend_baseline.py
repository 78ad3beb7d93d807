"""Baselines of llm_backend_bench, measured in the same run: safetensors.numpy.load_file of a
256 MiB file of one f32 tensor (16 MiB with VELMORA_BENCH_QUICK=1), beside our parameter
loading of a file of that size into a host buffer; and our unpaced mock's forward pass of a
128-row decode batch beside the plain loop of the same writes, both from the program.
Milliseconds per call; our rows are the median of 5 repetitions, the baseline the best of 5
runs."""

import sys
import tempfile
from pathlib import Path

import numpy as np
import safetensors.numpy

sys.path.insert(0, str(Path(__file__).resolve().parent))
from baseline_support.timing import QUICK, best_ms, ours_ms  # noqa: E402
from baseline_support.tree import bench_program  # noqa: E402

PROGRAM = bench_program("llm_backend_bench")


def row(name, ms):
    print(f"{name:60s} {'-' if ms is None else f'{ms:10.3f}':>10s}")


def main():
    ours = ours_ms(PROGRAM)
    floats = (16 if QUICK else 256) << 18
    print(f"{'parameter file of one f32 tensor, ' + str(floats * 4 >> 20) + ' MiB':60s} {'ms/call':>10s}")
    row("ours, load_parameters into a host buffer", ours.get("load_parameters/256MiB/real_time"))
    with tempfile.TemporaryDirectory(prefix="velmora-param-baseline") as directory:
        path = str(Path(directory) / "w.safetensors")
        safetensors.numpy.save_file({"w": (np.arange(floats) % 1000).astype(np.float32)}, path)
        row("safetensors.numpy.load_file", best_ms(lambda: safetensors.numpy.load_file(path), repeats=5))
    print(f"{'decode batch of 128 rows, logits of 32000 tokens':60s} {'ms/call':>10s}")
    row("ours, the unpaced mock's run_segment", ours.get("mock_forward/decode128x32000/real_time"))
    row("ours, a plain loop of the same writes", ours.get("plain_writes/decode128x32000/real_time"))


if __name__ == "__main__":
    main()
