"""The board API's enumerations and constants, as Python enums.

Each enum mirrors one family of names of ``qz.h``; :data:`C_ENUMS` ties
each to its C type and names, so the package's tests can compare the two.
"""
from __future__ import annotations

from enum import IntEnum
from typing import Dict, Tuple, Type

from .errors import Status

#: Samples in each acquisition buffer and entries in each waveform table.
BUFFER_SIZE = 16384
#: Highest digital pin number (the LEDs, then the P and N expansion lines).
DPIN_LAST = 47
#: Sampling rate of the converters without decimation, in samples per second.
ADC_RATE = 250_000_000
#: Words in the calibration record.
CALIB_WORD_COUNT = 24
#: A plausible full-scale word lies within this fraction of its nominal volts.
CALIB_FULL_SCALE_BAND = 0.2
#: A plausible offset word lies within this many codes of 0.
CALIB_OFFSET_LIMIT = 512


class Channel(IntEnum):
    """Board API channel index: 0 is channel 1 (A), 1 is channel 2 (B)."""

    CH_1 = 0
    CH_2 = 1


class Waveform(IntEnum):
    """Shapes the generator plays."""

    SINE = 0
    SQUARE = 1
    TRIANGLE = 2
    RAMP_UP = 3
    RAMP_DOWN = 4
    DC = 5
    PWM = 6
    ARBITRARY = 7


class GenMode(IntEnum):
    """Generator operation: continuous or bursts of whole periods."""

    CONTINUOUS = 0
    BURST = 1
    #: Refused by the library with ``E_UNSUPPORTED``.
    RESERVED = 2


class GenTriggerSource(IntEnum):
    """What starts the generator of an output."""

    INTERNAL = 1
    EXT_2 = 2
    EXT_3 = 3
    #: Bursts gated by the external input.
    GATED_BURST = 4


class GenGain(IntEnum):
    """Output gain relay."""

    X1 = 0
    X5 = 1


class AcqGain(IntEnum):
    """Input range: ``LV`` is the 1 V range, ``HV`` the 20 V range."""

    LV = 0
    HV = 1


class Coupling(IntEnum):
    """Input coupling mode of the acquisition: 1 (the default) is DC, 0 AC."""

    AC = 0
    DC = 1


class Decimation(IntEnum):
    """Decimation settings; the value is the library's index, not the factor."""

    DIV1 = 0
    DIV8 = 1
    DIV64 = 2
    DIV1024 = 3
    DIV8192 = 4
    DIV65536 = 5

    @property
    def factor(self) -> int:
        """Converter samples per stored sample."""
        return _DECIMATION_FACTORS[self.value]

    @property
    def sample_rate(self) -> float:
        """Stored samples per second."""
        return ADC_RATE / self.factor

    @classmethod
    def from_factor(cls, factor: int) -> "Decimation":
        """The setting whose factor is ``factor`` (1, 8, 64, 1024, 8192, 65536)."""
        for member in cls:
            if member.factor == factor:
                return member
        raise ValueError(f"no decimation by {factor}; factors are "
                         f"{', '.join(str(m.factor) for m in cls)}")


_DECIMATION_FACTORS = (1, 8, 64, 1024, 8192, 65536)


class TriggerLevelSource(IntEnum):
    """Whose trigger level is meant: an input's or the external input's."""

    CH1 = 0
    CH2 = 1
    EXT = 2


class TriggerState(IntEnum):
    """The acquisition engine's trigger-status bit, as the library reports it."""

    BIT_SET = 0
    BIT_CLEAR = 1
    #: The trigger has fired and the samples after it are written.
    TRIGGERED = 0
    #: Not triggered (yet): armed and waiting, or not armed.
    WAITING = 1


class AcqTrigger(IntEnum):
    """Trigger sources of the acquisition engine; codes 10 to 15 never trigger."""

    DISABLED = 0
    NOW = 1
    CH1_RISING = 2
    CH1_FALLING = 3
    CH2_RISING = 4
    CH2_FALLING = 5
    EXT_RISING = 6
    EXT_FALLING = 7
    GEN1 = 8
    GEN2 = 9


