"""One model and one input give the same bytes whichever road the run takes: the blocking
runner (inputs contiguous and strided, from several threads on several workers), the blocking
queue pair, the asyncio runner and queue pair, the legacy session and the compiled-graph
runners of the torch submodule, on a runtime of the emulated card; and those bytes are the
oracle's. The models: element-wise chains over parallel sizes, a matrix product, a stepped read
of a quantized input, an ATen operator with two outputs of two types, and graphs of host and
NPU nodes whose outputs include intermediate results and inputs passed through."""

import json
import textwrap

from test_npu_devices import ROOT, Card

PATHS = textwrap.dedent("""
    import asyncio
    import concurrent.futures
    import json
    import sys
    import warnings

    import numpy as np
    import torch

    sys.path[:0] = [f"{sys.argv[1]}/tools", f"{sys.argv[1]}/tests/python"]
    import velmora.native_runtime as nr
    from velmora.native_runtime import session
    from edf_graph_fuzz import random_graph
    from ir_fixtures import models, records
    from ir_fixtures.models import Fixture

    warnings.simplefilter("ignore", FutureWarning)
    torch.set_num_threads(1)
    DEVICE = "npu0pe0"
    rng = np.random.default_rng(3)

    def aten_model(inner, operands, outputs):
        tensors = {i: records.tensor(records.strided_shape(s), k) for i, (s, k) in enumerate(operands + outputs)}
        ins, outs = list(range(len(operands))), list(range(len(operands), len(tensors)))
        op = {"name": "op", "option": {"Aten": {"inputs": ins, "outputs": outs, "inner": inner}}}
        graph = records.lir_graph(tensors=tensors, inputs=ins, outputs=outs, operators={0: op})
        return Fixture(records.level("Edf", records.edf_graph([records.cpu_node(graph)], ins, outs, tensors)))

    W = rng.standard_normal((300, 250)).astype(np.float32)
    M = rng.standard_normal((33, 20)).astype(np.float32)
    # name -> (fixture, input makers, oracle or None)
    cases = {
        "double-add": (models.host_double_add_model(W), [lambda r: r.standard_normal(W.shape).astype(np.float32)],
                       lambda x: [(x + W) + W]),
        "matmul": (models.host_matmul_model(M, 64), [lambda r: r.standard_normal((64, 33)).astype(np.float32)],
                   None),
        "quantized-read": (models.host_tensor_read_model(40, 41, (-125.0, 130.0), 2, 3),
                           [lambda r: r.integers(-128, 128, size=(40, 41), dtype=np.int8)],
                           lambda x: [np.broadcast_to((x.astype(np.int32) + 3)[:, ::2], (3, 40, 21))]),
        "max-dim": (aten_model({"MaxDim": {"dim": 1, "keepdim": False}}, [([64, 33], "Float32")],
                               [([64], "Float32"), ([64], "RawInt64")]),
                    [lambda r: r.standard_normal((64, 33)).astype(np.float32)],
                    lambda x: [t.numpy() for t in torch.max(torch.from_numpy(x), 1)]),
    }
    # Host and NPU nodes; outputs that later nodes read too, and an input passed through.
    for seed in (21, 22, 23):
        case = random_graph(seed)
        cases[f"graph-{seed}"] = (case.fixture, [lambda r, n=case.count: r.standard_normal(n).astype(np.float32)
                                                 for _ in case.inputs], lambda *xs, c=case: c.compute(list(xs)))

    def as_bytes(outputs):
        return [np.ascontiguousarray(np.asarray(o)).tobytes() for o in outputs]

    def strided(x):
        wide = np.zeros((*x.shape[:-1], 2 * x.shape[-1]), x.dtype)
        wide[..., ::2] = x
        return wide[..., ::2]

    def queued(submitter, receiver, inputs):
        for k, values in enumerate(inputs):
            submitter.submit(values, k)
        got = dict((context, as_bytes(outputs)) for context, outputs in (receiver.recv() for _ in inputs))
        return [got[k] for k in range(len(inputs))]

    async def asynchronous(data, inputs):
        async with nr.Runtime(device=DEVICE) as runtime:
            async with runtime.create_runner(data, worker_num=2) as runner:
                gathered = await asyncio.gather(*(runner.run(values) for values in inputs))
            submitter, receiver = await runtime.create_queue(data)
            async with submitter, receiver:
                for k, values in enumerate(inputs):
                    await submitter.submit(values, k)
                got = {}
                for _ in inputs:
                    context, outputs = await receiver.recv()
                    got[context] = as_bytes(outputs)
        return [as_bytes(o) for o in gathered], [got[k] for k in range(len(inputs))]

    async def awaited(runner, values):
        return await runner(*values)

    report = {}
    with nr.sync.Runtime(device=DEVICE) as runtime:
        for name, (fixture, makers, oracle) in cases.items():
            data = fixture.to_bytes()
            inputs = [[make(np.random.default_rng([k, i])) for i, make in enumerate(makers)] for k in range(3)]
            paths = {}
            with runtime.create_runner(data) as runner:
                paths["blocking"] = [as_bytes(runner.run(values)) for values in inputs]
                paths["strided"] = [as_bytes(runner.run([strided(x) for x in values])) for values in inputs]
            with runtime.create_runner(data, worker_num=2) as runner:
                with concurrent.futures.ThreadPoolExecutor(3) as pool:
                    paths["threads"] = [as_bytes(o) for o in pool.map(runner.run, inputs * 2)][:3]
            submitter, receiver = runtime.create_queue(data, worker_num=2)
            with submitter, receiver:
                paths["queue"] = queued(submitter, receiver, inputs)
            paths["asyncio"], paths["asyncio-queue"] = asyncio.run(asynchronous(data, inputs))
            with session.create(data, device=DEVICE) as legacy:
                paths["session"] = [as_bytes(t.numpy() for t in legacy.run(values)) for values in inputs]
            edf = nr._test_support.compiled_ir(data)
            blocking, later = nr.torch.CompiledGraphRunner(edf), nr.torch.CompiledGraphAsyncRunner(edf)
            tensors = [[torch.from_numpy(x) for x in values] for values in inputs]
            paths["torch"] = [as_bytes(o.numpy() for o in blocking(*values)) for values in tensors]
            paths["torch-async"] = [as_bytes(o.numpy() for o in asyncio.run(awaited(later, values)))
                                    for values in tensors]
            expected = paths["blocking"] if oracle is None else [as_bytes(oracle(*values)) for values in inputs]
            report[name] = sorted(path for path, got in paths.items() if got != expected)
    print("REPORT " + json.dumps(report))
""")


def test_every_road_of_a_run_gives_the_oracles_bytes(tmp_path):
    out = Card(tmp_path).run(PATHS, ROOT)
    report = json.loads(next(line for line in out.splitlines() if line.startswith("REPORT ")).removeprefix("REPORT "))
    assert report == {name: [] for name in report}
    assert len(report) == 7
