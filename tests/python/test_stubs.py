"""The extension module ships type stubs, one per submodule, that name what the module defines
and agree with it as mypy's stub test sees it."""
import ast
import importlib
import os
import subprocess
import sys
from pathlib import Path

import velmora


def stub_names(path: Path) -> set[str]:
    """The names the stub exports: its definitions, and the imports it re-exports by the same name
    or by listing them in `__all__`."""
    body = ast.parse(path.read_text()).body
    exported = set()
    for node in body:
        if isinstance(node, (ast.Assign, ast.AnnAssign)) and "__all__" in ast.unparse(node).split("=")[0]:
            exported.update(ast.literal_eval(node.value))
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            names.update(alias.asname for alias in node.names if alias.asname in {alias.name, *exported})
    return {name for name in names if not name.startswith("_")}


def stub_package() -> Path:
    module = importlib.import_module("velmora.native_runtime")
    return Path(module.__file__).with_name("native_runtime")


def test_the_package_is_typed_and_every_submodule_has_a_stub():
    module = importlib.import_module("velmora.native_runtime")
    assert (Path(velmora.__file__).parent / "py.typed").is_file()
    submodules = [name for name in module.__all__ if isinstance(getattr(module, name), type(module))]
    assert sorted(path.stem for path in stub_package().glob("*.pyi")) == sorted(["__init__", *submodules])


def test_each_stub_names_exactly_the_public_names_of_its_module():
    module = importlib.import_module("velmora.native_runtime")
    for path in stub_package().glob("*.pyi"):
        submodule = module if path.stem == "__init__" else getattr(module, path.stem)
        public = {name for name in dir(submodule) if not name.startswith("_")}
        assert stub_names(path) == public, path.name


def test_the_stubs_pass_the_stub_test(tmp_path):
    environment = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache"))
    environment["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(Path(velmora.__file__).parents[1]), os.environ.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velmora.native_runtime"], cwd=tmp_path,
                         env=environment, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    module = importlib.import_module("velmora.native_runtime")
    modules = 1 + sum(isinstance(getattr(module, name), type(module)) for name in module.__all__)
    assert f"no issues found in {modules} modules" in run.stdout


USER_SCRIPT = '''
import numpy as np
import velmora.native_runtime as nr
from velmora.native_runtime import sync

def blocking(path: str) -> None:
    with sync.create_runner(path) as runner:
        outputs: list[np.ndarray] = runner.run([np.zeros(8, np.float32)])
    with sync.create_queue(path) as (submitter, receiver):
        submitter.submit(outputs, context=1)
        context, received = receiver.recv(timeout=1.0)

async def asynchronous(path: str) -> None:
    async with nr.Runtime() as runtime:
        async with runtime.create_runner(path) as runner:
            outputs: list[np.ndarray] = await runner.run([np.zeros(8, np.float32)])
        submitter, receiver = await runtime.create_queue(path, input_queue_size=2)
        await submitter.submit(outputs)
        context, received = await receiver.recv()
    async with await nr.create_runner(path) as other:
        await other.close()
    async with nr.create_queue(path) as halves:
        assert len(halves) == 2
'''


def test_the_documented_ways_to_create_runners_and_queues_type_check(tmp_path):
    # The creating calls' results are entered with `with` and `async with`, not only awaited.
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    environment = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache"),
                       MYPYPATH=str(Path(velmora.__file__).parents[1]))
    run = subprocess.run([sys.executable, "-m", "mypy", "user.py"], cwd=tmp_path, env=environment,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
