"""Finding the board's C libraries and declaring the functions used from them;
the :class:`Session` through which one Board's objects call libqz.

Each library is found by its soname through the dynamic loader (so
``LD_LIBRARY_PATH`` and the system's library directories apply), or at the
path an environment variable names. Libraries are loaded on first use, so
``import quazel`` works on a machine without them.
"""
from __future__ import annotations

import ctypes
import gc
import os
import threading
import time
import warnings
import weakref
from ctypes import (POINTER, c_bool, c_char_p, c_float, c_int, c_int32, c_int64, c_uint32,
                    c_uint64, c_void_p)
from typing import Callable, Dict, Optional, Sequence, Tuple

import numpy as np

from .enums import BUFFER_SIZE, TriggerState
from .errors import QzError, Status


class LibraryNotFoundError(OSError):
    """A C library of the board could not be loaded."""


class CalibParams(ctypes.Structure):
    """``qz_calib_params_t``: 24 32-bit words."""

    _fields_ = [
        ("gen_ch1_fs", c_uint32), ("gen_ch2_fs", c_uint32),
        ("gen_ch1_offs", c_int32), ("gen_ch2_offs", c_int32),
        ("gen_ch1_fs_x5", c_uint32), ("gen_ch2_fs_x5", c_uint32),
        ("gen_ch1_offs_x5", c_int32), ("gen_ch2_offs_x5", c_int32),
        ("fe_ch1_fs_1", c_uint32), ("fe_ch2_fs_1", c_uint32),
        ("fe_ch1_offs_1", c_int32), ("fe_ch2_offs_1", c_int32),
        ("fe_ch1_fs_2", c_uint32), ("fe_ch2_fs_2", c_uint32),
        ("fe_ch1_offs_2", c_int32), ("fe_ch2_offs_2", c_int32),
        ("fe_ch1_fs_3", c_uint32), ("fe_ch2_fs_3", c_uint32),
        ("fe_ch1_offs_3", c_int32), ("fe_ch2_offs_3", c_int32),
        ("fe_ch1_fs_4", c_uint32), ("fe_ch2_fs_4", c_uint32),
        ("fe_ch1_offs_4", c_int32), ("fe_ch2_offs_4", c_int32),
    ]


class CalibWordCheck(ctypes.Structure):
    """``qz_calib_word_check_t``."""

    _fields_ = [("verdict", c_int), ("value", c_float), ("low", c_float), ("high", c_float)]


Prototype = Tuple[object, Sequence[object]]

_i = c_int
_pb = POINTER(c_bool)
_pu32 = POINTER(c_uint32)
_pf = POINTER(c_float)
_pi = POINTER(c_int)

