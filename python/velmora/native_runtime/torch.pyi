# The torch compile backend and the runners of graphs compiled beforehand; graphs run on the
# first NPU device, tensors cross through DLPack.
from collections.abc import Awaitable
from typing import final

from . import _NativeType

__all__ = ["VelmoraBackend", "CompiledGraphRunner", "CompiledGraphAsyncRunner"]

@final
class VelmoraBackend(metaclass=_NativeType):
    def __init__(self, target_npu: str, only_cpu_tasks: bool = False, compiler_config: dict | None = None) -> None: ...
    def __call__(self, graph_module: object, inputs: list | tuple) -> object: ...

@final
class CompiledGraphRunner(metaclass=_NativeType):
    def __init__(self, edf: object) -> None: ...
    def __call__(self, *args: object) -> list: ...

@final
class CompiledGraphAsyncRunner(metaclass=_NativeType):
    def __init__(self, edf: object) -> None: ...
    def __call__(self, *args: object) -> Awaitable[list]: ...
