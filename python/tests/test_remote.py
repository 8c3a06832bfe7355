"""A board over the network (qz-server on the emulated board) beside the same
board opened locally: the same settings, captures bit for bit, the same
errors; and what only a remote board meets (addresses, lost servers)."""
import gc
import re
import socket
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import quazel
from quazel import (AcqGain, AcqTrigger, Coupling, Decimation, GenGain, GenMode,
                    GenTriggerSource, PinDirection, Status, Waveform)
from quazel import sim
from quazel.sim import EmulatedBoard


class Twins:
    """The test's board opened here, and a twin of it (a fresh board of its
    own: each process's library keeps settings of its own, so one board
    opened twice is not two views of one state) through qz-server."""

    def __init__(self, local, remote, boards):
        self.local, self.remote, self.boards = local, remote, boards

    def __iter__(self):
        return iter((self.local, self.remote))

    def set(self, key, *value):
        """A board setting (a wiring, a fault) made on both boards."""
        for board in self.boards:
            board.set(key, *value)


@pytest.fixture
def twins(emulated):
    with EmulatedBoard.create() as twin:
        twin.set("clock", "exact")
        with twin.serve() as address, quazel.Board(reset=True, remote=address) as remote, \
                quazel.Board(reset=True) as local:
            yield Twins(local, remote, (emulated, twin))


def bits(array):
    """The bit patterns of an array's values (NaNs and signed zeros compare too)."""
    return array.view(np.uint32 if array.dtype == np.float32 else np.uint16)


# (object of a board, property, value): floats with more digits than a
# float32 holds, choices, flags and integers.
SETTINGS = [
    (lambda b: b.gen[0], "frequency", 12345.678),
    (lambda b: b.gen[1], "amplitude", 0.123456789),
    (lambda b: b.gen[0], "offset", -0.0123456),
    (lambda b: b.gen[1], "phase", -33.3333333),
    (lambda b: b.gen[0], "duty_cycle", 0.1),
    (lambda b: b.gen[1], "waveform", Waveform.RAMP_UP),
    (lambda b: b.gen[0], "mode", GenMode.BURST),
    (lambda b: b.gen[0], "burst_count", 7),
    (lambda b: b.gen[1], "burst_repetitions", 49999),
    (lambda b: b.gen[0], "burst_period_us", 123456789),
    (lambda b: b.gen[1], "trigger_source", GenTriggerSource.EXT_2),
    (lambda b: b.gen[0], "gain", GenGain.X5),
    (lambda b: b.gen[1], "enabled", True),
    (lambda b: b.gen[0], "temperature_alarm_latch", True),
    (lambda b: b.acq, "decimation", Decimation.DIV8192),
    (lambda b: b.acq, "averaging", False),
    (lambda b: b.acq, "arm_keep", True),
    (lambda b: b.acq, "trigger", AcqTrigger.CH2_FALLING),
    (lambda b: b.acq, "trigger", 13),
    (lambda b: b.acq, "trigger_delay", -9000),
    (lambda b: b.acq, "trigger_delay_s", 1.2345678912),
    (lambda b: b.acq, "hysteresis", 0.0123456789),
    (lambda b: b.acq.input[1], "gain", AcqGain.HV),
    (lambda b: b.acq.input[0], "coupling", Coupling.AC),
    (lambda b: b.acq.input[0], "trigger_level", -0.33333333),
    (lambda b: b, "ext_trigger_level", 3.3333333),
    (lambda b: b, "leds", 0b0110_1001),
    (lambda b: b, "pll_enabled", True),
    (lambda b: b.analog_out[3], "volts", 1.23456789),
    (lambda b: b.analog_out[1], "raw", 99),
    (lambda b: b.pins[20], "direction", PinDirection.OUT),
]


