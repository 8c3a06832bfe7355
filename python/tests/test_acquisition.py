"""Acquisition: captures of looped-back outputs, settings, refusals."""
import contextlib
import subprocess
import sys

import numpy as np
import pytest

import quazel
from quazel import AcqGain, AcqTrigger, Coupling, Decimation, Status, Waveform, sim

SINE_HZ = 1000.0
SINE_V = 0.5


def play_sine(board, channel, amplitude=SINE_V, frequency=SINE_HZ):
    board.gen[channel].configure(waveform=Waveform.SINE, frequency=frequency,
                                 amplitude=amplitude, enabled=True)


def rising_crossings(signal, level):
    """Fractional indices where the signal rises through the level."""
    below = signal[:-1] < level
    at = np.nonzero(below & (signal[1:] >= level))[0]
    a, b = signal[at], signal[at + 1]
    return at + (level - a) / (b - a)


# (input, trigger, trigger delay in samples, index of the trigger sample)
CAPTURES = [
    (0, AcqTrigger.CH1_RISING, 0, 8191),
    (1, AcqTrigger.CH2_RISING, 0, 8191),
    (0, AcqTrigger.CH1_RISING, 4000, 4191),
    (1, AcqTrigger.CH2_RISING, -6000, 14191),
]


@pytest.mark.parametrize("channel, trigger, delay, index", CAPTURES)
def test_looped_back_sine_has_its_amplitude_frequency_and_trigger(board, channel, trigger,
                                                                   delay, index):
    play_sine(board, channel)
    acq = board.acq
    acq.decimation = Decimation.DIV64
    acq.trigger_delay = delay
    level = 0.1
    acq.input[channel].trigger_level = level
    capture = acq.capture(trigger=trigger)

    signal = capture.data[channel]
    assert signal.dtype == np.float32 and signal.shape == (quazel.BUFFER_SIZE,)
    assert (signal.max() - signal.min()) / 2 == pytest.approx(SINE_V, abs=2e-3)
    crossings = rising_crossings(signal, 0.0)
    period = np.diff(crossings).mean() / capture.sample_rate
    assert 1 / period == pytest.approx(SINE_HZ, rel=1e-3)
    assert capture.trigger_index == index
    assert signal[index - 1] < level <= signal[index]
    assert capture.time[index] == 0.0
    assert capture.time[index + 1] == pytest.approx(1 / 3906250)
    quiet = capture.data[1 - channel]
    assert np.abs(quiet).max() < 5e-3


def test_raw_capture_gives_the_codes_of_the_volts(board):
    play_sine(board, 0)
    board.acq.decimation = 64
    volts = board.acq.capture(trigger=AcqTrigger.CH1_RISING)
    codes = board.acq.capture(raw=True)
    assert codes.raw and codes.data.dtype == np.int16
    assert np.abs(codes.data).max() <= 8192
    # 8192 codes are the 1 V range; the record's full scale is within a percent of it.
    np.testing.assert_allclose(codes.ch1 / 8192, volts.ch1, atol=0.01)


def test_capture_re_arms_and_keeps_its_trigger(board, emulated):
    play_sine(board, 0)
    acq = board.acq
    acq.decimation = 64
    acq.trigger = AcqTrigger.CH1_FALLING
    first = acq.capture()
    acq.arm_keep = True
    second = acq.capture()
    for capture in (first, second):
        i = capture.trigger_index
        assert capture.ch1[i - 1] > 0.0 >= capture.ch1[i]
    assert emulated.show()["acquisition"]["armed"] is False


def test_capture_without_a_trigger_times_out_disarmed(board, emulated):
    play_sine(board, 0, amplitude=0.2)
    board.acq.input[0].trigger_level = 0.5
    with pytest.raises(TimeoutError):
        board.acq.capture(timeout=0.05, trigger=AcqTrigger.CH1_RISING)
    assert emulated.show()["acquisition"]["armed"] is False
    with pytest.raises(ValueError):
        board.acq.capture(trigger=AcqTrigger.DISABLED)


def test_slowest_capture_completes_with_the_default_timeout(board):
    # A buffer takes 4.3 s to fill at decimation 65536: the timeout counts
    # the wait beyond that.
    play_sine(board, 0, frequency=10.0)
    board.acq.decimation = Decimation.DIV65536
    capture = board.acq.capture(trigger=AcqTrigger.CH1_RISING)
    i = capture.trigger_index
    assert capture.ch1[i - 1] < 0.0 <= capture.ch1[i]
    assert capture.time[-1] - capture.time[0] == pytest.approx(quazel.BUFFER_SIZE * 65536 / 250e6,
                                                               rel=1e-3)


def test_read_wraps_around_the_buffer(board):
    play_sine(board, 0)
    board.acq.decimation = 64
    whole = board.acq.capture(trigger=AcqTrigger.NOW)
    start = (board.acq.write_pointer + 1) % quazel.BUFFER_SIZE
    np.testing.assert_array_equal(board.acq.read(), whole.data)
    tail = board.acq.read(start + quazel.BUFFER_SIZE - 4, 8)
    np.testing.assert_array_equal(tail, np.concatenate([whole.data[:, -4:], whole.data[:, :4]], 1))
    assert board.acq.read(count=0).shape == (2, 0)


def test_capture_at_a_decimation_the_library_does_not_know_says_what_to_set(emulated):
    emulated.cli("poke", "osc", "0x14", "3")  # a factor of no decimation setting
    with quazel.Board() as board:
        with pytest.raises(quazel.QzError) as caught:
            board.acq.capture(trigger=AcqTrigger.NOW)
        assert caught.value.code == Status.E_OUT_OF_RANGE
        assert "acq.decimation" in str(caught.value)
        board.acq.decimation = 1
        assert len(board.acq.capture(trigger=AcqTrigger.NOW)) == quazel.BUFFER_SIZE


