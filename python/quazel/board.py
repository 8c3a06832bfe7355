"""The board: ``with quazel.Board() as board:``, housekeeping and analog pins."""
from __future__ import annotations

from ctypes import c_bool, c_float, c_int, c_uint32, c_uint64
from functools import partial
from types import TracebackType
from typing import Any, Optional, Tuple, Type

from . import _args, _lib, _scpi
from ._props import Part, Parts, setting
from .acquisition import Acquisition
from .calibration import Calibration
from .enums import DPIN_LAST, PinDirection, PinState, TriggerLevelSource
from .generator import Generators

#: Analog pins of each kind.
ANALOG_PINS = 4
#: Where the combined analog pin numbers of the inputs start.
_ANALOG_INPUT_BASE = 4


def version() -> str:
    """The board API library's version text, "<version> (<revision>)"."""
    return _lib.qz().qz_GetVersion().decode()


class DigitalPinIO(Part):
    """One digital pin: an LED (0-7), an expansion P line (8-15) or N line (16-47)."""

    direction = setting("qz_DpinGetDirection", "qz_DpinSetDirection", c_int, PinDirection,
                        "A :class:`PinDirection`; LEDs are outputs only.",
                        partial(_args.member, "direction", PinDirection), PinDirection)
    state = setting("qz_DpinGetState", "qz_DpinSetState", c_int, PinState,
                    "A :class:`PinState`: set, the level driven (outputs only); read, the LED "
                    "or the level seen on the line.",
                    partial(_args.member, "state", PinState), PinState)


class DigitalPins(Parts[DigitalPinIO]):
    """``board.pins[n]`` for pins 0 to 47 (see :class:`DigitalPin`)."""

    def __init__(self, session: Any) -> None:
        super().__init__(tuple(DigitalPinIO(n, session) for n in range(DPIN_LAST + 1)), session)

    def __getitem__(self, pin: int) -> DigitalPinIO:  # type: ignore[override]
        return self._items[_args.integer("pin", pin, 0, DPIN_LAST)]

    def reset(self) -> None:
        """All expansion lines inputs driving low, LEDs off, loop-back off."""
        self._lib.call("qz_DpinReset")


class ExpansionBank:
    """A bank of expansion lines (``board.expansion_p``, ``board.expansion_n``),
    as bit masks: bit n is line n."""

    def __init__(self, name: str, session: Any) -> None:
        self._name = name
        self._lib = session

    def __repr__(self) -> str:
        return f"<quazel.ExpansionBank {self._name}>"

    @property
    def direction(self) -> int:
        """Bit n set: line n is an output."""
        return self._lib.get(f"qz_GPIO{self._name}GetDirection", c_uint32)

    @direction.setter
    def direction(self, mask: int) -> None:
        self._lib.call(f"qz_GPIO{self._name}SetDirection", _args.u32("mask", mask))

    @property
    def seen(self) -> int:
        """The levels seen on the lines, inputs included."""
        return self._lib.get(f"qz_GPIO{self._name}GetState", c_uint32)

    def drive(self, mask: int) -> None:
        """Set the levels the output lines drive."""
        self._lib.call(f"qz_GPIO{self._name}SetState", _args.u32("mask", mask))


class AnalogOutput(Part):
    """A slow analog output, 0 to 1.8 V (raw 0 to 156)."""

    volts = setting("qz_AOpinGetValue", "qz_AOpinSetValue", c_float, float,
                    "Output level in volts.", partial(_args.real, "volts"))
    raw = setting("qz_AOpinGetValueRaw", "qz_AOpinSetValueRaw", c_uint32, int,
                  "Output level as the raw value, 0 to 156.", partial(_args.u32, "raw"))

    @property
    def range(self) -> Tuple[float, float]:
        """Lowest and highest level in volts."""
        return self._lib.analog_range(self._index)


class AnalogInput(Part):
    """A slow analog input of the XADC converter, 0 to 7.0 V (raw 0 to 4095)."""

    volts = setting("qz_AIpinGetValue", None, c_float, float, "Input level in volts (read only).")
    raw = setting("qz_AIpinGetValueRaw", None, c_uint32, int,
                  "Input level as the converter's raw value, 0 to 4095 (read only).")

    @property
    def range(self) -> Tuple[float, float]:
        """Lowest and highest level in volts."""
        return self._lib.analog_range(_ANALOG_INPUT_BASE + self._index)


class AnalogOutputs(Parts[AnalogOutput]):
    """``board.analog_out[k]``, k = 0 to 3."""

    def reset(self) -> None:
        """All analog outputs to 0 V."""
        self._lib.call("qz_AOpinReset")


