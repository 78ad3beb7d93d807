"""Random EDF graphs of host and NPU nodes (tests/python/edf_graph_fuzz.py) on the emulated
card: every result of every run equals numpy's, over repeated runs of one loaded graph and
runs from several threads at once."""

import textwrap

from test_npu_devices import ROOT, Card

# Loads the graphs of seeds argv[2] to argv[3] in turn into argv[4] and checks 3 runs one after
# the other, then 24 runs from 6 threads, each on inputs of its own.
RUNS = textwrap.dedent("""
    import concurrent.futures
    import pathlib
    import sys

    import numpy as np

    sys.path[:0] = [f"{sys.argv[1]}/tools", f"{sys.argv[1]}/tests/python"]
    import velmora.native_runtime as nr
    from edf_graph_fuzz import random_graph

    runtime = nr.sync.Runtime(device="npu0pe0")
    for seed in range(int(sys.argv[2]), int(sys.argv[3])):
        case = random_graph(seed)
        path = case.fixture.write(pathlib.Path(sys.argv[4]) / f"graph{seed}.ir")
        with runtime.create_runner(str(path), worker_num=2) as runner:
            def check(k):
                rng = np.random.default_rng([seed, k])
                xs = [rng.standard_normal(case.count).astype(np.float32) for _ in case.inputs]
                got = runner.run(xs)
                want = case.compute(xs)
                assert len(got) == len(want), case.text
                for i, (g, w) in enumerate(zip(got, want)):
                    assert np.array_equal(np.asarray(g).reshape(-1), w), f"output {i} of run {k}, {case.text}"

            for k in range(3):
                check(k)
            with concurrent.futures.ThreadPoolExecutor(6) as pool:
                list(pool.map(check, range(3, 27)))
    print("ran")
""")


def test_random_graphs_of_host_and_npu_nodes_compute_what_numpy_does(tmp_path):
    card = Card(tmp_path)
    assert "ran" in card.run(RUNS, ROOT, 0, 40, tmp_path).splitlines()
