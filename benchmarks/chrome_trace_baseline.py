"""Python's json.dumps beside BM_ChromeExport of telemetry_bench: the same 4096 complete
events as the Chrome trace exporter writes them (keys sorted, compact), serialised one by one
and joined with the exporter's separators. The dictionaries are built beforehand, so the
figure is the serialisation alone; the exporter's figure also includes turning spans into
events."""

import json
import time

COUNT = 4096


def events() -> list[dict]:
    out = []
    for i in range(COUNT):
        start_ns = 1_000_000 + 10_000 * i
        out.append({
            "args": {
                "core": str(i % 8),
                "end_ts": str(start_ns + 7_000),
                "model": "mnist",
                "parent_span_id": f"{0x1000:016x}",
                "span_id": f"{0x1000 + i:016x}",
                "start_ts": str(start_ns),
                "thread.id": "3",
                "trace_id": f"{(0x1234 << 64) | i:032x}",
            },
            "cat": "Runtime",
            "dur": 7.0,
            "name": "NpuProgram::load_to_device",
            "ph": "X",
            "pid": 4242,
            "tid": 3,
            "ts": start_ns / 1000,
        })
    return out


def main() -> None:
    batch = events()
    best = float("inf")
    for _ in range(20):
        start = time.perf_counter()
        text = ",".join(json.dumps(event, separators=(",", ":"), sort_keys=True) + "\n" for event in batch)
        best = min(best, time.perf_counter() - start)
    assert text
    print(f"json.dumps of {COUNT} Chrome trace events: {best * 1e3:.2f} ms, {COUNT / best / 1e6:.2f} M events/s")


if __name__ == "__main__":
    main()
