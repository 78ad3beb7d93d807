"""Writer of serialised IR files for tests and benchmarks: the envelope with its buffer table
(envelope), the records of the IR document (records), the card's test-kernel binaries
(kernels) and whole models (models). Independent of the runtime's own code.

    from ir_fixtures import host_add_model
    data = host_add_model().to_bytes()

From a shell: python3 tools/ir_fixtures --help
"""

from .envelope import (
    Field,
    NestedBufferMap,
    deeply_nested,
    encode,
    encode_with_layout,
    nested_chain,
    set_u64,
    truncations,
    with_document_length,
)
from .models import (
    Fixture,
    dfg_repeat_model,
    host_add_chain_model,
    host_add_model,
    host_chain_model,
    host_double_add_model,
    host_matmul_model,
    host_scatter_model,
    host_tensor_read_model,
    large_model,
    npu_add_model,
    npu_gather_rows_model,
)

__all__ = [
    "Field",
    "Fixture",
    "NestedBufferMap",
    "deeply_nested",
    "dfg_repeat_model",
    "encode",
    "encode_with_layout",
    "host_add_chain_model",
    "host_add_model",
    "host_chain_model",
    "host_double_add_model",
    "host_matmul_model",
    "host_scatter_model",
    "host_tensor_read_model",
    "large_model",
    "nested_chain",
    "npu_add_model",
    "npu_gather_rows_model",
    "set_u64",
    "truncations",
    "with_document_length",
]
