"""Power mode switched through one sysfs GPIO line (the gpiopower library).

::

    quazel.power.set(960, 1)      # line 960 an output driving 1
    quazel.power.get(960)         # 1

Each call exports the line, uses it and unexports it again; a line that is
already exported is refused. Failures raise :class:`~quazel.QzError`; the
library's "[qz_gpio]" message on standard error says why.
"""
from __future__ import annotations

from . import _args, _lib
from .errors import QzError

#: Highest kernel GPIO number the library takes.
LINE_MAX = 999_999_999


def _line(line: object) -> int:
    return _args.integer("line", line, 0, LINE_MAX)


def set(line: int, mode: int) -> None:  # noqa: A001
    """Make ``line`` an output driving ``mode`` (0 or 1)."""
    line = _line(line)
    mode = _args.integer("mode", mode, 0, 1)
    fn = _lib.library("gpiopower").qz_set_power_mode
    if fn(line, mode) != 0:
        raise QzError(-1, f"GPIO line {line} could not be set to {mode}", fn.__name__)


def get(line: int) -> int:
    """The level of ``line`` (the line is made an output first, as the library does)."""
    line = _line(line)
    fn = _lib.library("gpiopower").qz_get_power_mode
    value = fn(line)
    if value < 0:
        raise QzError(value, f"GPIO line {line} could not be read", fn.__name__)
    return int(value)


__all__ = ["LINE_MAX", "set", "get"]
