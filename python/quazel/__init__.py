"""Python interface of the Quazel measurement board.

::

    import quazel

    with quazel.Board() as board:
        out = board.gen[0]
        out.configure(waveform=quazel.Waveform.SINE, frequency=1000, amplitude=0.5, enabled=True)
        capture = board.acq.capture(trigger=quazel.AcqTrigger.CH1_RISING)
    print(capture.ch1.max())

:class:`Board` opens the board API (``libqz``); its attributes reach the
generator outputs (:class:`Generator`), the acquisition (:class:`Acquisition`,
captures as numpy arrays in :class:`Capture`), the calibration
(:class:`Calibration`), the digital and analog pins. :mod:`quazel.regset`
loads register sets, :mod:`quazel.power` switches the GPIO power mode and
:mod:`quazel.sim` makes emulated boards. Every failure the libraries report
raises :class:`QzError`. :func:`connect` reaches a board on the network
(through its ``qz-server``) with the same classes.

``libqz`` is found by its soname, or at the path in ``$QUAZEL_LIBQZ``
(likewise ``$QUAZEL_LIBQZLOADER`` and ``$QUAZEL_LIBGPIOPOWER``).
"""
import importlib
from types import ModuleType

from ._lib import LibraryNotFoundError
from .acquisition import Acquisition, Capture, Input
from .board import (AnalogInput, AnalogOutput, AnalogOutputs, Board, DigitalPinIO, DigitalPins,
                    ExpansionBank, connect, version)
from .calibration import (Calibration, CalibrationRecord, WordCheck, full_scale_to_volts,
                          volts_to_full_scale)
from .enums import (ADC_RATE, BUFFER_SIZE, DPIN_LAST, AcqGain, AcqTrigger, AnalogPin, CalibVerdict,
                    Channel, Coupling, Decimation, DigitalPin, GenGain, GenMode, GenTriggerSource,
                    PinDirection, PinState, TriggerLevelSource, TriggerState, Waveform)
from .errors import QzError, Status
from .generator import Generator, Generators

__version__ = "1.0.0"

_SUBMODULES = ("power", "regset", "sim")


def __getattr__(name: str) -> ModuleType:
    # Submodules load on first use, so "python3 -m quazel.sim" runs the one copy.
    if name in _SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "Board", "connect", "Generator", "Generators", "Acquisition", "Input", "Capture",
    "Calibration",
    "CalibrationRecord", "WordCheck", "CalibVerdict", "full_scale_to_volts", "volts_to_full_scale", "DigitalPins",
    "DigitalPinIO", "ExpansionBank", "AnalogOutput", "AnalogOutputs", "AnalogInput", "version",
    "QzError", "Status", "LibraryNotFoundError", "Waveform", "GenMode", "GenTriggerSource",
    "GenGain", "AcqGain", "AcqTrigger", "Coupling", "Decimation", "TriggerLevelSource",
    "TriggerState", "PinDirection", "PinState", "DigitalPin", "AnalogPin", "Channel",
    "BUFFER_SIZE", "DPIN_LAST", "ADC_RATE", "regset", "power", "sim",
]
