"""The extension module ships type stubs that name what the module defines."""
import ast
import importlib
from pathlib import Path

import velmora


def stub_names(path: Path) -> set[str]:
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return {name for name in names if not name.startswith("_")}


def test_the_package_is_typed_and_the_stub_lies_beside_the_module():
    package = Path(velmora.__file__).parent
    module = importlib.import_module("velmora.native_runtime")
    assert (package / "py.typed").is_file()
    assert Path(module.__file__).with_name("native_runtime.pyi").is_file()


def test_the_stub_names_exactly_the_public_names_of_the_module():
    module = importlib.import_module("velmora.native_runtime")
    stub = Path(module.__file__).with_name("native_runtime.pyi")
    public = {name for name in dir(module) if not name.startswith("_")}
    assert stub_names(stub) == public