@pytest.mark.parametrize("part, name, value", SETTINGS, ids=[f"{n}={v!r}" for _, n, v in SETTINGS])
def test_a_setting_reads_back_the_same_locally_and_remotely(twins, part, name, value):
    for board in twins:
        if name == "trigger_delay_s":  # nanoseconds of ten digits
            board.acq.decimation = Decimation.DIV1
        if name == "burst_period_us":  # read back from the burst registers
            board.gen[0].mode = GenMode.BURST
        setattr(part(board), name, value)
    here, there = (getattr(part(board), name) for board in twins)
    assert type(here) is type(there)
    assert here == there
    if isinstance(here, float):  # to the last bit
        assert np.float64(here).tobytes() == np.float64(there).tobytes()


def test_derived_readings_and_records_are_the_same(twins):
    for board in twins:
        board.acq.decimation = 1024
        board.acq.input[1].gain = AcqGain.HV
    twins.set("ai0.raw", "1234")
    local, remote = ([b.acq.sample_rate, b.acq.decimation_factor, b.acq.input[1].range_v, b.id,
                      b.dna, b.analog_in[0].volts, b.analog_in[0].raw, b.analog_out[0].range,
                      b.analog_in[2].range, b.gen[0].temperature_alarm, b.pll_locked,
                      b.expansion_n.seen, b.calibration.record] for b in twins)
    assert local == remote
    assert local[2] == 20.0 and local[6] == 1234


SCRIPT_SIGNALS = [(Waveform.SINE, 12345.0, 0.7), (Waveform.SQUARE, 777.0, 0.25)]


def scripted_capture(board, raw):
    """A set-up and a capture, as a script written for one board would do it."""
    for out, (shape, frequency, amplitude) in zip(board.gen, SCRIPT_SIGNALS):
        out.configure(waveform=shape, frequency=frequency, amplitude=amplitude, enabled=True)
    board.acq.decimation = Decimation.DIV8
    board.acq.trigger_delay = 2000
    board.acq.input[1].trigger_level = -0.1
    return board.acq.capture(trigger=AcqTrigger.CH2_FALLING, raw=raw)


@pytest.mark.parametrize("raw", [False, True])
def test_one_script_captures_the_same_bits_locally_and_remotely(twins, raw):
    here, there = (scripted_capture(board, raw) for board in twins)
    assert here.data.dtype == there.data.dtype == (np.int16 if raw else np.float32)
    assert here.data.shape == there.data.shape == (2, quazel.BUFFER_SIZE)
    assert there.data.flags.writeable and there.raw == raw
    assert (here.trigger_index, here.sample_rate) == (there.trigger_index, there.sample_rate)
    assert here.trigger_index == quazel.BUFFER_SIZE // 2 - 1 - 2000
    np.testing.assert_array_equal(bits(here.data), bits(there.data))
    # The same buffers read again, whole, as the other form, and as windows.
    for form in (False, True):
        np.testing.assert_array_equal(*(bits(b.acq.read(raw=form)) for b in twins))
    starts = [b.acq.write_pointer + 1 for b in twins]
    assert starts[0] == starts[1]
    for start, count in ((starts[0] + 16380, 9), (0, 1), (123, 4000)):
        np.testing.assert_array_equal(*(bits(b.acq.read(start, count, raw=raw)) for b in twins))


def test_arbitrary_samples_round_trip_to_the_bit(twins):
    samples = np.sin(np.linspace(0, 6.2, 999)) * 0.9
    for board in twins:
        board.gen[1].arbitrary(samples)
    here, there = (b.gen[1].arbitrary_samples for b in twins)
    np.testing.assert_array_equal(bits(there), bits(samples.astype(np.float32)))
    np.testing.assert_array_equal(bits(here), bits(there))
    assert twins.remote.gen[1].waveform == Waveform.ARBITRARY


