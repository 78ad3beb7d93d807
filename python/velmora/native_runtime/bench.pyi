from collections.abc import Awaitable
from typing import final

from . import _NativeType

__all__ = ["BenchConfig", "BenchRunner"]

@final
class BenchConfig(metaclass=_NativeType):
    def __init__(
        self,
        model_path: str,
        io_thread_num: int = 1,
        worker_num: int = 1,
        devices: str | None = None,
        batch_size: int | None = None,
        min_query_count: int | None = 1,
        min_duration: int = 0,
        compiler_config: str | None = None,
        trace_output: str | None = None,
        verbose: bool = False,
    ) -> None: ...

@final
class BenchRunner(metaclass=_NativeType):
    """Runs a benchmark of the configuration once: `await runner.run()` prints the report,
    `await runner.run(path)` writes the result file with the environment instead.

    workload: a beginning of "latency" (the default) or of "throughput", in any case.
    The latency figures time each query's run; the rate's clock starts once the model's sprint
    is built, so making the inputs, building the sprint and loading it are not counted.
    A configuration made with the defaults runs one query: pass min_query_count, or
    min_query_count=None with min_duration, for a longer run."""

    def __init__(self, config: BenchConfig, workload: str = "L") -> None: ...
    def run(self, bench_result_path: str | None = None) -> Awaitable[None]: ...
