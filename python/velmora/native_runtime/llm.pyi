from typing import final

import numpy

from . import _NativeType

__all__ = ["NativeLLMEngine", "NativeRequestOutput", "NativeCompletionOutput"]

@final
class NativeLLMEngine(metaclass=_NativeType):
    def __init__(
        self,
        pipelines_with_metadata: object,
        draft_pipelines_with_metadata: object | None,
        generator_config: object,
        draft_generator_config: object | None,
        scheduler_config: object | None,
        backend: str,
        hf_config: dict,
        draft_hf_config: dict | None,
    ) -> None: ...
    def generate(self, inputs: object, sampling_params: object) -> NativeRequestOutput | list[NativeRequestOutput]:
        """Run a text generation task"""
    def stream_generate(self, inputs: object, sampling_params: object, request_id: str | None = None) -> object:
        """Run a text generation task in streaming mode"""
    def abort_request(self, request_id: str) -> None: ...
    def is_alive(self) -> bool: ...
    def bert_forward(self, inputs: object) -> NativeRequestOutput | list[NativeRequestOutput]: ...
    def bert_unsplit_forward(self, inputs: object) -> numpy.ndarray: ...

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
