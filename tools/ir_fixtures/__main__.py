"""Writes one fixture file: python3 tools/ir_fixtures KIND OUT [options]

    host-add [--elements N]  one host node adding a weight from the buffer table (N floats:
                             arange(N) * 0.5 - 1; the 2 x 3 default weight without it)
    host-chain               two host nodes in a chain, each adding a weight of its own
    npu-add [--count N]      one NPU node running the f32 add test kernel
    dfg-repeat               a dataflow graph whose split operator repeats two weighted graphs
    large [--buffer-mb M] [--json-mb J]
    deep --depth D           the host-add document with a buffer table nested D maps deep
"""

import argparse
import pathlib
import sys

if __package__ in (None, ""):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import numpy as np  # noqa: E402

from ir_fixtures import (deeply_nested, dfg_repeat_model, host_add_model, host_chain_model, large_model,  # noqa: E402
                         npu_add_model)  # noqa: E402


def repeat_weights() -> list:
    """The weights of the dfg-repeat file: 2 x 3 and 1 x 3 floats."""
    return [np.arange(6, dtype=np.float32).reshape(2, 3), np.full((1, 3), 0.5, np.float32)]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="ir_fixtures", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["host-add", "host-chain", "npu-add", "dfg-repeat", "large", "deep"])
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--count", type=int, default=64)
    parser.add_argument("--elements", type=int, default=None)
    parser.add_argument("--buffer-mb", type=float, default=80)
    parser.add_argument("--json-mb", type=float, default=20)
    parser.add_argument("--depth", type=int, default=100_000)
    args = parser.parse_args(argv)
    if args.kind == "host-add":
        weight = None if args.elements is None else (np.arange(args.elements) * 0.5 - 1.0).astype(np.float32)
        host_add_model(weight).write(args.out)
    elif args.kind == "host-chain":
        host_chain_model().write(args.out)
    elif args.kind == "npu-add":
        npu_add_model(args.count).write(args.out)
    elif args.kind == "dfg-repeat":
        dfg_repeat_model(repeat_weights()).write(args.out)
    elif args.kind == "large":
        large_model(args.buffer_mb, args.json_mb).write(args.out)
    else:
        args.out.write_bytes(deeply_nested(host_add_model().document, args.depth))
    return 0


if __name__ == "__main__":
    sys.exit(main())
