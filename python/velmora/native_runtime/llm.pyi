from typing import final

from . import _NativeType

__all__ = ["NativeRequestOutput", "NativeCompletionOutput"]

@final
class NativeRequestOutput(metaclass=_NativeType):
    """
    NativeRequestOutput contains multiple output sequences.
    For some sampling cases like greedy search or top-1,
    it will contain only one output sequence.
    For other cases like beam-search (n > 1), top-k, and top-p.
    outputs can contain multiple sequences.
    """

    @property
    def outputs(self) -> list[NativeCompletionOutput]: ...

@final
class NativeCompletionOutput(metaclass=_NativeType):
    @property
    def index(self) -> int:
        """The index of the output in the request."""

    @property
    def token_ids(self) -> list[int]:
        """The token IDs of the generated output text."""

    @property
    def logprobs(self) -> list[list[tuple[int, float]]] | None:
        """
        The log probabilities of the top probability words at each position if
        the logprobs are requested.
        """

    @property
    def finish_reason(self) -> str | None:
        """The reason why the sequence is finished."""
