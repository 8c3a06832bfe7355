"""Argument checks done before any C call: a value the C type cannot hold
is a TypeError or ValueError here, never a silently wrapped number.

Ranges the library itself judges (a frequency above 125 MHz, an analog
level above 1.8 V) are left to it: it answers with a status code.
"""
from __future__ import annotations

import math
import numbers
import os
from enum import IntEnum
from typing import Type, TypeVar, Union

import numpy as np

E = TypeVar("E", bound=IntEnum)

# numpy's kinds of real numbers: signed and unsigned integers, floats.
_REAL_KINDS = "iuf"


def integer(name: str, value: object, lo: int, hi: int) -> int:
    """An int in ``lo..hi``; bools are refused (they are not numbers here)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    if not lo <= value <= hi:
        raise ValueError(f"{name} must be {lo} to {hi}, not {value}")
    return value


def u32(name: str, value: object) -> int:
    return integer(name, value, 0, 0xFFFFFFFF)


def i32(name: str, value: object) -> int:
    return integer(name, value, -0x80000000, 0x7FFFFFFF)


def real(name: str, value: object) -> float:
    """A real number (NaN and infinities are passed on for the library to judge)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def finite(name: str, value: object) -> float:
    value = real(name, value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, not {value}")
    return value


def real_row(name: str, values: object, dtype: type) -> np.ndarray:
    """A one-dimensional array-like of real numbers as a contiguous array of
    ``dtype``; complex numbers, text and truth values are refused, not cast."""
    array = np.asarray(values)
    if array.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must be real numbers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
    return np.ascontiguousarray(array, dtype=dtype)


def flag(name: str, value: object) -> bool:
    """A truth value: bool, or the ints 0 and 1."""
    if isinstance(value, bool):
        return value
    if isinstance(value, numbers.Integral) and int(value) in (0, 1):
        return bool(value)
    raise TypeError(f"{name} must be True or False, not {value!r}")


def member(name: str, enum: Type[E], value: object) -> E:
    """A member of ``enum``, given as the member or its number."""
    if isinstance(value, enum):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a {enum.__name__}, not {type(value).__name__}")
    try:
        return enum(int(value))
    except ValueError:
        raise ValueError(f"{name} must be one of "
                         f"{', '.join(m.name for m in enum)}, not {value!r}") from None


def channel(value: object) -> int:
    """A board API channel index, 0 or 1."""
    return integer("channel", value, 0, 1)


def as_enum(enum: Type[E], value: int) -> Union[E, int]:
    """The member for a number read back, or the number when it is none."""
    try:
        return enum(value)
    except ValueError:
        return value


def path(name: str, value: object) -> bytes:
    """A file system path as the bytes the C library takes."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{name} must be a path, not {type(value).__name__}")
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError(f"{name} must not contain a NUL character")
    return raw
