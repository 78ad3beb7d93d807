"""Reading an LLM artifact's pipeline list from the package's Python objects into the engine's
records (the engine's constructor does so with every pipeline and its metadata): 512 pipelines
of 64 supertasks and 200 tensors each, beside a Python loop in the same run that reads the
same attributes in the same order and builds dicts of them (best of 7 each, alternating).
Goal: within 1.5x of the Python loop."""

import os
import sys
import time
from pathlib import Path
from types import SimpleNamespace

from baseline_support.timing import QUICK
from velmora.native_runtime import _test_support as hooks

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import pipeline_objects  # noqa: E402

PIPELINES = 8 if QUICK else 512
SUPERTASKS = 64
TENSORS = 200


def placements(value):
    return [(int(start), int(end)) for start, end in value]


def python_pipeline(p, meta):
    """What the engine reads of a pipeline, as plain dicts."""
    if p.version != "0.1.0":
        raise ValueError(p.version)
    blobs = dict(p.blobs)
    files = {key: (os.fspath(f.path), f.format.name) for key, f in p.param_files.items()}
    devices = dict(sorted((key, str(text)) for key, text in p.devices.items()))
    constraints = [(c.type, list(c.devices)) for c in p.device_constraints]
    tensors = {}
    for name, t in p.tensors.items():
        value = getattr(t, "value", None)
        if value is not None:
            value = (files[value.param_file], value.name, value.name_in_graph, placements(value.placements))
        tensors[name] = ([int(d) for d in t.shape], t.dtype, value)
    supertasks = {}
    for name, s in p.supertasks.items():
        kind = s.kind.name
        details = (blobs[s.data_blob], s.device) if kind in ("FX", "DFG", "EDF") else None
        supertasks[name] = (kind, details, list(s.inputs), list(s.outputs))
    m = p.metadata
    metadata = ({k: (t.idx, list(t.shape), t.dtype) for k, t in m.tensors.inputs.items()},
                {k: (t.idx, list(t.shape), t.dtype) for k, t in m.tensors.outputs.items()},
                {k: (placements(s.placements), s.origin, s.dtype, s.device) for k, s in m.tensor_slices.inputs.items()},
                {k: (placements(s.placements), s.origin, s.dtype, s.device) for k, s in m.tensor_slices.outputs.items()})
    return (p.name, devices, constraints, tensors, supertasks, metadata), meta.output_logits_size


def python_read(pairs):
    return [python_pipeline(p, meta) for p, meta in pairs]


def seconds(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    meta = SimpleNamespace(output_logits_size=32000)
    pairs = [(pipeline_objects.chain_pipeline(f"m-kv{i % 2}-b{1 + i % 8}-attn2048", SUPERTASKS, TENSORS), meta)
             for i in range(PIPELINES)]
    assert hooks._llm_read_pipelines(pairs) == PIPELINES
    assert len(python_read(pairs)) == PIPELINES
    mine = baseline = float("inf")
    for _ in range(1 if QUICK else 7):
        mine = min(mine, seconds(lambda: hooks._llm_read_pipelines(pairs)) * 1e3)
        baseline = min(baseline, seconds(lambda: python_read(pairs)) * 1e3)
    print(f"{PIPELINES} pipelines of {SUPERTASKS} supertasks and {TENSORS} tensors from Python objects")
    print(f"pipelines_from_python {mine:8.1f} ms   Python loop building dicts {baseline:8.1f} ms"
          f"   {mine / baseline:5.2f}x its time (goal: at most 1.5x)")


if __name__ == "__main__":
    main()