# Threads of one process reading one board at once, in volts and raw, one
# sample and whole buffers: each read-out gets what it asked for. A switch
# interval of a microsecond lets the threads interleave between any two
# steps of a read-out.
THREADED_READS = """
import sys, threading
import numpy as np
import quazel
THREADS, READS = 8, 200
remote = sys.argv[1] if len(sys.argv) > 1 else None
with quazel.Board(reset=True, remote=remote) as board:
    board.gen[0].configure(frequency=1000, amplitude=0.5, enabled=True)
    board.acq.decimation = 64
    board.acq.capture(trigger=quazel.AcqTrigger.NOW)
    whole = {raw: board.acq.read(raw=raw) for raw in (False, True)}
    failures = []
    start = threading.Barrier(THREADS)

    def reader(count, raw):
        start.wait()
        try:
            for _ in range(READS):
                if not np.array_equal(board.acq.read(count=count, raw=raw), whole[raw][:, :count]):
                    failures.append((count, raw))
        except BaseException as exc:
            failures.append(exc)

    sys.setswitchinterval(1e-6)
    threads = [threading.Thread(target=reader, args=(count, raw))
               for count in (1, quazel.BUFFER_SIZE) for raw in (False, True) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
print(failures[:4])
"""


@pytest.mark.parametrize("where", ["local", "remote"])
def test_threads_reading_one_board_each_get_their_own_read_out(emulated, where):
    # A child process: a read-out that overran another's array could take the
    # interpreter down or hang it. Remotely, the threads share one connection.
    with contextlib.ExitStack() as stack:
        remote = [stack.enter_context(emulated.serve())] if where == "remote" else []
        done = subprocess.run([sys.executable, "-c", THREADED_READS, *remote],
                              env=sim._command_env(), capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr[-2000:]


# (property, value set, value read back)
SETTINGS = [
    ("decimation", Decimation.DIV1024, Decimation.DIV1024),
    ("decimation", 8192, Decimation.DIV8192),
    ("averaging", False, False),
    ("arm_keep", True, True),
    ("trigger", AcqTrigger.EXT_FALLING, AcqTrigger.EXT_FALLING),
    ("trigger", 12, 12),
    ("trigger_delay", -9000, -8192),
    ("trigger_delay_s", 1.024e-3, pytest.approx(1.024e-3)),
    ("hysteresis", 0.01, pytest.approx(0.01, abs=2e-4)),
]


@pytest.mark.parametrize("name, value, expected", SETTINGS)
def test_settings_read_back(board, name, value, expected):
    setattr(board.acq, name, value)
    assert getattr(board.acq, name) == expected


def test_delay_in_seconds_keeps_its_duration_across_decimations(board):
    acq = board.acq
    acq.trigger_delay_s = 1.024e-3
    acq.decimation = 8
    assert acq.trigger_delay == 32000
    assert acq.sample_rate == 31250000.0 and acq.decimation_factor == 8


@pytest.mark.parametrize("channel", [0, 1])
def test_input_range_coupling_and_level_reach_the_front_end(board, emulated, channel):
    inp = board.acq.input[channel]
    inp.gain = AcqGain.HV
    inp.coupling = Coupling.AC
    inp.trigger_level = 5.0
    assert (inp.gain, inp.range_v, inp.coupling) == (AcqGain.HV, 20.0, Coupling.AC)
    assert inp.trigger_level == pytest.approx(5.0, abs=0.01)
    shown = emulated.show()["front_end"]
    assert shown[f"input_{channel + 1}_range"] == "20 V"
    assert shown[f"input_{channel + 1}_coupling"] == "AC"
    # 5 V does not fit the 1 V range: refused, and the range stays.
    with pytest.raises(quazel.QzError) as caught:
        inp.gain = AcqGain.LV
    assert caught.value.code == Status.E_OUT_OF_RANGE
    assert inp.gain == AcqGain.HV


@pytest.mark.parametrize("seconds", [1e308, -1e308, 1e10])
def test_a_delay_no_trigger_delay_holds_is_a_range_error(board, seconds):
    board.acq.trigger_delay = 100
    with pytest.raises(ValueError, match="trigger_delay_s must be .* seconds"):
        board.acq.trigger_delay_s = seconds
    assert board.acq.trigger_delay == 100


REFUSED = [
    (lambda acq: setattr(acq.input[0], "trigger_level", 1.0001), quazel.QzError),
    (lambda acq: setattr(acq, "decimation", 3), ValueError),
    (lambda acq: setattr(acq, "trigger", 16), ValueError),
    (lambda acq: setattr(acq, "trigger_delay_s", float("inf")), ValueError),
    (lambda acq: acq.read(count=quazel.BUFFER_SIZE + 1), ValueError),
    (lambda acq: acq.capture(timeout=-1), ValueError),
]


@pytest.mark.parametrize("action, error", REFUSED)
def test_refusals(board, action, error):
    with pytest.raises(error) as caught:
        action(board.acq)
    if error is quazel.QzError:
        assert caught.value.code == Status.E_OUT_OF_RANGE


@pytest.mark.parametrize("decimation", list(Decimation))
def test_decimation_factors_and_rates_are_the_library_ones(board, decimation):
    board.acq.decimation = decimation
    assert board.acq.decimation is decimation
    assert board.acq.decimation_factor == decimation.factor
    assert board.acq.sample_rate == pytest.approx(decimation.sample_rate, rel=1e-7)
