from collections.abc import Awaitable
from typing import Protocol, TypeVar

from . import Model

__all__ = [
    "ERROR_MSG", "WARNING_MSG", "warn", "warn_async", "error", "error_async", "next_close_should_fail",
    "pass_through_inputs", "sleep_then_return"
]

_T = TypeVar("_T")

ERROR_MSG: str
WARNING_MSG: str

def warn() -> None: ...
def warn_async() -> Awaitable[None]: ...
def error() -> None: ...
def error_async() -> Awaitable[None]: ...
def next_close_should_fail(arg: object) -> None: ...
def pass_through_inputs(model: Model, values: object, compat: bool) -> list: ...
def sleep_then_return(secs: float, returns: _T) -> _T: ...

class _CompiledIrProducer(Protocol):
    def __call__(self, ir_bytes: bytes, revision: str = ..., magic: int | None = None) -> object: ...

# Kept out of `__all__` (a binding function, not a builtin one): an object whose `encapsulate()`
# gives a fresh capsule of the IR of `ir_bytes`, as the compiler's compiled objects do.
compiled_ir: _CompiledIrProducer
