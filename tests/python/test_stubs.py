"""The type stubs (stubs/dududura.pyi) against the module they describe: the
same classes and methods, each overload in the module's order with the
module's parameter and result types, positional-only parameters, and each
docstring the one the module shows."""
import ast
import re
import sys
from pathlib import Path

import pytest

import dududura

STUB = Path(__file__).resolve().parents[2] / "stubs" / "dududura.pyi"

pytestmark = pytest.mark.skipif(
    sys.version_info < (3, 9),
    reason="reading the stub (positional-only parameters, ast.unparse) needs CPython 3.9+")


def same_text(a, b):
    # pybind11 spells the list types List[...] or list[...] by version.
    return a.replace("List[", "list[") == b.replace("List[", "list[")


@pytest.fixture(scope="module")
def stub_classes():
    tree = ast.parse(STUB.read_text())
    return [node for node in tree.body if isinstance(node, ast.ClassDef)]


def overloads(class_node):
    """{method name: [function nodes in order]}."""
    found = {}
    for node in class_node.body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(node)
    return found


def signature_text(class_name, function):
    arguments = function.args
    assert arguments.args == [] and arguments.vararg is None and arguments.kwarg is None
    assert arguments.kwonlyargs == [], "every parameter is positional only"
    names = [a.arg for a in arguments.posonlyargs]
    assert names == ["self"] + ["arg%d" % i for i in range(len(names) - 1)]
    shown = ["self: dududura.%s" % class_name] + [
        "%s: %s" % (a.arg, ast.unparse(a.annotation)) for a in arguments.posonlyargs[1:]]
    return "%s(%s) -> %s" % (function.name, ", ".join(shown), ast.unparse(function.returns))


def test_stub_holds_the_module_classes_in_order(stub_classes):
    assert [c.name for c in stub_classes] == ["FeaSlot", "FeaHash", "LibsvmExtractor"]
    for node in stub_classes:
        assert ast.get_docstring(node) is None
        assert getattr(dududura, node.name).__doc__ is None


@pytest.mark.parametrize("class_name", ["FeaSlot", "FeaHash", "LibsvmExtractor"])
def test_stub_methods_match_the_module_signatures_and_docstrings(stub_classes, class_name):
    node = next(c for c in stub_classes if c.name == class_name)
    cls = getattr(dududura, class_name)
    methods = overloads(node)
    assert set(methods) == {m for m in vars(cls) if not m.startswith("_")} | {"__init__"}
    for name, functions in methods.items():
        doc = getattr(cls, name).__doc__
        # The first definition carries the module's docstring; overloads
        # after it carry none.
        assert same_text(ast.get_docstring(functions[0], clean=False), doc), name
        assert all(ast.get_docstring(f) is None for f in functions[1:]), name
        shown = [signature_text(class_name, f) for f in functions]
        if len(functions) == 1:
            assert same_text(shown[0], doc.splitlines()[0])
        else:
            assert all(any(isinstance(d, ast.Name) and d.id == "overload"
                           for d in f.decorator_list) for f in functions)
            numbered = re.findall(r"^\d+\. (.*)$", doc, re.MULTILINE)
            assert len(numbered) == len(shown) and all(
                same_text(a, b) for a, b in zip(shown, numbered)), (shown, numbered)