# Every function below returns a status code unless its restype says otherwise.
QZ_PROTOTYPES: Dict[str, Prototype] = {
    "qz_GetVersion": (c_char_p, ()),
    "qz_GetError": (c_char_p, (_i,)),
    "qz_InitReset": (_i, (_i,)),
    "qz_Release": (_i, ()),
    "qz_Reset": (_i, ()),
    "qz_CalibInit": (_i, ()),
    # Housekeeping and digital pins.
    "qz_IdGetID": (_i, (_pu32,)),
    "qz_IdGetDNA": (_i, (POINTER(c_uint64),)),
    "qz_LEDSetState": (_i, (c_uint32,)),
    "qz_LEDGetState": (_i, (_pu32,)),
    "qz_GPIOpSetDirection": (_i, (c_uint32,)),
    "qz_GPIOpGetDirection": (_i, (_pu32,)),
    "qz_GPIOnSetDirection": (_i, (c_uint32,)),
    "qz_GPIOnGetDirection": (_i, (_pu32,)),
    "qz_GPIOpSetState": (_i, (c_uint32,)),
    "qz_GPIOpGetState": (_i, (_pu32,)),
    "qz_GPIOnSetState": (_i, (c_uint32,)),
    "qz_GPIOnGetState": (_i, (_pu32,)),
    "qz_DpinReset": (_i, ()),
    "qz_DpinSetDirection": (_i, (_i, _i)),
    "qz_DpinGetDirection": (_i, (_i, _pi)),
    "qz_DpinSetState": (_i, (_i, _i)),
    "qz_DpinGetState": (_i, (_i, _pi)),
    "qz_EnableDigitalLoop": (_i, (_i,)),
    "qz_GetPllControlEnable": (_i, (_pb,)),
    "qz_SetPllControlEnable": (_i, (c_bool,)),
    "qz_GetPllControlLocked": (_i, (_pb,)),
    # Analog pins.
    "qz_AOpinSetValueRaw": (_i, (_i, c_uint32)),
    "qz_AOpinSetValue": (_i, (_i, c_float)),
    "qz_AOpinGetValueRaw": (_i, (_i, _pu32)),
    "qz_AOpinGetValue": (_i, (_i, _pf)),
    "qz_AOpinReset": (_i, ()),
    "qz_AIpinGetValueRaw": (_i, (_i, _pu32)),
    "qz_AIpinGetValue": (_i, (_i, _pf)),
    "qz_ApinGetRange": (_i, (_i, _pf, _pf)),
    # Generator.
    "qz_GenReset": (_i, ()),
    "qz_GenOutEnable": (_i, (_i,)),
    "qz_GenOutDisable": (_i, (_i,)),
    "qz_GenOutIsEnabled": (_i, (_i, _pb)),
    "qz_GenAmp": (_i, (_i, c_float)),
    "qz_GenGetAmp": (_i, (_i, _pf)),
    "qz_GenOffset": (_i, (_i, c_float)),
    "qz_GenGetOffset": (_i, (_i, _pf)),
    "qz_GenFreq": (_i, (_i, c_float)),
    "qz_GenGetFreq": (_i, (_i, _pf)),
    "qz_GenPhase": (_i, (_i, c_float)),
    "qz_GenGetPhase": (_i, (_i, _pf)),
    "qz_GenWaveform": (_i, (_i, _i)),
    "qz_GenGetWaveform": (_i, (_i, _pi)),
    "qz_GenArbWaveform": (_i, (_i, c_void_p, c_uint32)),
    "qz_GenGetArbWaveform": (_i, (_i, c_void_p, _pu32)),
    "qz_GenDutyCycle": (_i, (_i, c_float)),
    "qz_GenGetDutyCycle": (_i, (_i, _pf)),
    "qz_GenMode": (_i, (_i, _i)),
    "qz_GenGetMode": (_i, (_i, _pi)),
    "qz_GenBurstCount": (_i, (_i, _i)),
    "qz_GenGetBurstCount": (_i, (_i, _pi)),
    "qz_GenBurstRepetitions": (_i, (_i, _i)),
    "qz_GenGetBurstRepetitions": (_i, (_i, _pi)),
    "qz_GenBurstPeriod": (_i, (_i, c_uint32)),
    "qz_GenGetBurstPeriod": (_i, (_i, _pu32)),
    "qz_GenTriggerSource": (_i, (_i, _i)),
    "qz_GenGetTriggerSource": (_i, (_i, _pi)),
    "qz_GenTrigger": (_i, (c_uint32,)),
    "qz_SetEnableTempProtection": (_i, (_i, c_bool)),
    "qz_GetEnableTempProtection": (_i, (_i, _pb)),
    "qz_SetLatchTempAlarm": (_i, (_i, c_bool)),
    "qz_GetLatchTempAlarm": (_i, (_i, _pb)),
    "qz_GetRuntimeTempAlarm": (_i, (_i, _pb)),
    "qz_GenSetGainOut": (_i, (_i, _i)),
    "qz_GenGetGainOut": (_i, (_i, _pi)),
    # Acquisition.
    "qz_AcqSetDecimation": (_i, (_i,)),
    "qz_AcqGetDecimation": (_i, (_pi,)),
    "qz_AcqGetDecimationFactor": (_i, (_pu32,)),
    "qz_AcqGetSamplingRateHz": (_i, (_pf,)),
    "qz_AcqSetAveraging": (_i, (c_bool,)),
    "qz_AcqGetAveraging": (_i, (_pb,)),
    "qz_AcqSetArmKeep": (_i, (c_bool,)),
    "qz_AcqGetArmKeep": (_i, (_pb,)),
    "qz_AcqSetTriggerSrc": (_i, (c_uint32,)),
    "qz_AcqGetTriggerSrc": (_i, (_pu32,)),
    "qz_AcqGetTriggerState": (_i, (_pi,)),
    "qz_AcqSetTriggerDelay": (_i, (c_int32,)),
    "qz_AcqGetTriggerDelay": (_i, (POINTER(c_int32),)),
    "qz_AcqSetTriggerDelayNs": (_i, (c_int64,)),
    "qz_AcqGetTriggerDelayNs": (_i, (POINTER(c_int64),)),
    "qz_AcqGetPreTriggerCounter": (_i, (_pu32,)),
    "qz_AcqSetGain": (_i, (_i, _i)),
    "qz_AcqGetGain": (_i, (_i, _pi)),
    "qz_AcqGetGainV": (_i, (_i, _pf)),
    "qz_AcqSetTriggerLevel": (_i, (_i, c_float)),
    "qz_AcqGetTriggerLevel": (_i, (_i, _pf)),
    "qz_AcqSetTriggerHyst": (_i, (c_float,)),
    "qz_AcqGetTriggerHyst": (_i, (_pf,)),
    "qz_AcqSetAC_DC": (_i, (_i, _i)),
    "qz_AcqGetAC_DC": (_i, (_i, _pi)),
    "qz_AcqStart": (_i, ()),
    "qz_AcqStop": (_i, ()),
    "qz_AcqReset": (_i, ()),
    "qz_AcqGetWritePointer": (_i, (_pu32,)),
    "qz_AcqGetWritePointerAtTrig": (_i, (_pu32,)),
    # Buffers are passed as plain addresses of numpy arrays.
    "qz_AcqGetDataRaw": (_i, (_i, c_uint32, _pu32, c_void_p)),
    "qz_AcqGetDataV": (_i, (_i, c_uint32, _pu32, c_void_p)),
    "qz_AcqGetDataRawV2": (_i, (c_uint32, _pu32, c_void_p, c_void_p)),
    "qz_AcqGetDataV2": (_i, (c_uint32, _pu32, c_void_p, c_void_p)),
    # Calibration.
    "qz_GetCalibrationSettings": (CalibParams, ()),
    "qz_CalibrationReset": (_i, ()),
    "qz_CalibrationSetCachedParams": (_i, ()),
    "qz_CalibrationWriteParams": (_i, (CalibParams,)),
    "qz_CalibrationCheck": (_i, (POINTER(CalibParams), c_void_p)),
    "qz_CalibrateFrontEndOffset": (_i, (_i, _i, POINTER(CalibParams))),
    "qz_CalibrateFrontEndScaleLV": (_i, (_i, c_float, POINTER(CalibParams))),
    "qz_CalibrateFrontEndScaleHV": (_i, (_i, c_float, POINTER(CalibParams))),
    "qz_CalibrateBackEndOffset": (_i, (_i,)),
    "qz_CalibrateBackEndScale": (_i, (_i,)),
    "qz_CalibrateBackEnd": (_i, (_i, POINTER(CalibParams))),
    "qz_cmn_CalibFullScaleToVoltage": (c_float, (c_uint32,)),
    "qz_cmn_CalibFullScaleFromVoltage": (c_uint32, (c_float,)),
}

