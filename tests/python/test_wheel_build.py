"""The wheel is built the way the tested release tree is."""
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_wheel_builds_with_the_tested_build_type_and_build_requirements():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    pinned = dict(
        line.split("==")
        for line in (ROOT / "requirements.txt").read_text().split()
        if "==" in line
    )
    for requirement in project["build-system"]["requires"]:
        name, version = requirement.split("==")
        assert pinned[name] == version, name
    assert project["tool"]["scikit-build"]["cmake"]["build-type"] == "RelWithDebInfo"
