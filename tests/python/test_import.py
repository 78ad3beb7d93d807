import importlib


def test_native_runtime_imports_as_a_submodule_of_the_package():
    module = importlib.import_module("velmora.native_runtime")
    assert module.__name__ == "velmora.native_runtime"
    assert "NPU" in module.__doc__
