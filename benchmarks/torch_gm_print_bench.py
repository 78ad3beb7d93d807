"""`torch_gm_rs.test.print_torch_gm` of a `symbolic_trace`d graph of 1000 nodes (its line written to
/dev/null at file descriptor 1) beside Python's `str(gm.graph)` of the same graph, measured in the
same run, the two calls alternating (best of 7 each): both walk every node, its target, arguments
and users and make one text of the graph; ours also reads each node's keyword arguments, stack
trace and meta dictionary and the module's parameters. Goal: no slower."""

import os
import time

import torch
import torch.fx

import torch_gm_rs
from baseline_support.timing import QUICK

NODES = 1000


class Chain(torch.nn.Module):
    """A placeholder, 998 calls alternating between an operator and a torch function, the output."""

    def forward(self, x):
        for i in range(NODES - 2):
            x = x + 1.5 if i % 2 == 0 else torch.relu(x)
        return x


def seconds(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    gm = torch.fx.symbolic_trace(Chain())
    assert len(gm.graph.nodes) == NODES
    null = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)

    def ours() -> None:
        os.dup2(null, 1)
        try:
            torch_gm_rs.test.print_torch_gm(gm)
        finally:
            os.dup2(saved, 1)

    python = lambda: str(gm.graph)  # noqa: E731
    # The two alternate, so that a change of the machine's load meets both; the best of each.
    mine = baseline = float("inf")
    for _ in range(1 if QUICK else 7):
        mine = min(mine, seconds(ours) * 1e3)
        baseline = min(baseline, seconds(python) * 1e3)
    os.close(null)
    os.close(saved)
    print(f"FX graph of {NODES} nodes, traced")
    print(f"print_torch_gm {mine:8.2f} ms   str(gm.graph) {baseline:8.2f} ms   {baseline / mine:5.2f}x faster")


if __name__ == "__main__":
    main()