class Board:
    """The board API, open for this process.

    ::

        with quazel.Board() as board:        # reset=True puts every block into its defaults
            board.gen[0].configure(frequency=1000, amplitude=0.5, enabled=True)
            capture = board.acq.capture(trigger=quazel.AcqTrigger.CH1_RISING)

    Opening maps the FPGA's register windows and reads the calibration
    record; ``reset=False`` (the default) writes no register, so the board
    goes on doing what it did. Closing releases the library; the FPGA keeps
    its settings. One Board can be open in a process at a time, since the
    library has one state per process. Threads may share it: its calls to
    the library take turns. After :meth:`close` every call raises
    :class:`~quazel.QzError`; a Board dropped open is released once nothing
    refers to it or its parts (at the latest at exit), with a
    :class:`ResourceWarning` as an unclosed file gives.

    ``remote="host:port"`` (or :func:`connect`) reaches a board on the
    network through its ``qz-server`` instead, with the same attributes,
    values and exceptions; any number of remote boards may be open. What
    only the board's own programs do (:mod:`quazel.regset`,
    :mod:`quazel.power`, :mod:`quazel.sim`) stays local. ``timeout`` is the
    seconds a remote answer may take beyond a capture's own wait.

    Attributes: :attr:`gen` (both outputs), :attr:`acq` (acquisition),
    :attr:`calibration`, :attr:`pins`, :attr:`expansion_p`,
    :attr:`expansion_n`, :attr:`analog_out`, :attr:`analog_in`.
    """

    gen: Generators
    acq: Acquisition
    calibration: Calibration
    pins: DigitalPins
    expansion_p: ExpansionBank
    expansion_n: ExpansionBank
    analog_out: AnalogOutputs
    analog_in: Tuple[AnalogInput, ...]

    def __init__(self, reset: bool = False, *, remote: Optional[str] = None,
                 timeout: float = _scpi.DEFAULT_TIMEOUT) -> None:
        reset = _args.flag("reset", reset)
        if remote is None:
            session: Any = _lib.Session(reset)
        else:
            session = _scpi.ScpiSession(remote, reset, timeout)
        self._lib = session
        self.gen = Generators(session)
        self.acq = Acquisition(session)
        self.calibration = Calibration(session)
        self.pins = DigitalPins(session)
        self.expansion_p = ExpansionBank("p", session)
        self.expansion_n = ExpansionBank("n", session)
        self.analog_out = AnalogOutputs(tuple(AnalogOutput(k, session) for k in range(ANALOG_PINS)),
                                        session)
        self.analog_in = tuple(AnalogInput(k, session) for k in range(ANALOG_PINS))

    def close(self) -> None:
        """Release the library, or end the connection to a remote board (the
        board keeps playing and acquiring). Idempotent."""
        self._lib.close()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._lib.closed

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    @property
    def remote(self) -> Optional[str]:
        """``host:port`` of a board reached over the network; ``None`` for this process's own."""
        return self._lib.remote

    def __repr__(self) -> str:
        where = f" {self.remote}" if self.remote else ""
        return f"<quazel.Board{where} {'closed' if self.closed else 'open'}>"

    def reset(self) -> None:
        """Digital pins, analog outputs, generator and acquisition to their defaults."""
        self._lib.call("qz_Reset")
        self.acq._trigger = None

    id = setting("qz_IdGetID", None, c_uint32, int, "Board identification word (read only).",
                 indexed=False)
    dna = setting("qz_IdGetDNA", None, c_uint64, int, "64-bit device DNA (read only).",
                  indexed=False)
    leds = setting("qz_LEDGetState", "qz_LEDSetState", c_uint32, int,
                   "The eight LEDs as a bit mask: bit n is LED n.", partial(_args.u32, "leds"),
                   indexed=False)
    pll_enabled = setting("qz_GetPllControlEnable", "qz_SetPllControlEnable", c_bool, bool,
                          "The PLL control enable bit.", partial(_args.flag, "pll_enabled"),
                          indexed=False)
    pll_locked = setting("qz_GetPllControlLocked", None, c_bool, bool,
                         "Whether the PLL is locked (read only).", indexed=False)

    def set_digital_loop(self, enabled: bool) -> None:
        """Switch the loop-back of the expansion lines (P line n to N line n) on or off."""
        self._lib.call("qz_EnableDigitalLoop", int(_args.flag("enabled", enabled)))

    @property
    def ext_trigger_level(self) -> float:
        """Threshold of the external trigger input in volts, 0 to 9.9 (the sign is
        ignored, higher levels are limited); 0.0 while its DAC is powered down."""
        return float(self._lib.get("qz_AcqGetTriggerLevel", c_float, TriggerLevelSource.EXT))

    @ext_trigger_level.setter
    def ext_trigger_level(self, volts: float) -> None:
        self._lib.call("qz_AcqSetTriggerLevel", TriggerLevelSource.EXT,
                       _args.real("ext_trigger_level", volts))


def connect(host: str, port: int = _scpi.DEFAULT_PORT, *, reset: bool = False,
            timeout: float = _scpi.DEFAULT_TIMEOUT) -> Board:
    """The board at ``host`` (a name or address; ``"host:port"`` too) reached
    over the network through its ``qz-server``: a :class:`Board` like the
    local one. ``with quazel.connect("board.lab") as board: ...``"""
    if not isinstance(host, str):
        raise TypeError(f"host must be a name or address, not {type(host).__name__}")
    port = _args.integer("port", port, 1, 65535)
    if host.startswith("[") or host.count(":") == 1:
        address = host  # it names its port
    else:
        address = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    return Board(reset, remote=address, timeout=timeout)