# Calls the library refuses, each with its status.
FAILURES = {
    "LED made an input": lambda b: setattr(b.pins[2], "direction", PinDirection.IN),
    "input line driven": lambda b: setattr(b.pins[9], "state", quazel.PinState.HIGH),
    "level out of a new range": lambda b: (setattr(b.acq.input[0], "gain", AcqGain.HV),
                                           setattr(b.acq.input[0], "trigger_level", 5.0),
                                           setattr(b.acq.input[0], "gain", AcqGain.LV)),
    "samples out of -1 to 1": lambda b: b.gen[0].arbitrary([0.0, 1.25]),
    "repetitions of 0": lambda b: setattr(b.gen[1], "burst_repetitions", 0),
}


@pytest.mark.parametrize("failure", FAILURES.values(), ids=FAILURES.keys())
def test_a_library_status_over_the_wire_is_the_same_error(twins, failure):
    errors = []
    for board in twins:
        with pytest.raises(quazel.QzError) as caught:
            failure(board)
        errors.append(caught.value)
    local, remote = errors
    assert isinstance(local.code, Status)
    assert (remote.code, remote.text, remote.function) == (local.code, local.text, local.function)
    assert local.scpi is None and remote.scpi[0] < 0 and remote.function in remote.scpi[1]


def test_an_i2c_fault_is_the_same_error(twins):
    for board in twins.boards:
        board.cli("fault", 0, "0x60", "absent")
    errors = []
    for board in twins:
        with pytest.raises(quazel.QzError) as caught:
            board.ext_trigger_level = 1.0
        errors.append(caught.value)
    expected = (Status.E_BUS_READ, quazel._lib.error_text(Status.E_BUS_READ),
                "qz_AcqSetTriggerLevel")
    assert [(e.code, e.text, e.function) for e in errors] == [expected] * 2
    assert errors[1].scpi[0] == -240


def test_calibration_procedures_with_and_without_storing(twins):
    twins.set("in2.source", "ground")
    twins.set("in2.offset.lv", "25")
    results = []
    for board in twins:
        cal = board.calibration
        factory = cal.record
        proposed = cal.front_end_offset(1, store=False)
        assert proposed == quazel.CalibrationRecord(**{**vars(factory), "fe_ch2_offs_4": 25})
        cal.reload()
        assert cal.record == factory
        stored = cal.front_end_offset(1)
        assert (stored.fe_ch2_offs_4, stored.fe_ch2_fs_4) == (25, 0) and cal.record == stored
        cal.restore()
        results.append((factory, proposed, stored, cal.record, cal.back_end(0, store=False)))
    assert results[0] == results[1]


def test_remote_boards_open_at_once_and_connect_takes_host_and_port(emulated):
    with emulated.serve() as address:
        host, port = address.rsplit(":", 1)
        with quazel.connect(host, int(port)) as first, quazel.connect(address) as second, \
                quazel.Board(remote=address) as third:
            first.leds = 0x81
            assert (second.leds, third.leds) == (0x81, 0x81)
            assert first.remote == address and repr(first) == f"<quazel.Board {address} open>"
            assert first._lib.identity.startswith("Quazel,QZ-51A20100,")
        assert first.closed and first.remote == address


# Remote addresses no board is at.
BAD_ADDRESSES = [
    ("host:", ValueError), ("host:0", ValueError), ("host:65536", ValueError),
    ("host:port", ValueError), ("[::1]x", ValueError), ("", TypeError), (5025, TypeError),
]


@pytest.mark.parametrize("address, error", BAD_ADDRESSES)
def test_bad_addresses_are_refused_before_connecting(address, error):
    with pytest.raises(error):
        quazel.Board(remote=address)


def test_a_closed_or_dropped_remote_board(emulated):
    with emulated.serve() as address:
        board = quazel.Board(remote=address)
        board.close()
        board.close()
        with pytest.raises(quazel.QzError, match="closed") as caught:
            board.leds = 1
        assert caught.value.code == Status.E_MEM_MAP
        with pytest.warns(ResourceWarning, match="unclosed quazel.Board"):
            quazel.Board(remote=address).gen[0].frequency = 1000.0
            gc.collect()