_s = c_char_p
LOADER_PROTOTYPES: Dict[str, Prototype] = {
    "qz_i2c_load": (_i, (_s, _i)),
    "qz_i2c_compare": (_i, (_s, _i)),
    "qz_i2c_print": (_i, (_s, _i)),
    "qz_i2c_enable_verbous": (None, ()),
    "qz_i2c_disable_verbous": (None, ()),
    "qz_spi_load": (_i, (_s,)),
    "qz_spi_compare": (_i, (_s,)),
    "qz_spi_print": (_i, (_s,)),
    "qz_spi_load_via_fpga": (_i, (_s,)),
    "qz_spi_enable_verbous": (None, ()),
    "qz_spi_disable_verbous": (None, ()),
}

GPIOPOWER_PROTOTYPES: Dict[str, Prototype] = {
    "qz_set_power_mode": (_i, (_i, _i)),
    "qz_get_power_mode": (_i, (_i,)),
}

#: ABI version of the libraries this package is written for.
SOVERSION = 1

# (environment variable naming a path, soname, prototypes)
_LIBRARIES = {
    "qz": ("QUAZEL_LIBQZ", f"libqz.so.{SOVERSION}", QZ_PROTOTYPES),
    "loader": ("QUAZEL_LIBQZLOADER", f"libqzloader.so.{SOVERSION}", LOADER_PROTOTYPES),
    "gpiopower": ("QUAZEL_LIBGPIOPOWER", f"libgpiopower.so.{SOVERSION}", GPIOPOWER_PROTOTYPES),
}

