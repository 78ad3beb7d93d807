"""Random EDF graphs of host and NPU nodes for the emulated card, with their results computed
plainly by numpy.

Every tensor holds `count` float32 values. A host node adds: its first output is its first
input plus its second input (or a weight of its own from the buffer table), a second output,
if any, that sum plus its first input. An NPU node runs the card's test kernel: each output is
the sum, product or copy of inputs (or of the node's weight block), written where the output
lies; its I/O blocks hold one tensor at offset 0 (read or written in place), one behind an
unused slot, or two inputs one after the other (copied). Inputs are shared between nodes, results are passed on to later nodes and
may also be graph outputs, and some node inputs are tensors with data of the graph itself."""

from __future__ import annotations

import dataclasses
import random
import sys
from typing import Callable

import numpy as np

from ir_fixtures import records as r
from ir_fixtures.envelope import NestedBufferMap
from ir_fixtures.kernels import Op, io_block, kernel, weights
from ir_fixtures.models import Fixture


@dataclasses.dataclass
class Case:
    fixture: Fixture
    count: int  # floats in every tensor
    inputs: list[int]  # graph input tensor indices, in order
    compute: Callable[[list[np.ndarray]], list[np.ndarray]]  # the reference: inputs to outputs
    text: str  # what the graph is, for failure messages


