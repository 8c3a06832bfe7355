"""The calibration record and the calibration procedures: ``board.calibration``."""
from __future__ import annotations

import ctypes
from ctypes import c_uint32
from dataclasses import dataclass
from typing import Any, List, Sequence, Tuple, Union

from . import _args, _lib
from ._lib import CalibParams, CalibWordCheck
from .enums import CALIB_WORD_COUNT, AcqGain, CalibVerdict
from .errors import Status


@dataclass(frozen=True)
class WordCheck:
    """How one word of a record compares with what a working board holds.

    ``value`` is the word in volts (full-scale words) or codes (offsets),
    ``low`` and ``high`` bound the plausible band in the same unit.
    """

    name: str
    verdict: CalibVerdict
    value: float
    low: float
    high: float

    @property
    def ok(self) -> bool:
        """Whether the word lies in its band."""
        return self.verdict == CalibVerdict.OK


@dataclass
class CalibrationRecord:
    """The board's calibration record: 24 words, as stored in its EEPROM.

    ``*_fs`` words are full-scale codes (volts / 100 * 2**32, see
    :func:`full_scale_to_volts`); ``*_offs`` words are offsets in converter
    codes (8192 codes are one full scale). ``gen_*`` calibrate the outputs at
    gain x1 and x5, ``fe_*`` the inputs: block 4 is the 1 V range and block 2
    the 20 V range with DC coupling, blocks 3 and 1 the same ranges with AC
    coupling.
    """

    gen_ch1_fs: int = 0
    gen_ch2_fs: int = 0
    gen_ch1_offs: int = 0
    gen_ch2_offs: int = 0
    gen_ch1_fs_x5: int = 0
    gen_ch2_fs_x5: int = 0
    gen_ch1_offs_x5: int = 0
    gen_ch2_offs_x5: int = 0
    fe_ch1_fs_1: int = 0
    fe_ch2_fs_1: int = 0
    fe_ch1_offs_1: int = 0
    fe_ch2_offs_1: int = 0
    fe_ch1_fs_2: int = 0
    fe_ch2_fs_2: int = 0
    fe_ch1_offs_2: int = 0
    fe_ch2_offs_2: int = 0
    fe_ch1_fs_3: int = 0
    fe_ch2_fs_3: int = 0
    fe_ch1_offs_3: int = 0
    fe_ch2_offs_3: int = 0
    fe_ch1_fs_4: int = 0
    fe_ch2_fs_4: int = 0
    fe_ch1_offs_4: int = 0
    fe_ch2_offs_4: int = 0

    @classmethod
    def _from_words(cls, words: Sequence[int]) -> "CalibrationRecord":
        return cls(*words)

    def check(self) -> List[WordCheck]:
        """Each word's plausibility, in storage order.

        The library uses any record as it stands; a damaged one gives
        outputs and readings far off with every status OK. A full-scale word
        is plausible within 20 % of its nominal volts, an offset within 512
        codes of 0. The judgement is libqz's, of this computer (of a PC
        too, for a record read from a board on the network).
        """
        checks = (CalibWordCheck * CALIB_WORD_COUNT)()
        fn = _lib.qz().qz_CalibrationCheck
        code = fn(ctypes.byref(self._to_c()), checks)
        if code not in (Status.OK, Status.E_OUT_OF_RANGE):
            _lib.check(code, fn)
        return [WordCheck(name, CalibVerdict(c.verdict), c.value, c.low, c.high)
                for (name, _), c in zip(CalibParams._fields_, checks)]

    def _to_c(self) -> CalibParams:
        return CalibParams(*self._words())

    def _words(self) -> Tuple[int, ...]:
        """The words in storage order, each checked against its C type."""
        return tuple((_args.u32 if ctype is c_uint32 else _args.i32)(name, getattr(self, name))
                     for name, ctype in CalibParams._fields_)


def full_scale_to_volts(code: int) -> float:
    """Volts of a full-scale code (code 0 reads as 1.0 V)."""
    return float(_lib.qz().qz_cmn_CalibFullScaleToVoltage(_args.u32("code", code)))


