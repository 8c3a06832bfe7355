"""Status codes of the board API and the exception that carries them."""
from __future__ import annotations

from enum import IntEnum
from typing import Optional, Tuple, Union


class Status(IntEnum):
    """Status codes returned by the board API (``QZ_OK``, ``QZ_E_*``)."""

    OK = 0
    E_EEPROM_OPEN = 1
    E_MEM_OPEN = 2
    E_MEM_CLOSE = 3
    E_MEM_MAP = 4
    E_MEM_UNMAP = 5
    E_OUT_OF_RANGE = 6
    E_LED_DIRECTION = 7
    E_READ_ONLY = 8
    E_WRITE_INPUT_PIN = 9
    E_PIN_NUMBER = 10
    E_UNINIT_ARGUMENT = 11
    E_CALIB_FIND = 12
    E_CALIB_READ = 13
    E_BUFFER_TOO_SMALL = 14
    E_INVALID_PARAMETER = 15
    E_UNSUPPORTED = 16
    E_NOT_NORMALIZED = 17
    E_BUS_OPEN = 18
    E_BUS_CLOSE = 19
    E_BUS_ACCESS = 20
    E_BUS_READ = 21
    E_BUS_WRITE = 22
    #: The trigger-level functions' answer to an unknown level selector.
    E_TRIG_LEVEL_SOURCE = 24


class QzError(RuntimeError):
    """A call into the board's libraries failed.

    ``code`` is the status the C function returned: a :class:`Status` for
    the board API's codes, else the plain number (the loader and gpiopower
    libraries answer -1, a front-end switch that did not move answers -1).
    ``text`` is the library's text for it, ``function`` the C function.

    From a board on the network, ``scpi`` is the SCPI error the server
    answered, (number, text), and a failure of the board's library keeps
    its status, text and function. A refusal of the server's own has the
    status of the same meaning (-222 "Data out of range" is
    :attr:`Status.E_OUT_OF_RANGE`, -224 "Illegal parameter value"
    :attr:`Status.E_INVALID_PARAMETER`), else the SCPI number.
    """

    code: Union[Status, int]
    text: str
    function: Optional[str]
    scpi: Optional[Tuple[int, str]]

    def __init__(self, code: int, text: str, function: Optional[str] = None, *,
                 scpi: Optional[Tuple[int, str]] = None) -> None:
        try:
            code = Status(code)
        except ValueError:
            pass
        self.code = code
        self.text = text
        self.function = function
        self.scpi = scpi
        super().__init__(code, text)

    def __str__(self) -> str:
        name = f" {self.code.name}" if isinstance(self.code, Status) else ""
        where = f"{self.function}: " if self.function else ""
        return f"{where}{self.text} (status {int(self.code)}{name})"
