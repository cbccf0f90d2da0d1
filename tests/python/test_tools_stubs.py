"""The type stubs name exactly what the extension modules define."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

STUBS = Path(__file__).resolve().parents[2] / "stubs"


def stub_names(module: str) -> dict[str, set[str]]:
    """Top-level names of the stub, each with the names defined in its body."""
    tree = ast.parse((STUBS / f"{module}.pyi").read_text())
    names: dict[str, set[str]] = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            members |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
            names[node.name] = members - {"__init__"}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
    return names


def runtime_names(module) -> dict[str, set[str]]:
    names: dict[str, set[str]] = {}
    for name in dir(module):
        value = getattr(module, name)
        if name.startswith("_"):
            continue
        members = {m for m in vars(value) if not m.startswith("_")} if isinstance(value, type) else set()
        names[name] = members
    return names


@pytest.mark.parametrize("module", ["ictoscan", "spikeloom"])
def test_stub_matches_module(module):
    loaded = pytest.importorskip(module)
    assert stub_names(module) == runtime_names(loaded)