def volts_to_full_scale(volts: float) -> int:
    """The full-scale code of ``volts`` (truncated; 0 for negative volts)."""
    return int(_lib.qz().qz_cmn_CalibFullScaleFromVoltage(_args.real("volts", volts)))


class Calibration:
    """The cached calibration record, its EEPROM copy, and the six procedures.

    The procedures measure with one-second captures (decimation 64, DC
    coupling) and leave the generator and acquisition as their last
    measurement did. The front-end ones expect a known level on the input
    (0 V for the offset, ``reference`` volts for the scale), the back-end
    ones each output looped back to the input of the same number. With
    ``store=True`` results go into the EEPROM and the cache; with
    ``store=False`` the EEPROM is left alone and the record returned is the
    cached one with the measured words replaced.
    """

    def __init__(self, session: Any) -> None:
        self._lib = session

    def __repr__(self) -> str:
        return "<quazel.Calibration>"

    @property
    def record(self) -> CalibrationRecord:
        """The record in use (the library's cache)."""
        return CalibrationRecord._from_words(self._lib.calibration_record())

    def reload(self) -> None:
        """Read the EEPROM record into the cache."""
        self._lib.call("qz_CalibInit")

    def write(self, record: CalibrationRecord) -> None:
        """Write ``record`` to the EEPROM and put it in use."""
        if not isinstance(record, CalibrationRecord):
            raise TypeError(f"record must be a CalibrationRecord, not {type(record).__name__}")
        self._lib.write_calibration(record._words())

    def reset(self) -> None:
        """Write the nominal record (no offsets, nominal full scales) and put it in use."""
        self._lib.call("qz_CalibrationReset")

    def restore(self) -> None:
        """Write back, and use, the record the EEPROM held when the last procedure started."""
        self._lib.call("qz_CalibrationSetCachedParams")

    def _measure(self, fn: str, channel: object, argument: object,
                 store: bool) -> CalibrationRecord:
        ch = _args.channel(channel)
        args = (ch,) if argument is None else (ch, argument)
        return CalibrationRecord._from_words(
            self._lib.calibrate(fn, *args, store=_args.flag("store", store)))

    def front_end_offset(self, channel: int, gain: Union[AcqGain, int] = AcqGain.LV, *,
                         store: bool = True) -> CalibrationRecord:
        """Input offset of a range, measured with the input at 0 V.

        Sets the range's full-scale word to 0 (1.0 V): run the scale
        procedure of the same range next.
        """
        gain = _args.member("gain", AcqGain, gain)
        return self._measure("qz_CalibrateFrontEndOffset", channel, int(gain), store)

    def front_end_scale_lv(self, channel: int, reference: float, *,
                           store: bool = True) -> CalibrationRecord:
        """Input full scale of the 1 V range, with ``reference`` volts on the input."""
        return self._measure("qz_CalibrateFrontEndScaleLV", channel,
                             _args.real("reference", reference), store)

    def front_end_scale_hv(self, channel: int, reference: float, *,
                           store: bool = True) -> CalibrationRecord:
        """Input full scale of the 20 V range, with ``reference`` volts on the input."""
        return self._measure("qz_CalibrateFrontEndScaleHV", channel,
                             _args.real("reference", reference), store)

    def back_end_offset(self, channel: int) -> CalibrationRecord:
        """Output offset (gain x1) from a 0 V level; always stored."""
        self._lib.call("qz_CalibrateBackEndOffset", _args.channel(channel))
        return self.record

    def back_end_scale(self, channel: int) -> CalibrationRecord:
        """Output full scale (gain x1) from a 0.8 V level; always stored."""
        self._lib.call("qz_CalibrateBackEndScale", _args.channel(channel))
        return self.record

    def back_end(self, channel: int, *, store: bool = True) -> CalibrationRecord:
        """Output offset and full scale (gain x1) from a 0.8 V sine and three DC levels."""
        return self._measure("qz_CalibrateBackEnd", channel, None, store)
