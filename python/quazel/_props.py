"""Properties backed by a setter and a getter of the board API."""
from __future__ import annotations

from typing import Any, Callable, Optional

from . import _lib

Convert = Callable[[Any], Any]


def _same(value: Any) -> Any:
    return value


def setting(getter: str, setter: Optional[str], ctype: type, pytype: type, doc: str,
            to_c: Convert = _same, from_c: Convert = _same, indexed: bool = True) -> property:
    """A property over ``getter`` (and ``setter``, when given).

    Indexed settings pass the object's ``_index`` (a channel or pin) first.
    ``to_c`` checks and converts a value before the call; ``from_c`` makes
    the Python value of what was read.
    """

    def fget(self: Any) -> Any:
        fn = getattr(self._lib, getter)
        args = (self._index,) if indexed else ()
        return from_c(_lib.get(fn, ctype, *args))

    fget.__annotations__ = {"return": pytype}
    fset = None
    if setter is not None:

        def fset(self: Any, value: Any) -> None:
            fn = getattr(self._lib, setter)
            args = (self._index,) if indexed else ()
            _lib.call(fn, *args, to_c(value))

        fset.__annotations__ = {"value": pytype, "return": None}
    return property(fget, fset, doc=doc)
