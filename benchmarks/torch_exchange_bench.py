"""Tensors between torch and the runtime, each row beside its baselines measured in the same run.

- DLPack, p50 per exchange at 1 KiB and 16 MiB of float32: a host buffer exported to torch
  (`torch.from_dlpack` of an `ExportedBuffer`, the tensor dropped again) and a torch tensor
  imported as a buffer, beside `torch.from_numpy` of a numpy array of the same bytes (no copy
  either) and `torch.tensor` of it (a copy). The goal is a time that does not grow with the size.
- A compiled graph on an emulated card, p50 per call of a 1K-element float32 add: the torch
  backend's callable (`torch.compile` with `VelmoraBackend`), `CompiledGraphRunner` on the same
  EDF, and `Runner.run` of that EDF registered as a model, on the same device of the same card;
  eager torch's add is the floor. The card part runs in a child interpreter, which finds the
  emulator's libraries on its library path."""

import statistics
import sys
from pathlib import Path

import numpy as np
import torch

import velmora.native_runtime as nr
from baseline_support.emulated_card import run_child_on_card
from baseline_support.runner_setup import use_bridge_stand_in
from baseline_support.timing import QUICK, call_times_ns
from baseline_support.tree import ROOT

CALLS = 5 if QUICK else 3000
ELEMENTS = 1024
torch.set_num_threads(1)


def p50_us(call, calls: int = CALLS) -> float:
    return statistics.median(call_times_ns(call, calls, warm_up=calls)) / 1e3


def exchange_rows() -> None:
    ts = nr._test_support
    print(f"{'DLPack exchange, p50 us':<44}{'1 KiB':>10}{'16 MiB':>10}")
    rows: dict[str, list[float]] = {}
    for nbytes in (1024, 16 << 20):
        count = nbytes // 4
        _, _, export_again = ts._dlpack_export(count)
        array = np.arange(count, dtype=np.float32)
        tensor = torch.from_numpy(array)
        rows.setdefault("ours: export to torch (from_dlpack)", []).append(p50_us(lambda: torch.from_dlpack(export_again())))
        rows.setdefault("ours: import from torch", []).append(p50_us(lambda: ts._dlpack_import(tensor)))
        rows.setdefault("torch.from_numpy (no copy)", []).append(p50_us(lambda: torch.from_numpy(array)))
        rows.setdefault("torch.tensor (a copy)", []).append(p50_us(lambda: torch.tensor(array), max(1, CALLS // 30)))
    for name, values in rows.items():
        print(f"{name:<44}" + "".join(f"{value:>10.2f}" for value in values))


def card_rows() -> None:
    sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "platform" / "native-compiler")]
    import native_compiler
    from ir_fixtures import models

    sys.modules["velmora.native_compiler"] = native_compiler
    ir_bytes = models.npu_add_model(ELEMENTS).to_bytes()
    x = torch.arange(ELEMENTS, dtype=torch.float32)
    y = torch.full((ELEMENTS,), 0.5)
    rows = {}
    with nr.sync.create_runner(ir_bytes) as runner:
        arrays = [x.numpy(), y.numpy()]
        rows["Runner.run of the EDF (numpy in and out)"] = p50_us(lambda: runner.run(arrays))
    graph = nr.torch.CompiledGraphRunner(nr._test_support.compiled_ir(ir_bytes))
    rows["CompiledGraphRunner (torch in and out)"] = p50_us(lambda: graph(x, y))
    del graph
    compiled = torch.compile(lambda a, b: a + b, backend=nr.torch.VelmoraBackend("morvanth"))
    rows["torch.compile with VelmoraBackend"] = p50_us(lambda: compiled(x, y))
    rows["eager torch add (the floor)"] = p50_us(lambda: x + y)
    print(f"{'1K-element add on the emulated card, p50 us':<44}")
    for name, value in rows.items():
        print(f"{name:<44}{value:>10.2f}")


if __name__ == "__main__":
    use_bridge_stand_in()
    if sys.argv[1:] == ["--card"]:
        card_rows()
    else:
        print("(p50 of each row; other builders may share this machine: compare within a column)")
        exchange_rows()
        run_child_on_card(__file__, "--card", VELMORA_DEVICES="npu0pe0")