_loaded: Dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()


def _open(key: str) -> ctypes.CDLL:
    variable, soname, prototypes = _LIBRARIES[key]
    path = os.environ.get(variable)
    try:
        lib = ctypes.CDLL(path or soname)
    except OSError as exc:
        how = f"{variable}={path}" if path else f"{soname} (or name it in {variable})"
        raise LibraryNotFoundError(f"cannot load {how}: {exc}") from None
    for fname, (restype, argtypes) in prototypes.items():
        fn = getattr(lib, fname)
        fn.restype = restype
        fn.argtypes = list(argtypes)
    return lib


def library(key: str) -> ctypes.CDLL:
    """The loaded library ``"qz"``, ``"loader"`` or ``"gpiopower"``."""
    lib = _loaded.get(key)
    if lib is None:
        with _lock:
            lib = _loaded.get(key)
            if lib is None:
                lib = _loaded[key] = _open(key)
    return lib


def qz() -> ctypes.CDLL:
    """The board API library, libqz."""
    return library("qz")


def error_text(code: int) -> str:
    """The board API's text for a status code."""
    return qz().qz_GetError(code).decode()


def check(code: int, fn: Callable) -> None:
    """Raise :class:`QzError` for a non-zero board API status of ``fn``."""
    if code:
        raise QzError(code, error_text(code), getattr(fn, "__name__", None))


def call(fn: Callable, *args: object) -> None:
    """Call a board API function and raise on a non-zero status."""
    check(fn(*args), fn)


def get(fn: Callable, ctype: type, *args: object) -> object:
    """Call a getter whose last argument is an output of ``ctype``; its value."""
    out = ctype()
    check(fn(*args, ctypes.byref(out)), fn)
    return out.value


CLOSED_TEXT = "the quazel.Board is closed"


class _Opened:
    """libqz between one qz_InitReset and its qz_Release: the lock each call
    holds, and whether it is still open. Shared by a :class:`Session` and the
    finalizer that releases it when the session is dropped open."""

    def __init__(self, lib: ctypes.CDLL, session: "Session") -> None:
        self.lib = lib
        self.lock = threading.RLock()
        self.open = True
        self.session = weakref.ref(session)

    def release(self) -> None:
        with self.lock:
            if self.open:
                self.open = False
                self.lib.qz_Release()


def _release_dropped(opened: _Opened) -> None:
    # As a file does: the resource goes, with a word for whoever did not close it.
    warnings.warn("unclosed quazel.Board: released; close it, or open it with 'with'",
                  ResourceWarning)
    opened.release()


