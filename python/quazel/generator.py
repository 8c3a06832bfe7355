"""The two generator outputs: ``board.gen[0]`` and ``board.gen[1]``."""
from __future__ import annotations

from ctypes import c_bool, c_float, c_int, c_uint32
from functools import partial
from typing import Any, Sequence, Union

import numpy as np

from . import _args
from ._props import Part, Parts, setting
from .enums import GenGain, GenMode, GenTriggerSource, Waveform
from .errors import QzError

ArrayLike = Union[Sequence[float], np.ndarray]

_ch = _args.channel
_freal = _args.real


class Generator(Part):
    """One output of the signal generator.

    Settings are properties that write the board when set and read it back
    when read; values the library refuses raise :class:`~quazel.QzError`::

        out = board.gen[0]
        out.configure(waveform=Waveform.SINE, frequency=1000, amplitude=0.5, enabled=True)
        out.frequency            # 1000.0, read back from the board
    """

    def __init__(self, channel: int, session: Any) -> None:
        super().__init__(_ch(channel), session)

    @property
    def channel(self) -> int:
        """The board API channel index (0 for output 1)."""
        return self._index

    @property
    def enabled(self) -> bool:
        """Whether the output plays (``False``: held at 0 V)."""
        return bool(self._lib.get("qz_GenOutIsEnabled", c_bool, self._index))

    @enabled.setter
    def enabled(self, value: bool) -> None:
        fn = "qz_GenOutEnable" if _args.flag("enabled", value) else "qz_GenOutDisable"
        self._lib.call(fn, self._index)

    frequency = setting("qz_GenGetFreq", "qz_GenFreq", c_float, float,
                        "Frequency in Hz, 0 to 125 MHz; read back in whole hertz.",
                        partial(_freal, "frequency"))
    amplitude = setting("qz_GenGetAmp", "qz_GenAmp", c_float, float,
                        "Amplitude in volts (peak), coded with the calibration of the gain in force.",
                        partial(_freal, "amplitude"))
    offset = setting("qz_GenGetOffset", "qz_GenOffset", c_float, float,
                     "DC offset in volts.", partial(_freal, "offset"))
    phase = setting("qz_GenGetPhase", "qz_GenPhase", c_float, float,
                    "Phase in degrees, -360 to 360 (read back as 0 to 360).",
                    partial(_freal, "phase"))
    duty_cycle = setting("qz_GenGetDutyCycle", "qz_GenDutyCycle", c_float, float,
                         "PWM duty cycle as a fraction of the period (1.0 and more: high throughout).",
                         partial(_freal, "duty_cycle"))
    waveform = setting("qz_GenGetWaveform", "qz_GenWaveform", c_int, Waveform,
                       "The shape played, a :class:`Waveform`.",
                       partial(_args.member, "waveform", Waveform), Waveform)
    mode = setting("qz_GenGetMode", "qz_GenMode", c_int, GenMode,
                   "Continuous play or bursts, a :class:`GenMode`.",
                   partial(_args.member, "mode", GenMode), GenMode)
    burst_count = setting("qz_GenGetBurstCount", "qz_GenBurstCount", c_int, int,
                          "Periods per burst (-1 writes 0: the output then plays continuously).",
                          partial(_args.i32, "burst_count"))
    burst_repetitions = setting("qz_GenGetBurstRepetitions", "qz_GenBurstRepetitions", c_int, int,
                                "Bursts per trigger, 1 to 50000, or -1 for endless (read back as 0).",
                                partial(_args.i32, "burst_repetitions"))
    burst_period_us = setting("qz_GenGetBurstPeriod", "qz_GenBurstPeriod", c_uint32, int,
                              "Microseconds from burst start to burst start, 1 to 500000000.",
                              partial(_args.u32, "burst_period_us"))
    trigger_source = setting("qz_GenGetTriggerSource", "qz_GenTriggerSource", c_int,
                             GenTriggerSource,
                             "What starts the output, a :class:`GenTriggerSource` "
                             "(a select value the FPGA holds outside it reads as a plain int).",
                             partial(_args.member, "trigger_source", GenTriggerSource),
                             partial(_args.as_enum, GenTriggerSource))
    temperature_protection = setting("qz_GetEnableTempProtection", "qz_SetEnableTempProtection",
                                     c_bool, bool,
                                     "Hold the output at 0 V while its driver is too hot.",
                                     partial(_args.flag, "temperature_protection"))
    temperature_alarm_latch = setting("qz_GetLatchTempAlarm", "qz_SetLatchTempAlarm", c_bool, bool,
                                      "Keep the temperature alarm set once it was raised.",
                                      partial(_args.flag, "temperature_alarm_latch"))
    temperature_alarm = setting("qz_GetRuntimeTempAlarm", None, c_bool, bool,
                                "Whether the output driver reports over-temperature (read only).")

    @property
    def gain(self) -> GenGain:
        """Output gain relay, :class:`GenGain` ``X1`` or ``X5``.

        Setting it switches the relay and rewrites the offset with the new
        gain's calibration; the amplitude keeps the code it was set with.
        """
        value = self._lib.get("qz_GenGetGainOut", c_int, self._index)
        return GenGain.X5 if value else GenGain.X1

    @gain.setter
    def gain(self, value: GenGain) -> None:
        gain = _args.member("gain", GenGain, value)
        try:
            self._lib.call("qz_GenSetGainOut", self._index, int(gain))
        except QzError as exc:
            if exc.code != -1:
                raise
            raise QzError(exc.code, "the front end did not switch the output gain",
                          exc.function) from None

    def configure(self, **settings: Any) -> "Generator":
        """Set several properties, in the order given; returns the output.

        ``out.configure(waveform=Waveform.SQUARE, frequency=2e3, enabled=True)``
        """
        for name, value in settings.items():
            if not isinstance(getattr(type(self), name, None), property) or name == "channel":
                raise TypeError(f"{name!r} is not a setting of a generator output")
            setattr(self, name, value)
        return self

    def arbitrary(self, samples: ArrayLike) -> None:
        """Play one period of ``samples`` (any 1-D array-like, each -1.0 to 1.0).

        At most 16384 samples; the rest of the table is zeroed. The waveform
        becomes :attr:`Waveform.ARBITRARY`.
        """
        data = _args.real_row("samples", samples, np.float32)
        self._lib.set_arbitrary(self._index, data)
        self.waveform = Waveform.ARBITRARY

    @property
    def arbitrary_samples(self) -> np.ndarray:
        """The arbitrary samples last given (float32), as the library keeps them."""
        return self._lib.arbitrary(self._index)

    def trigger(self) -> None:
        """Start a burst now (the output is put in burst mode, internal trigger)."""
        self._lib.call("qz_GenTrigger", self._index)

    def reset(self) -> None:
        """Put this output, and only it, into the generator's defaults.

        Disabled, 1000 Hz sine of 1.0 V, no offset, continuous on the
        internal trigger, phase 0, gain x1, one burst of one period.
        """
        self.enabled = False
        for fn, value in (("qz_GenFreq", 1000.0), ("qz_GenBurstRepetitions", 1),
                          ("qz_GenBurstPeriod", 1000), ("qz_GenWaveform", Waveform.SINE),
                          ("qz_GenOffset", 0.0), ("qz_GenAmp", 1.0),
                          ("qz_GenDutyCycle", 0.5), ("qz_GenMode", GenMode.CONTINUOUS),
                          ("qz_GenBurstCount", 1), ("qz_GenBurstPeriod", 1),
                          ("qz_GenTriggerSource", GenTriggerSource.INTERNAL),
                          ("qz_GenPhase", 0.0)):
            self._lib.call(fn, self._index, value)
        self.gain = GenGain.X1
        # The amplitude was coded with the gain in force before the switch.
        self.amplitude = 1.0


class Generators(Parts[Generator]):
    """Both outputs: ``board.gen[0]`` is output 1, ``board.gen[1]`` output 2."""

    def __init__(self, session: Any) -> None:
        super().__init__((Generator(0, session), Generator(1, session)), session)

    def reset(self) -> None:
        """Both outputs to the generator's defaults (see :meth:`Generator.reset`)."""
        self._lib.call("qz_GenReset")

    def trigger(self) -> None:
        """Start a burst on both outputs at once."""
        self._lib.call("qz_GenTrigger", 2)
