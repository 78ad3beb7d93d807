"""The compiler module for tests: see README.md beside this file."""

import operator

import torch

from ir_fixtures import models
from ir_fixtures import records as r
from velmora.native_runtime import _test_support

calls: list[dict] = []
switches: set[str] = set()

_ADDITIONS = (operator.add, torch.add, torch.ops.aten.add.Tensor)


class CompiledGraph:
    """A compiled graph: its serialised IR, handed over as a fresh capsule on each call."""

    def __init__(self, ir_bytes: bytes):
        self._producer = _test_support.compiled_ir(ir_bytes)

    def encapsulate(self):
        return self._producer.encapsulate()


def _addition_size(gm, inputs) -> int:
    nodes = list(gm.graph.nodes)
    kinds = [node.op for node in nodes]
    ops = [node.target for node in nodes if node.op == "call_function"]
    if kinds != ["placeholder", "placeholder", "call_function", "output"] or ops[0] not in _ADDITIONS:
        raise NotImplementedError(f"only the addition of two tensors compiles here, not {kinds} {ops}")
    if len(inputs) != 2 or any(not isinstance(t, torch.Tensor) or t.dtype != torch.float32 for t in inputs):
        raise NotImplementedError("only two float32 tensors are added here")
    if inputs[0].shape != inputs[1].shape:
        raise NotImplementedError("only tensors of one shape are added here")
    return inputs[0].numel()


def _lir_level() -> bytes:
    edf = models.host_add_model().document["Edf"]
    return models.Fixture(r.level("Lir", edf["nodes"][0]["Cpu"])).to_bytes()


def compile(gm, inputs, *, target_ir, target_npu, skip_trace, only_cpu_tasks, config):  # noqa: A001
    calls.append({"target_ir": target_ir, "target_npu": target_npu, "skip_trace": skip_trace,
                  "only_cpu_tasks": only_cpu_tasks, "config": config, "inputs": len(inputs)})
    if "fail" in switches:
        raise RuntimeError("the compile failed (switched on)")
    count = _addition_size(gm, inputs)
    if "lir" in switches:
        return CompiledGraph(_lir_level())
    return CompiledGraph(models.npu_add_model(count).to_bytes())
