"""The acquisition engine: ``board.acq``, its inputs and captures."""
from __future__ import annotations

from ctypes import c_bool, c_float, c_int, c_int32, c_int64, c_uint32
from dataclasses import dataclass
from functools import cached_property, partial
from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _args
from ._props import Part, setting
from .enums import (BUFFER_SIZE, AcqGain, AcqTrigger, Coupling, Decimation, TriggerLevelSource,
                    TriggerState)
from .errors import QzError

#: Highest trigger-source code the engine's 4-bit field holds.
TRIGGER_CODE_MAX = 15
# Polls of the trigger status come at least this often and at most this
# rarely: a buffer at decimation 1 lasts 65.5 us, at 65536 about 4.3 s.
_POLL_MIN_S = 100e-6
_POLL_MAX_S = 10e-3
_POLLS_PER_BUFFER = 8
# The nanoseconds the library's 64-bit delay takes (the end excluded).
_DELAY_NS_MIN = -2.0 ** 63
_DELAY_NS_END = 2.0 ** 63


@dataclass(eq=False)
class Capture:
    """Both acquisition buffers of one capture, oldest sample first.

    ``data`` has shape (2, n): row 0 is input 1, row 1 input 2, in volts
    (float32), or as calibrated converter codes (int16, -8192 to 8192) when
    ``raw``. ``trigger_index`` is the trigger sample's index; :attr:`time`
    is each sample's time in seconds from the trigger.
    """

    data: np.ndarray
    trigger_index: int
    sample_rate: float
    raw: bool = False

    @property
    def ch1(self) -> np.ndarray:
        """Input 1."""
        return self.data[0]

    @property
    def ch2(self) -> np.ndarray:
        """Input 2."""
        return self.data[1]

    def __len__(self) -> int:
        return int(self.data.shape[1])

    @cached_property
    def time(self) -> np.ndarray:
        """Seconds from the trigger sample for each sample (float64)."""
        return (np.arange(len(self), dtype=np.float64) - self.trigger_index) / self.sample_rate


class Input(Part):
    """One acquisition input: ``board.acq.input[0]`` is input 1."""

    def __init__(self, channel: int, session: Any) -> None:
        super().__init__(_args.channel(channel), session)

    gain = setting("qz_AcqGetGain", "qz_AcqSetGain", c_int, AcqGain,
                   "Input range, :class:`AcqGain` ``LV`` (1 V) or ``HV`` (20 V). The trigger "
                   "level and hysteresis keep their volts; one the new range can't hold is "
                   "refused.", partial(_args.member, "gain", AcqGain), AcqGain)
    range_v = setting("qz_AcqGetGainV", None, c_float, float,
                      "Full scale of the input range in volts, 1.0 or 20.0 (read only).")
    coupling = setting("qz_AcqGetAC_DC", "qz_AcqSetAC_DC", c_int, Coupling,
                       "Input coupling, :class:`Coupling` ``DC`` (the default) or ``AC``.",
                       partial(_args.member, "coupling", Coupling),
                       partial(_args.as_enum, Coupling))

    @property
    def trigger_level(self) -> float:
        """Level trigger threshold of this input, in volts."""
        source = TriggerLevelSource(self._index)
        return float(self._lib.get("qz_AcqGetTriggerLevel", c_float, source))

    @trigger_level.setter
    def trigger_level(self, volts: float) -> None:
        source = TriggerLevelSource(self._index)
        self._lib.call("qz_AcqSetTriggerLevel", source, _args.real("trigger_level", volts))


def _trigger_code(value: object) -> int:
    if isinstance(value, AcqTrigger):
        return int(value)
    return _args.integer("trigger", value, 0, TRIGGER_CODE_MAX)


