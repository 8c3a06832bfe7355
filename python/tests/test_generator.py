"""Generator outputs: settings reach the board and read back; refusals change nothing."""
import numpy as np
import pytest

import quazel
from quazel import GenGain, GenMode, GenTriggerSource, Status, Waveform

# (property, value set, value read back); the burst period reads back from
# the burst registers, so it needs burst mode.
SETTINGS = [
    ("frequency", 1234.0, 1234.0),
    ("amplitude", 0.3, pytest.approx(0.3, abs=2e-4)),
    ("offset", -0.2, pytest.approx(-0.2, abs=2e-4)),
    ("phase", -90.0, 270.0),
    ("duty_cycle", 0.25, 0.25),
    ("waveform", Waveform.TRIANGLE, Waveform.TRIANGLE),
    ("waveform", 4, Waveform.RAMP_DOWN),
    ("mode", GenMode.BURST, GenMode.BURST),
    ("burst_count", 3, 3),
    ("burst_repetitions", -1, 0),
    ("burst_period_us", 10000, pytest.approx(10000, abs=1)),
    ("trigger_source", GenTriggerSource.GATED_BURST, GenTriggerSource.GATED_BURST),
    ("gain", GenGain.X5, GenGain.X5),
    ("enabled", True, True),
    ("temperature_protection", True, True),
    ("temperature_alarm_latch", True, True),
]


@pytest.mark.parametrize("channel", [0, 1])
@pytest.mark.parametrize("name, value, expected", SETTINGS)
def test_settings_read_back(board, channel, name, value, expected):
    out = board.gen[channel]
    out.mode = GenMode.BURST
    setattr(out, name, value)
    assert getattr(out, name) == expected
    assert getattr(board.gen[1 - channel], name) != expected or name == "duty_cycle"


def test_configured_output_plays_on_the_board(board, emulated):
    board.gen[1].configure(waveform=Waveform.SQUARE, frequency=2500, amplitude=0.4,
                           offset=0.1, enabled=True)
    shown = emulated.show()["generator"]["output_2"]
    assert shown["enabled"] is True
    assert shown["frequency"] == pytest.approx(2500, rel=1e-4)
    assert shown["amplitude"] == pytest.approx(0.4, abs=1e-3)
    assert shown["offset"] == pytest.approx(0.1, abs=1e-3)
    assert shown["table"]["shape"] == "square"
    assert emulated.show()["generator"]["output_1"]["enabled"] is False


def test_arbitrary_samples_from_any_array_like(board, emulated):
    ramp = [i / 500 - 1 for i in range(1000)]
    board.gen[0].arbitrary(ramp)
    assert board.gen[0].waveform == Waveform.ARBITRARY
    np.testing.assert_array_equal(board.gen[0].arbitrary_samples, np.float32(ramp))
    board.gen[0].arbitrary(np.zeros(16, dtype=np.float64))
    assert len(board.gen[0].arbitrary_samples) == 16


def readback(out):
    return (out.frequency, out.amplitude, out.offset, out.phase, out.duty_cycle, out.waveform,
            out.mode, out.burst_count, out.burst_repetitions, out.burst_period_us,
            out.trigger_source, out.gain, out.enabled)


def test_reset_of_one_output_gives_the_generator_defaults_and_leaves_the_other(board):
    first, second = board.gen
    for out in board.gen:
        out.configure(frequency=5000, amplitude=0.2, offset=0.1, phase=45, duty_cycle=0.3,
                      waveform=Waveform.PWM, mode=GenMode.BURST, burst_count=4,
                      trigger_source=GenTriggerSource.EXT_3, gain=GenGain.X5, enabled=True)
    untouched = readback(second)
    first.reset()
    own_reset = readback(first)
    assert readback(second) == untouched
    board.gen.reset()
    assert readback(first) == own_reset


def test_burst_starts_on_a_software_trigger(board, emulated):
    out = board.gen[0]
    out.configure(burst_count=2, burst_repetitions=1, mode=GenMode.BURST, enabled=True)
    out.trigger()
    assert out.mode == GenMode.BURST
    assert emulated.show()["generator"]["output_1"]["mode"] == "burst"


