"""Living beside other libraries of the process. What they set on the user's thread does not
reach the executor's results, and the executor leaves it as it found it: torch's flush-to-zero
switch, turned on before torch's workers of the thread were started, against an ATen operator
that libtorch runs on those workers (a child interpreter with two torch threads), and workers
that torch started under it after the executor had found the thread's team computing under its
own controls. The extension
module exports its entry points alone, so that loaded with RTLD_GLOBAL none of its symbols takes
the place of another library's."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))

# An ATen product of a subnormal by one, `model`, over `tiny` and `one`.
PRODUCT = textwrap.dedent("""
    import sys

    import numpy as np
    import torch

    sys.path.insert(0, sys.argv[1])
    import velmora.native_runtime as nr
    from ir_fixtures import records
    from ir_fixtures.models import Fixture

    N = 1 << 18  # past libtorch's grain: the product runs on every thread
    tensor = records.tensor(records.strided_shape([N]), "Float32")
    graph = records.lir_graph(
        tensors={0: tensor, 1: tensor, 2: tensor}, inputs=[0, 1], outputs=[2],
        operators={0: {"name": "op", "option": {"Aten": {"inputs": [0, 1], "outputs": [2], "inner": "MulTensor"}}}})
    model = Fixture(records.level("Edf", records.edf_graph([records.cpu_node(graph)], [0, 1], [2],
                                                           {0: tensor, 1: tensor, 2: tensor}))).to_bytes()
    tiny = np.full(N, np.float32(1e-39))  # subnormal
    one = np.ones(N, np.float32)
""")

CHILD = PRODUCT + textwrap.dedent("""
    # The user's torch flushes subnormal values on this thread; its workers start so.
    torch.set_flush_denormal(True)
    assert torch.get_num_threads() == 2
    assert not (torch.from_numpy(tiny) * torch.from_numpy(one)).numpy().view(np.uint32).any()

    with nr.sync.create_runner(model) as runner:
        (out,) = runner.run([tiny, one])
    kept = np.count_nonzero(out.view(np.uint32) == tiny.view(np.uint32))
    assert kept == N, f"{N - kept} of {N} products flushed"
    # The user's torch flushes on all its workers still.
    assert not (torch.from_numpy(tiny) * torch.from_numpy(one)).numpy().view(np.uint32).any()
""")


# The thread's team of four is found computing under the executor's controls; then the user's
# torch runs on two threads (libgomp ends the other two workers), turns flush-to-zero on and runs
# on four again: the two workers it starts flush.
REBUILT_CHILD = PRODUCT + textwrap.dedent("""
    assert torch.get_num_threads() == 4
    with nr.sync.create_runner(model) as runner:
        (out,) = runner.run([tiny, one])
        assert np.array_equal(out.view(np.uint32), tiny.view(np.uint32))
        torch.set_num_threads(2)
        torch.from_numpy(tiny) * torch.from_numpy(one)
        torch.set_flush_denormal(True)
        torch.set_num_threads(4)
        flushed = (torch.from_numpy(tiny) * torch.from_numpy(one)).numpy().view(np.uint32) == 0
        assert N // 2 <= np.count_nonzero(flushed) < N, "torch's new workers flush, one older one does not"
        (out,) = runner.run([tiny, one])
    kept = np.count_nonzero(out.view(np.uint32) == tiny.view(np.uint32))
    assert kept == N, f"{N - kept} of {N} products flushed"
""")


@pytest.mark.parametrize("child, threads", [(CHILD, 2), (REBUILT_CHILD, 4)], ids=["started-so", "started-later"])
def test_torch_flush_to_zero_on_the_callers_workers_leaves_aten_results_whole(child, threads):
    env = {**os.environ, "OMP_NUM_THREADS": str(threads), "PYTHONPATH": str(ROOT / "python"),
           "PATH": f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}"}
    done = subprocess.run([sys.executable, "-c", child, str(ROOT / "tools")], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]


def test_the_extension_module_exports_its_entry_points_alone():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm")
    listed = subprocess.run([nm, "-D", "--defined-only", str(pathlib.Path(nr.__file__).resolve())],
                            capture_output=True, text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in listed.splitlines())
    assert names == ["PyInit_native_llm_common", "PyInit_native_runtime", "PyInit_torch_gm_rs"], names[:20]