class CalibVerdict(IntEnum):
    """Whether a calibration word lies in the band of a working board."""

    OK = 0
    BELOW = 1
    ABOVE = 2


class PinDirection(IntEnum):
    """Direction of a digital pin."""

    IN = 0
    OUT = 1


class PinState(IntEnum):
    """Level of a digital pin."""

    LOW = 0
    HIGH = 1


class DigitalPin(IntEnum):
    """Digital pin numbers: LEDs 0-7, expansion P lines 8-15, N lines from 16."""

    LED0 = 0
    LED1 = 1
    LED2 = 2
    LED3 = 3
    LED4 = 4
    LED5 = 5
    LED6 = 6
    LED7 = 7
    DIO0_P = 8
    DIO1_P = 9
    DIO2_P = 10
    DIO3_P = 11
    DIO4_P = 12
    DIO5_P = 13
    DIO6_P = 14
    DIO7_P = 15
    DIO0_N = 16
    DIO1_N = 17
    DIO2_N = 18
    DIO3_N = 19
    DIO4_N = 20
    DIO5_N = 21
    DIO6_N = 22
    DIO7_N = 23


class AnalogPin(IntEnum):
    """Combined analog pin numbers: outputs 0-3, inputs 4-7."""

    AOUT0 = 0
    AOUT1 = 1
    AOUT2 = 2
    AOUT3 = 3
    AIN0 = 4
    AIN1 = 5
    AIN2 = 6
    AIN3 = 7


#: Each enum of ``qz.h`` (by its typedef name; the status codes' enum has
#: none) with its Python enum, the prefix its C names share and the prefix
#: that replaces it in Python.
C_ENUMS: Dict[str, Tuple[Type[IntEnum], str, str]] = {
    "": (Status, "QZ_", ""),
    "qz_channel_t": (Channel, "QZ_", ""),
    "qz_waveform_t": (Waveform, "QZ_WAVEFORM_", ""),
    "qz_gen_mode_t": (GenMode, "QZ_GEN_MODE_", ""),
    "qz_gen_trig_src_t": (GenTriggerSource, "QZ_GEN_TRIG_SRC_", ""),
    "qz_gen_gain_t": (GenGain, "QZ_GEN_GAIN_", ""),
    "qz_acq_gain_t": (AcqGain, "QZ_GAIN_", ""),
    "qz_acq_decimation_t": (Decimation, "QZ_DECIM_", "DIV"),
    "qz_acq_sampling_rate_t": (Decimation, "QZ_RATE_", ""),
    "qz_trig_level_src_t": (TriggerLevelSource, "QZ_TRIG_LEVEL_", ""),
    "qz_acq_trig_src_t": (AcqTrigger, "QZ_TRIG_SRC_", ""),
    "qz_acq_trig_state_t": (TriggerState, "QZ_TRIG_STATE_", ""),
    "qz_calib_verdict_t": (CalibVerdict, "QZ_CALIB_WORD_", ""),
    "qz_pin_direction_t": (PinDirection, "QZ_PIN_DIR_", ""),
    "qz_pin_state_t": (PinState, "QZ_PIN_", ""),
    "qz_dpin_t": (DigitalPin, "QZ_", ""),
    "qz_apin_t": (AnalogPin, "QZ_", ""),
}

#: Plain constants of ``qz.h`` (macros, or enum names that are no member
#: of a Python enum) and their values here.
C_CONSTANTS: Dict[str, float] = {
    "QZ_ACQ_BUFFER_SIZE": BUFFER_SIZE,
    "QZ_CALIB_WORD_COUNT": CALIB_WORD_COUNT,
    "QZ_CALIB_FULL_SCALE_BAND": CALIB_FULL_SCALE_BAND,
    "QZ_CALIB_OFFSET_LIMIT": CALIB_OFFSET_LIMIT,
    "QZ_DPIN_LAST": DPIN_LAST,
    "QZ_E_TRIG_LEVEL_SOURCE": Status.E_TRIG_LEVEL_SOURCE,
}
