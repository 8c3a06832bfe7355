"""Every public name has a docstring, and every public callable type hints."""
import inspect

import pytest

import quazel
from quazel import power, regset, sim


def public_names():
    for module in (quazel, regset, power, sim):
        names = getattr(module, "__all__", None) or [n for n in vars(module)
                                                    if not n.startswith("_")]
        for name in names:
            obj = getattr(module, name)
            if inspect.ismodule(obj) or not (inspect.isclass(obj) or callable(obj)):
                continue
            if getattr(obj, "__module__", "").split(".")[0] != "quazel":
                continue
            yield f"{module.__name__}.{name}", obj


def members(cls):
    for name, attr in vars(cls).items():
        if name.startswith("_") or isinstance(attr, (int, float, str, tuple)):
            continue
        if cls.__module__ == "quazel.enums" or issubclass(cls, BaseException):
            continue
        yield name, attr


@pytest.mark.parametrize("name, obj", list(public_names()), ids=lambda v: v if isinstance(v, str) else "")
def test_documented_and_typed(name, obj):
    assert inspect.getdoc(obj), f"{name} has no docstring"
    callables = [(name, obj)] if not inspect.isclass(obj) else []
    if inspect.isclass(obj):
        for member, attr in members(obj):
            target = attr.fget if isinstance(attr, property) else attr
            assert inspect.getdoc(attr), f"{name}.{member} has no docstring"
            if callable(target):
                callables.append((f"{name}.{member}", target))
    for label, fn in callables:
        fn = getattr(fn, "__func__", fn)
        if inspect.isfunction(fn):
            assert "return" in fn.__annotations__, f"{label} has no return type"