def random_graph(seed: int) -> Case:
    rng = random.Random(seed)
    npr = np.random.default_rng(seed)
    count = rng.choice([16, 64, 70])
    nbytes = 4 * count
    slot = r.round_up(nbytes)  # bytes between two tensors of one block
    record = lambda name="": r.tensor(r.strided_shape([count]), "Float32", name=name)  # noqa: E731

    next_index = [0]

    def new_index() -> int:
        next_index[0] += 1
        return next_index[0] - 1

    placeholders: dict[int, dict] = {}
    constants: dict[int, np.ndarray] = {}  # graph tensors with data
    steps: list[Callable[[dict], None]] = []  # the reference, node by node
    lines: list[str] = []
    graph_inputs = [new_index() for _ in range(rng.randint(1, 3))]
    for t in graph_inputs:
        placeholders[t] = record(rng.choice(["", f"in{t}"]))
    available = list(graph_inputs)
    consumed: set[int] = set()
    nodes, table = [], {}

    def pick(k: int) -> list[int]:
        pool = list(available)
        if rng.random() < 0.3:  # a tensor with data of the graph
            c = new_index()
            constants[c] = npr.standard_normal(count).astype(np.float32)
            placeholders[c] = r.tensor(r.strided_shape([count]), "Float32", buffer=constants[c])
            pool.append(c)
        chosen = rng.sample(pool, min(k, len(pool)))
        if all(t in constants for t in chosen):  # a node of constants only is never run
            chosen[0] = rng.choice(available)
        consumed.update(chosen)
        return chosen

    for k in range(rng.randint(1, 5)):
        if rng.random() < 0.5:
            ins = pick(rng.randint(1, 2))
            outs = [new_index() for _ in range(rng.randint(1, 2))]
            tensors = {t: record() for t in [*ins, *outs]}
            weight, w = None, None
            if len(ins) == 1:
                weight = new_index()
                tensors[weight] = record(f"w{weight}")
                w = npr.standard_normal(count).astype(np.float32)
                table[k] = [NestedBufferMap(buffers={weight: w})]
            rhs = ins[1] if len(ins) == 2 else weight
            ops = {0: r.primitive("add0", [ins[0], rhs], outs[0], "Add")}
            if len(outs) == 2:
                ops[1] = r.primitive("add1", [outs[0], ins[0]], outs[1], "Add")
            graph = r.lir_graph(tensors=tensors, inputs=ins, outputs=outs, operators=ops)
            nodes.append(r.cpu_node(graph))

            def host_step(env, ins=ins, outs=outs, w=w):
                first = env[ins[0]] + (env[ins[1]] if len(ins) == 2 else w)
                env[outs[0]] = first
                if len(outs) == 2:
                    env[outs[1]] = first + env[ins[0]]

            steps.append(host_step)
            lines.append(f"cpu{k}: {ins} -> {outs}")
        else:
            ins = pick(rng.randint(1, 3))
            outs = [new_index() for _ in range(rng.randint(1, 2))]
            blocks: list[list[int]] = []  # tensors of each I/O block, inputs first

            def pack(tensors: list[int], pairs: bool):
                # One tensor at offset 0, one behind an unused slot, or (inputs only: a block
                # hands out one host output) two one after the other.
                i = 0
                while i < len(tensors):
                    two = pairs and i + 1 < len(tensors) and rng.random() < 0.4
                    blocks.append(tensors[i:i + 2] if two else [None, tensors[i]] if rng.random() < 0.2 else [tensors[i]])
                    i += 2 if two else 1

            pack(ins, True)
            pack(outs, False)
            where = {t: (b, slot * j) for b, ts in enumerate(blocks) for j, t in enumerate(ts) if t is not None}
            has_weight = rng.random() < 0.3
            wdata = npr.standard_normal(count).astype(np.float32) if has_weight else None
            sources = [*ins, *(["w"] if has_weight else [])]
            address = lambda t: weights() if t == "w" else io_block(*where[t])  # noqa: E731
            program, exprs = [], []
            for o in outs:
                kind = rng.choice(["add", "mul", "copy"])
                a, b = rng.choice(sources), rng.choice(sources)
                if kind == "copy":
                    program.append((Op.COPY, [address(o), address(a), nbytes]))
                else:
                    program.append((Op.ADD_F32 if kind == "add" else Op.MUL_F32, [address(o), address(a), address(b), count]))
                exprs.append((o, kind, a, b))
                program.append((Op.NOTIFY, [io_block(where[o][0])]))  # a host output awaits its block
            task = r.task_data(
                inputs=[r.placement(t, where[t][0], nbytes, where[t][1]) for t in ins],
                outputs=[r.placement(t, where[t][0], nbytes, where[t][1]) for t in outs],
                io_blocks=[r.memory_block(slot * len(ts)) for ts in blocks],
                weight_block=None if wdata is None else r.memory_block(r.round_up(nbytes), "NpuDram", wdata),
            )
            nodes.append(r.npu_node([r.npu_binary(kernel(program), [r.backtrace(ins, outs)])], task))

            def npu_step(env, exprs=exprs, wdata=wdata):
                value = lambda t: wdata if t == "w" else env[t]  # noqa: E731
                for o, kind, a, b in exprs:
                    env[o] = value(a).copy() if kind == "copy" else value(a) + value(b) if kind == "add" else value(a) * value(b)

            steps.append(npu_step)
            lines.append(f"npu{k}: {ins} -> {outs} blocks {blocks} {exprs}")
        for o in outs:
            placeholders[o] = record()
        available.extend(outs)

    produced = [t for t in available if t not in graph_inputs]
    outputs = [t for t in produced if t not in consumed or rng.random() < 0.3]
    rng.shuffle(outputs)
    for t in outputs:
        placeholders[t] = record(rng.choice(["", f"out{t}"]))
    edf = r.edf_graph(nodes, graph_inputs, outputs, placeholders)

    def compute(values: list[np.ndarray]) -> list[np.ndarray]:
        env = dict(zip(graph_inputs, values))
        env.update(constants)
        for step in steps:
            step(env)
        return [env[t] for t in outputs]

    text = f"seed {seed}: count {count}, inputs {graph_inputs}, outputs {outputs}, constants {sorted(constants)}\n"
    return Case(Fixture(r.level("Edf", edf), NestedBufferMap(nested=table)), count, graph_inputs, compute,
                text + "\n".join(lines))


if __name__ == "__main__":
    print(random_graph(int(sys.argv[1])).text)
