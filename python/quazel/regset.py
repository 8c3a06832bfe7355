"""Register sets: write, compare or list the registers an XML file describes.

::

    quazel.regset.load("frontend.xml")                 # I2C device named in the file
    quazel.regset.compare("adc.xml", bus="spi")        # True when every register matches
    quazel.regset.print("adc.xml", bus="spi")

``bus`` is ``"i2c"`` (the default), ``"spi"`` (an SPI device reached
directly) or ``"spi-fpga"`` (through the FPGA's SPI master; load only).
``force`` claims an I2C address that a kernel driver holds. The loader's
messages go to standard output, tagged "[qz_i2c]" or "[qz_spi]"; with
``verbose`` it reports every register.
"""
from __future__ import annotations

import ctypes
import os
import sys
from typing import Callable, Dict, Tuple, Union

from . import _args, _lib
from .errors import QzError

PathLike = Union[str, bytes, "os.PathLike[str]"]

#: The buses a register-set file can name.
BUSES = ("i2c", "spi", "spi-fpga")

# (operation, bus) -> C function; pairs not listed do not exist.
_FUNCTIONS: Dict[Tuple[str, str], str] = {
    ("load", "i2c"): "qz_i2c_load", ("compare", "i2c"): "qz_i2c_compare",
    ("print", "i2c"): "qz_i2c_print",
    ("load", "spi"): "qz_spi_load", ("compare", "spi"): "qz_spi_compare",
    ("print", "spi"): "qz_spi_print",
    ("load", "spi-fpga"): "qz_spi_load_via_fpga",
}
_VERBOSE = {"i2c": "qz_i2c", "spi": "qz_spi", "spi-fpga": "qz_spi"}


def _flush_c_stdout() -> None:
    ctypes.CDLL(None).fflush(None)


def _run(operation: str, path: PathLike, bus: str, force: bool, verbose: bool) -> int:
    file = _args.path("path", path)
    if not isinstance(bus, str) or bus not in BUSES:
        raise ValueError(f"bus must be one of {', '.join(BUSES)}, not {bus!r}")
    name = _FUNCTIONS.get((operation, bus))
    if name is None:
        raise ValueError(f"{operation} is not available on bus {bus!r}")
    force = _args.flag("force", force)
    if force and bus != "i2c":
        raise ValueError("force applies to I2C devices only")
    verbose = _args.flag("verbose", verbose)

    lib = _lib.library("loader")
    fn: Callable = getattr(lib, name)
    args = (file, int(force)) if bus == "i2c" else (file,)
    prefix = _VERBOSE[bus]
    # The loader writes to the process's standard output: keep the order.
    sys.stdout.flush()
    if verbose:
        getattr(lib, f"{prefix}_enable_verbous")()
    try:
        result = fn(*args)
    finally:
        if verbose:
            getattr(lib, f"{prefix}_disable_verbous")()
        _flush_c_stdout()
    if result < 0:
        raise QzError(result, f"register-set file {os.fsdecode(file)!r} could not be read or "
                              "lacks a required element or attribute", name)
    return result


def load(path: PathLike, bus: str = "i2c", force: bool = False, verbose: bool = False) -> None:
    """Write the chosen value of every register of the file into the device.

    A register the bus does not take is reported and skipped.
    """
    _run("load", path, bus, force, verbose)


def compare(path: PathLike, bus: str = "i2c", force: bool = False,
            verbose: bool = False) -> bool:
    """Whether every register the file writes holds its value on the device."""
    return _run("compare", path, bus, force, verbose) == 0


def print(path: PathLike, bus: str = "i2c", force: bool = False) -> None:  # noqa: A001
    """List every register of the file with the value the device holds."""
    _run("print", path, bus, force, False)


__all__ = ["BUSES", "load", "compare", "print"]
