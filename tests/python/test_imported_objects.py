"""The cache of objects imported from other packages: torch's version rule, the torch tensor
test that imports torch only when it must, and retries after a failed import. Each case runs
in a child process, whose cache starts empty."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"

# A stand-in torch module with the attributes that torch's record fetches, and a settable version.
FAKE_TORCH = textwrap.dedent("""
    import sys, types
    def fake_torch(version):
        torch = types.ModuleType("torch")
        class Tensor:
            def __torch_function__(self, *args):
                return None
        Tensor.__module__ = "torch"
        torch.Tensor = Tensor
        for name in ["tensor", "empty", "zeros", "randn", "from_numpy", "bool", "uint8", "int8", "int32", "int64",
                     "bfloat16", "float16", "float32", "float64", "device", "compile"]:
            setattr(torch, name, object())
        torch.__version__ = version
        sys.modules["torch"] = torch
        return torch
    import velmora.native_runtime as nr
    ts = nr._test_support
""")


def run_child(body: str) -> str:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    result = subprocess.run([sys.executable, "-c", FAKE_TORCH + textwrap.dedent(body)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize(
    "text, parsed",
    [("2.1.0", (2, 1)), ("2.2.0+cpu", (2, 2)), ("10.0", (10, 0)), ("+2.+3", (2, 3)), ("2.5.1+cpu", (2, 5)),
     ("2.6.0a0", (2, 6)), ("2", None), ("2.x", None), ("2.5+cpu", None), ("-1.0", None), ("4294967296.0", None),
     ("2.6a0", None)],
)
def test_torch_version_rule(text, parsed):
    out = run_child(f"""
        fake_torch({text!r})
        for _ in range(2):
            try:
                print(ts._torch_version())
            except ValueError as error:
                print(error)
    """)
    expected = str(parsed) if parsed is not None else f"Bad torch version {text}"
    assert out.splitlines() == [expected, expected]


def test_a_version_that_is_not_text_is_a_type_error_and_is_read_again():
    out = run_child("""
        torch = fake_torch(210)
        try:
            ts._torch_version()
        except TypeError as error:
            print(error)
        torch.__version__ = "2.10"
        print(ts._torch_version())
    """)
    assert out.splitlines() == ["torch.__version__: expected str, got int", "(2, 10)"]


def test_a_failed_import_is_tried_again_and_the_first_record_stays():
    out = run_child("""
        torch = fake_torch("2.3.0")
        del torch.compile
        try:
            ts._torch_version()
        except AttributeError:
            print("missing attribute")
        torch.compile = object()
        print(ts._torch_version())
        fake_torch("3.0.0")
        print(ts._torch_version())
    """)
    assert out.splitlines() == ["missing attribute", "(2, 3)", "(2, 3)"]


def test_a_torch_without_from_dlpack_serves_the_version_and_the_tensor_test():
    # Only the export of buffers to torch needs `from_dlpack`.
    out = run_child("""
        torch = fake_torch("2.3.0")
        print(ts._is_torch_tensor(torch.Tensor()), ts._is_torch_tensor(object()), ts._torch_version())
    """)
    assert out.splitlines() == ["True False (2, 3)"]


def test_torch_tensor_test_imports_torch_only_for_its_tensor_class():
    pytest.importorskip("torch")
    out = run_child("""
        class Tensor:
            pass
        print(ts._is_torch_tensor(Tensor()), "torch" in sys.modules)
        import torch
        class Derived(torch.Tensor):
            pass
        print(ts._is_torch_tensor(Derived()), ts._is_torch_tensor(torch.zeros(1)), ts._is_torch_tensor(Derived()))
    """)
    # A subclass under another name counts only once the tensor class is known.
    assert out.splitlines() == ["False False", "False True True"]


COST_ESTIMATOR_DIR = Path(__file__).resolve().parents[2] / "platform" / "cost-estimator"


def test_cost_estimator_handle_retries_until_importable_then_keeps_it():
    out = run_child(f"""
        import sys
        try:
            ts._llm_estimate_cycles_handle()
        except ModuleNotFoundError as error:
            print(type(error).__name__, error.name)
        sys.path.insert(0, {str(COST_ESTIMATOR_DIR)!r})
        handle = ts._llm_estimate_cycles_handle()
        print(handle(model="m", phase="decode", position=3, batch_size=2))
        # Kept: neither the path nor the module is looked at again.
        sys.path.pop(0)
        estimator = sys.modules.pop("e2e_cost_estimator")
        print(ts._llm_estimate_cycles_handle() is handle, estimator.calls)
        for fault in ["raise", "wrong_type"]:
            estimator.set_fault(fault)
            try:
                print(repr(handle("m", "prefill", 0)))
            except RuntimeError as error:
                print(error)
        estimator.reset()
        print(estimator.calls)
    """)
    assert out.splitlines() == [
        "ModuleNotFoundError e2e_cost_estimator",
        "(9192,)",
        "True [('m', 'decode', 3, {'batch_size': 2})]",
        "e2e_cost_estimator: the raise fault is on",
        "'not a cycle count'",
        "[]",
    ]