# (property or method, value, status) that the library refuses; on a remote
# board, the SCPI error the server answers and whether that is the library's
# status passed on (with the library's text) or a check of the server's own
# (SCPI's text). The mode no command can name is refused before anything is sent.
REFUSED = [
    ("frequency", 125000008.0, Status.E_OUT_OF_RANGE, -222, False),
    ("frequency", -1.0, Status.E_OUT_OF_RANGE, -222, False),
    ("phase", 361.0, Status.E_OUT_OF_RANGE, -222, False),
    ("duty_cycle", float("nan"), Status.E_OUT_OF_RANGE, -222, False),
    ("mode", GenMode.RESERVED, Status.E_UNSUPPORTED, None, False),
    ("burst_repetitions", 50001, Status.E_OUT_OF_RANGE, -222, False),
    ("burst_period_us", 0, Status.E_OUT_OF_RANGE, -222, False),
    ("arbitrary", [0.5, 1.5], Status.E_NOT_NORMALIZED, -222, True),
    ("arbitrary", np.zeros(16385), Status.E_OUT_OF_RANGE, -223, False),
]


# The library's function of each property refused.
SETTERS = {"frequency": "qz_GenFreq", "phase": "qz_GenPhase", "duty_cycle": "qz_GenDutyCycle",
           "mode": "qz_GenMode", "burst_repetitions": "qz_GenBurstRepetitions",
           "burst_period_us": "qz_GenBurstPeriod"}


@pytest.mark.parametrize("name, value, status, scpi, passed_on", REFUSED)
def test_refused_values_raise_the_library_status_and_change_nothing(board, name, value, status,
                                                                    scpi, passed_on):
    out = board.gen[0]
    before = (out.frequency, out.phase, out.duty_cycle, out.mode, out.burst_repetitions,
              out.burst_period_us, out.waveform, len(out.arbitrary_samples))
    with pytest.raises(quazel.QzError) as caught:
        if name == "arbitrary":
            out.arbitrary(value)
        else:
            setattr(out, name, value)
    error = caught.value
    assert error.code == status
    assert error.function == SETTERS.get(name, "qz_GenArbWaveform")
    if board.remote:
        assert (error.scpi or (None,))[0] == scpi
    if not board.remote or passed_on:
        assert error.text == quazel._lib.error_text(status)
    elif scpi is not None:
        assert error.text.startswith(("Data out of range", "Too much data"))
    assert (out.frequency, out.phase, out.duty_cycle, out.mode, out.burst_repetitions,
            out.burst_period_us, out.waveform, len(out.arbitrary_samples)) == before


# Arguments no C call can take: refused before the library is asked.
BAD_ARGUMENTS = [
    ("waveform", 8, ValueError),
    ("waveform", "sine", TypeError),
    ("gain", 5, ValueError),
    ("burst_period_us", -1, ValueError),
    ("burst_count", 2 ** 31, ValueError),
    ("frequency", "1 kHz", TypeError),
    ("enabled", "yes", TypeError),
]


@pytest.mark.parametrize("name, value, error", BAD_ARGUMENTS)
def test_bad_arguments_raise_before_any_call(board, name, value, error):
    before = getattr(board.gen[0], name)
    with pytest.raises(error):
        setattr(board.gen[0], name, value)
    assert getattr(board.gen[0], name) == before


@pytest.mark.parametrize("samples", [np.array([0.5 + 0.5j, 0.25]), [0.5j], ["0.5"], [True, False],
                                     np.array([0.5, None])], ids=repr)
def test_arbitrary_samples_must_be_real_numbers(board, samples):
    out = board.gen[0]
    out.arbitrary([0.25] * 8)
    with pytest.raises(TypeError, match="samples"):
        out.arbitrary(samples)
    np.testing.assert_array_equal(out.arbitrary_samples, np.full(8, 0.25, np.float32))


def test_bad_arguments_of_methods(board):
    with pytest.raises(ValueError):
        board.gen[0].arbitrary(np.zeros((2, 8)))
    with pytest.raises(TypeError):
        board.gen[0].configure(colour="red")
    with pytest.raises(ValueError):
        quazel.Generator(2, None)