class Listener:
    """A loopback server that answers each connection with ``answer`` (None:
    it never answers)."""

    def __init__(self, answer):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.answer = answer
        self.peers = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            peer, _ = self.sock.accept()
        except OSError:
            return
        self.peers.append(peer)
        if self.answer is not None:
            peer.recv(4096)
            peer.sendall(self.answer)
            if not self.answer:
                peer.close()

    def close(self):
        self.sock.close()
        for peer in self.peers:
            peer.close()
        self.thread.join(5)


@pytest.mark.parametrize("answer, error, text", [
    (None, TimeoutError, "no answer within 0.2 s"),
    (b"SOMEONE,ELSE,0,1\n", ConnectionError, "not a Quazel board"),
    (b"", ConnectionError, "closed the connection"),
])
def test_a_server_that_is_not_a_board_is_refused_within_the_timeout(answer, error, text):
    listener = Listener(answer)
    try:
        with pytest.raises(error, match=text):
            quazel.Board(remote=listener.address, timeout=0.2)
    finally:
        listener.close()


def test_a_server_gone_away_closes_the_board(emulated):
    with emulated.serve() as address:
        board = quazel.Board(remote=address)
    with pytest.raises(ConnectionError):
        board.leds = 1
    assert board.closed
    with pytest.raises(ConnectionRefusedError):
        quazel.Board(remote=address)


CLIENT = """
import sys
import quazel
with quazel.connect(sys.argv[1], reset=True) as board:
    board.gen[0].configure(frequency=1000, amplitude=0.5, enabled=True)
    board.acq.decimation = 64
    capture = board.acq.capture(trigger=quazel.AcqTrigger.CH1_RISING)
    try:
        board.gen[0].burst_repetitions = 0
    except quazel.QzError as exc:
        print(exc.code.name, exc.function, exc.text)
print(capture.data.shape, round(float(capture.ch1.max()), 2))
try:
    quazel.version()
except quazel.LibraryNotFoundError:
    print("no libqz here")
"""


def test_a_pc_without_the_board_libraries_drives_a_remote_board(emulated):
    # A process that cannot load libqz, as on a PC without the board's libraries.
    env = {**sim._command_env(), "QUAZEL_LIBQZ": "/nonexistent/libqz.so.1"}
    with emulated.serve() as address:
        done = subprocess.run([sys.executable, "-c", CLIENT, address], env=env,
                              capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == ("E_OUT_OF_RANGE qz_GenBurstRepetitions Value out of range.\n"
                           "(2, 16384) 0.5\nno libqz here\n")


def test_every_library_function_the_board_objects_name_has_its_remote_form():
    # A setting added to a part must be given its command or query too.
    from quazel import _lib, _scpi
    package = Path(quazel.__file__).parent
    named = set()
    for module in ("board", "generator", "acquisition", "calibration"):
        named |= set(re.findall(r'"(qz_\w+)"', (package / f"{module}.py").read_text()))
    remote = set(_scpi._COMMANDS) | set(_scpi._QUERIES) | set(_scpi._PROCEDURES)
    assert len(named) > 80
    assert named <= set(_lib.QZ_PROTOTYPES)
    assert sorted(named - remote) == []


def test_the_errors_a_failed_request_leaves_do_not_reach_the_next(emulated):
    with emulated.serve() as address, quazel.Board(remote=address) as board:
        # One message, two LEDs made inputs: two errors, the first raised.
        with pytest.raises(quazel.QzError) as caught:
            board._lib._ask("DIG:PIN:DIR 3,IN;:DIG:PIN:DIR 4,IN")
        assert caught.value.code == Status.E_LED_DIRECTION
        assert caught.value.scpi[1].endswith("qz_DpinSetDirection returned 7: " + caught.value.text)
        board.leds = 0x42
        assert board.leds == 0x42
        assert board._lib._ask("SYST:ERR:COUN?") == [b"0"]