def _guarded(fn: Callable, opened: _Opened) -> Callable:
    lock = opened.lock

    def call(*args: object) -> object:
        with lock:
            if not opened.open:
                raise QzError(Status.E_MEM_MAP, CLOSED_TEXT, fn.__name__)
            return fn(*args)

    call.__name__ = fn.__name__
    return call


# The session open in this process (libqz has one state per process).
_sessions_lock = threading.Lock()
_current: Optional[_Opened] = None


def _still_open(opened: Optional[_Opened]) -> bool:
    if opened is None:
        return False
    with opened.lock:  # a release under way ends first
        return opened.open


class Session:
    """libqz opened for one :class:`~quazel.Board`, the one way its objects reach it.

    Attributes are libqz's functions, each holding the session's lock for its
    call, so threads that share a board take turns in the library and never
    see another call's arguments; once the session is closed they raise
    :class:`QzError`. A session nothing refers to any more is released (at
    the latest at interpreter exit) with a :class:`ResourceWarning`.

    The board's objects use the methods below, never the functions
    themselves, so that a board on the network
    (:class:`quazel._scpi.ScpiSession`) serves them the same way.
    """

    #: Where the board is: ``None`` for this process's own.
    remote: Optional[str] = None

    def __init__(self, reset: bool) -> None:
        global _current
        with _sessions_lock:
            if _still_open(_current):
                gc.collect()  # a board dropped in a reference cycle goes now
            if _still_open(_current):
                raise RuntimeError("a quazel.Board is already open in this process")
            lib = qz()
            try:
                call(lib.qz_InitReset, int(reset))
            except BaseException:
                # Windows mapped before the failing step stay mapped until released.
                lib.qz_Release()
                raise
            self._opened = _current = _Opened(lib, self)
            self._finalizer = weakref.finalize(self, _release_dropped, self._opened)
        #: Held by each call; hold it across calls that must not be interleaved.
        self.lock = self._opened.lock

    def __getattr__(self, name: str) -> Callable:
        if name.startswith("_"):  # not a function of the library
            raise AttributeError(name)
        fn = _guarded(getattr(self._opened.lib, name), self._opened)
        setattr(self, name, fn)  # found without this lookup from now on
        return fn

    @property
    def closed(self) -> bool:
        return not self._opened.open

    def close(self) -> None:
        """Release the library; idempotent."""
        self._finalizer.detach()
        self._opened.release()

    # ---- what the board's objects ask for

    def call(self, name: str, *args: object) -> None:
        """The libqz function ``name`` with ``args``; raises on a non-zero status."""
        call(getattr(self, name), *args)

    def get(self, name: str, ctype: type, *args: object) -> object:
        """The value a libqz getter writes to its last argument, of ``ctype``."""
        return get(getattr(self, name), ctype, *args)

    def analog_range(self, pin: int) -> Tuple[float, float]:
        """Lowest and highest level of an analog pin (0-3 outputs, 4-7 inputs)."""
        lo, hi = c_float(), c_float()
        call(self.qz_ApinGetRange, pin, ctypes.byref(lo), ctypes.byref(hi))
        return (lo.value, hi.value)

    def set_arbitrary(self, channel: int, samples: np.ndarray) -> None:
        """One period of float32 ``samples`` for an output's arbitrary waveform."""
        call(self.qz_GenArbWaveform, channel, samples.ctypes.data, samples.size)

    def arbitrary(self, channel: int) -> np.ndarray:
        """The arbitrary samples an output keeps (float32)."""
        data = np.empty(BUFFER_SIZE, dtype=np.float32)
        length = c_uint32(0)
        call(self.qz_GenGetArbWaveform, channel, data.ctypes.data, ctypes.byref(length))
        return data[:length.value]

    def read(self, start: Optional[int], count: int, raw: bool) -> np.ndarray:
        """Both buffers from ``start`` (None: the oldest sample), ``count`` each:
        shape (2, count), volts (float32) or codes (int16)."""
        if start is None:
            start = get(self.qz_AcqGetWritePointer, c_uint32) + 1
        return self._read(start, count, raw)

    def _read(self, start: int, count: int, raw: bool) -> np.ndarray:
        data = np.empty((2, count), dtype=np.int16 if raw else np.float32)
        if count == 0:
            return data
        # The array's address, a third of the cost of data.ctypes.data.
        address = ctypes.addressof(ctypes.c_char.from_buffer(data))
        # The size is the call's own: the library shortens it in place.
        size = c_uint32()
        size_ref = ctypes.byref(size)
        if raw:
            fn = self.qz_AcqGetDataRaw
            with self.lock:  # both rows from one moment
                for row in (0, 1):
                    size.value = count
                    check(fn(row, start, size_ref, address + row * count * 2), fn)
        else:
            fn = self.qz_AcqGetDataV2
            size.value = count
            code = fn(start, size_ref, address, address + count * 4)
            if code:
                check(code, fn)
        return data

    def arm(self, trigger: int) -> None:
        """Arm a capture anew, triggered by the source of code ``trigger``."""
        call(self.qz_AcqStop)
        time.sleep(0)  # the engine sees the disarm before the new arming
        call(self.qz_AcqStart)
        call(self.qz_AcqSetTriggerSrc, trigger)

    def wait(self, limit: Optional[float], poll: float) -> bool:
        """Whether the capture completes within ``limit`` seconds (None: wait
        for it), its status looked at every ``poll`` seconds."""
        # The time waited is the time slept: the board's own clock on an
        # emulated board (however slowly the emulator runs), the wall clock
        # within the polls' small cost on a real one.
        state = c_int(TriggerState.WAITING)
        fn = self.qz_AcqGetTriggerState
        waited = 0.0
        while True:
            time.sleep(poll)
            waited += poll
            check(fn(ctypes.byref(state)), fn)
            if state.value == TriggerState.TRIGGERED:
                return True
            if limit is not None and waited >= limit:
                return False

    def collect(self, raw: bool) -> Tuple[np.ndarray, int]:
        """Disarm, then both whole buffers oldest sample first, and the trigger
        sample's index in them."""
        # The status checks are inline: this path is timed against C's. No
        # other thread's call comes between the disarm and the buffers.
        word = c_uint32()
        word_ref = ctypes.byref(word)
        with self.lock:
            code = self.qz_AcqStop()
            if code:
                check(code, self.qz_AcqStop)
            code = self.qz_AcqGetWritePointer(word_ref)
            if code:
                check(code, self.qz_AcqGetWritePointer)
            oldest = (word.value + 1) % BUFFER_SIZE
            code = self.qz_AcqGetWritePointerAtTrig(word_ref)
            if code:
                check(code, self.qz_AcqGetWritePointerAtTrig)
            data = self._read(oldest, BUFFER_SIZE, raw)
        return data, (word.value - oldest) % BUFFER_SIZE

    def calibration_record(self) -> Tuple[int, ...]:
        """The record in use, its 24 words in storage order."""
        return _words(self.qz_GetCalibrationSettings())

    def write_calibration(self, words: Sequence[int]) -> None:
        """Write a record to the EEPROM and put it in use."""
        call(self.qz_CalibrationWriteParams, CalibParams(*words))
        call(self.qz_CalibInit)

    def calibrate(self, name: str, *args: object, store: bool) -> Tuple[int, ...]:
        """Run the procedure ``name``; the record it stored, or with ``store``
        false the record in use with the measured words replaced."""
        if store:
            call(getattr(self, name), *args, None)
            return self.calibration_record()
        out = self.qz_GetCalibrationSettings()
        call(getattr(self, name), *args, ctypes.byref(out))
        return _words(out)


def _words(params: CalibParams) -> Tuple[int, ...]:
    return tuple(getattr(params, name) for name, _ in CalibParams._fields_)
