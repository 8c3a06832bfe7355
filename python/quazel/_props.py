"""Properties backed by a setter and a getter of the board API."""
from __future__ import annotations

from typing import Any, Callable, Iterator, Optional, Sequence, Tuple, TypeVar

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
        args = (self._index,) if indexed else ()
        return from_c(self._lib.get(getter, ctype, *args))

    fget.__annotations__ = {"return": pytype}
    fset = None
    if setter is not None:

        def fset(self: Any, value: Any) -> None:
            args = (self._index,) if indexed else ()
            self._lib.call(setter, *args, to_c(value))

        fset.__annotations__ = {"value": pytype, "return": None}
    return property(fget, fset, doc=doc)


class Part:
    """Base of the objects that stand for one numbered part of the board
    (an output, an input, a pin): ``_index`` is its number for the library,
    ``_lib`` the board's session (local or over the network)."""

    def __init__(self, index: int, session: Any) -> None:
        self._index = index
        self._lib = session

    def __repr__(self) -> str:
        return f"<quazel.{type(self).__name__} {self._index}>"


T = TypeVar("T")


class Parts(Sequence[T]):
    """A fixed row of parts, indexed like a tuple."""

    def __init__(self, items: Tuple[T, ...], session: Any) -> None:
        self._items = items
        self._lib = session

    def __getitem__(self, index: int) -> T:  # type: ignore[override]
        return self._items[index]

    def __len__(self) -> int:
        return len(self._items)

    def __iter__(self) -> Iterator[T]:
        return iter(self._items)