class Acquisition:
    """The two-channel acquisition engine.

    ::

        acq = board.acq
        acq.decimation = 64                      # or Decimation.DIV64
        acq.input[0].trigger_level = 0.1
        capture = acq.capture(trigger=AcqTrigger.CH1_RISING)
        capture.ch1, capture.time, capture.trigger_index
    """

    #: Samples per buffer.
    buffer_size = BUFFER_SIZE

    def __init__(self, session: Any) -> None:
        self._lib = session
        self.input: Tuple[Input, Input] = (Input(0, session), Input(1, session))
        self._trigger: Optional[int] = None

    def __repr__(self) -> str:
        return "<quazel.Acquisition>"

    @property
    def decimation(self) -> Decimation:
        """Decimation, a :class:`Decimation`; set it as one or by its factor (``64``)."""
        return Decimation(self._lib.get("qz_AcqGetDecimation", c_int))

    @decimation.setter
    def decimation(self, value: Union[Decimation, int]) -> None:
        if not isinstance(value, Decimation):
            value = Decimation.from_factor(_args.u32("decimation", value))
        self._lib.call("qz_AcqSetDecimation", int(value))

    decimation_factor = setting("qz_AcqGetDecimationFactor", None, c_uint32, int,
                                "Converter samples per stored sample (read only).", indexed=False)
    sample_rate = setting("qz_AcqGetSamplingRateHz", None, c_float, float,
                          "Stored samples per second (read only).", indexed=False)
    averaging = setting("qz_AcqGetAveraging", "qz_AcqSetAveraging", c_bool, bool,
                        "Each stored sample is the mean of the converter samples it spans.",
                        partial(_args.flag, "averaging"), indexed=False)
    arm_keep = setting("qz_AcqGetArmKeep", "qz_AcqSetArmKeep", c_bool, bool,
                       "After a capture the engine writes on, the buffers rolling.",
                       partial(_args.flag, "arm_keep"), indexed=False)
    trigger_delay = setting("qz_AcqGetTriggerDelay", "qz_AcqSetTriggerDelay", c_int32, int,
                            "Samples written after the trigger sample, less 8192 (0: the trigger "
                            "in the middle of the buffer); at least -8192.",
                            partial(_args.i32, "trigger_delay"), indexed=False)
    hysteresis = setting("qz_AcqGetTriggerHyst", "qz_AcqSetTriggerHyst", c_float, float,
                         "Trigger hysteresis of both inputs, in volts.",
                         partial(_args.real, "hysteresis"), indexed=False)
    pre_trigger_count = setting("qz_AcqGetPreTriggerCounter", None, c_uint32, int,
                                "Samples written since arming before the trigger (read only).",
                                indexed=False)
    write_pointer = setting("qz_AcqGetWritePointer", None, c_uint32, int,
                            "Buffer position of the newest sample (read only).", indexed=False)
    trigger_pointer = setting("qz_AcqGetWritePointerAtTrig", None, c_uint32, int,
                              "Buffer position of the trigger sample (read only).", indexed=False)

    @property
    def trigger_delay_s(self) -> float:
        """The trigger delay in seconds; it keeps its duration when the decimation changes."""
        return self._lib.get("qz_AcqGetTriggerDelayNs", c_int64) * 1e-9

    @trigger_delay_s.setter
    def trigger_delay_s(self, seconds: float) -> None:
        seconds = _args.finite("trigger_delay_s", seconds)
        if not _DELAY_NS_MIN <= seconds * 1e9 < _DELAY_NS_END:
            raise ValueError(f"trigger_delay_s must be {_DELAY_NS_MIN * 1e-9:.6g} to "
                             f"{_DELAY_NS_END * 1e-9:.6g} seconds, not {seconds:g}")
        self._lib.call("qz_AcqSetTriggerDelayNs", round(seconds * 1e9))

    @property
    def trigger(self) -> Union[AcqTrigger, int]:
        """Trigger source, an :class:`AcqTrigger` (codes 0 to 15 the engine knows no name for
        read as plain ints). :meth:`capture` re-arms with the source last set here."""
        return _args.as_enum(AcqTrigger, self._lib.get("qz_AcqGetTriggerSrc", c_uint32))

    @trigger.setter
    def trigger(self, value: Union[AcqTrigger, int]) -> None:
        code = _trigger_code(value)
        self._lib.call("qz_AcqSetTriggerSrc", code)
        self._trigger = code

    @property
    def triggered(self) -> bool:
        """Whether the engine's trigger-status bit is set: the capture is complete."""
        return self._lib.get("qz_AcqGetTriggerState", c_int) == TriggerState.BIT_SET

    def start(self) -> None:
        """Arm the engine."""
        self._lib.call("qz_AcqStart")

    def stop(self) -> None:
        """Disarm the engine."""
        self._lib.call("qz_AcqStop")

    def reset(self) -> None:
        """All acquisition settings to their defaults, and the engine's writing reset."""
        self._lib.call("qz_AcqReset")
        self._trigger = None

    def read(self, start: Optional[int] = None, count: int = BUFFER_SIZE,
             raw: bool = False) -> np.ndarray:
        """Both buffers from position ``start`` (default: the oldest sample), ``count``
        samples each, wrapping past the end; an array of shape (2, count), in volts
        (float32) or, with ``raw``, calibrated codes (int16)."""
        count = _args.integer("count", count, 0, BUFFER_SIZE)
        if start is not None:
            start = _args.u32("start", start)
        return self._lib.read(start, count, _args.flag("raw", raw))

    def capture(self, timeout: Optional[float] = 1.0, *,
                trigger: Union[AcqTrigger, int, None] = None, raw: bool = False) -> Capture:
        """Arm, wait for the trigger and return both buffers as a :class:`Capture`.

        The trigger source is ``trigger``, else the one last given (to
        :attr:`trigger` or to a capture), else the one the engine holds. The trigger status is
        polled with sleeps between the polls (on an emulated board whose
        clock is exact only sleeps move it). Raises :class:`TimeoutError` when the capture
        is not complete after ``timeout`` seconds of waiting beyond the time a
        whole buffer takes to fill (16384 samples at the sampling rate, 4.3 s
        at decimation 65536), which no capture can take less than; ``None``:
        wait for ever. The engine is then disarmed.
        """
        if timeout is not None and not _args.real("timeout", timeout) >= 0:
            raise ValueError(f"timeout must be at least 0 seconds, not {timeout}")
        raw = _args.flag("raw", raw)
        if trigger is not None:
            code = _trigger_code(trigger)
        elif self._trigger is not None:
            code = self._trigger
        else:
            code = self._lib.get("qz_AcqGetTriggerSrc", c_uint32)
        if code == AcqTrigger.DISABLED:
            raise ValueError("no trigger source: set acq.trigger or pass trigger=")
        try:
            rate = float(self._lib.get("qz_AcqGetSamplingRateHz", c_float))
        except QzError as exc:
            # The register holds a factor no decimation setting writes.
            raise QzError(exc.code, f"{exc.text} (no known decimation: set acq.decimation)",
                          exc.function) from None
        poll = min(max(BUFFER_SIZE / rate / _POLLS_PER_BUFFER, _POLL_MIN_S), _POLL_MAX_S)

        self._lib.arm(code)
        if trigger is not None:
            self._trigger = code
        limit = None if timeout is None else timeout + BUFFER_SIZE / rate
        if not self._lib.wait(limit, poll):
            self.stop()
            raise TimeoutError(f"capture not complete within {limit:.6g} s")
        return self._collect(raw, rate)

    def _collect(self, raw: bool, rate: float) -> Capture:
        # The read-out of a complete capture: disarmed, then both whole
        # buffers, oldest sample first, into one numpy array; no other
        # thread's (or client's) call comes between.
        data, trigger_index = self._lib.collect(raw)
        return Capture(data, trigger_index, rate, raw)
