"""Opening and closing the board, housekeeping, digital and analog pins.

The emulated FPGA answers a register write at the next call that reaches the
emulator: a sleep(0) stands between a write and the reading derived from it.
"""
import gc
import subprocess
import sys
import time

import pytest

import quazel
from quazel import DigitalPin, PinDirection, PinState, Status
from quazel import sim
from quazel.sim import EmulatedBoard

# What the emulator logs when the library is released.
RELEASE = "close /dev/uio/api"


def test_identification_comes_from_the_board(emulated):
    with EmulatedBoard.create(id=0x12345678, dna=0x00112233AABBCCDD) as other, other.attached():
        with quazel.Board() as board:
            assert (board.id, board.dna) == (0x12345678, 0x00112233AABBCCDD)


def test_open_without_reset_writes_nothing_and_the_output_goes_on_playing(emulated):
    with quazel.Board(reset=True) as board:
        board.gen[0].configure(frequency=3000, enabled=True)
    with quazel.Board() as board:
        assert (board.gen[0].frequency, board.gen[0].enabled) == (3000.0, True)
        assert not board.closed
    assert board.closed
    assert emulated.show()["generator"]["output_1"]["enabled"] is True


def test_lifecycle_errors(emulated):
    with quazel.Board():
        with pytest.raises(RuntimeError):
            quazel.Board()
    board = quazel.Board()
    board.close()
    board.close()
    with pytest.raises(quazel.QzError) as caught:
        board.leds = 1
    assert caught.value.code == Status.E_MEM_MAP
    emulated.set("fpga", "unloaded")
    with pytest.raises(quazel.QzError) as caught:
        quazel.Board()
    assert caught.value.code == Status.E_MEM_OPEN
    emulated.set("fpga", "loaded")
    quazel.Board().close()


def released(emulated):
    """Whether the library was released since the last look."""
    return any(RELEASE in line for line in emulated.journal(clear=True))


def test_a_board_dropped_open_is_released_with_a_warning(emulated):
    emulated.journal(clear=True)
    with pytest.warns(ResourceWarning, match="unclosed quazel.Board"):
        quazel.Board()
    assert released(emulated)
    # A part keeps its board open; the last one gone releases it.
    out = quazel.Board().gen[0]
    out.frequency = 1234.0
    assert not released(emulated)
    with pytest.warns(ResourceWarning):
        del out
    assert released(emulated)
    # A board in a reference cycle is collected when a new one is opened.
    gc.disable()
    try:
        board = quazel.Board()
        board.itself = board
        del board
        with pytest.warns(ResourceWarning):
            quazel.Board().close()
    finally:
        gc.enable()


def test_a_board_open_at_exit_is_released_with_a_warning(emulated):
    emulated.journal(clear=True)
    done = subprocess.run([sys.executable, "-W", "always::ResourceWarning", "-c",
                           "import quazel; board = quazel.Board(); board.leds = 3"],
                          env=sim._command_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "ResourceWarning: unclosed quazel.Board" in done.stderr
    assert released(emulated)


# Calls of every kind, on a board that was closed.
AFTER_CLOSE = {
    "reset": lambda board: board.reset(),
    "setting": lambda board: setattr(board, "leds", 1),
    "reading": lambda board: board.id,
    "part": lambda board: setattr(board.gen[0], "enabled", True),
    "read-out": lambda board: board.acq.read(),
    "calibration": lambda board: board.calibration.record,
    "pins": lambda board: board.pins.reset(),
}


@pytest.mark.parametrize("call", AFTER_CLOSE.values(), ids=AFTER_CLOSE.keys())
def test_a_closed_board_refuses_every_call_and_leaves_the_open_one_alone(emulated, call):
    old = quazel.Board()
    old.close()
    with quazel.Board(reset=True) as board:
        board.leds = 0b1000_0001
        with pytest.raises(quazel.QzError, match="closed") as caught:
            call(old)
        assert caught.value.code == Status.E_MEM_MAP
        assert board.leds == 0b1000_0001
        assert not board.gen[0].enabled


def test_leds_and_pins(board, emulated):
    board.leds = 0b1010_0101
    assert board.pins[DigitalPin.LED2].state == PinState.HIGH
    board.pins[1].state = PinState.HIGH
    assert board.leds == 0b1010_0111
    assert emulated.show()["housekeeping"]["leds"] == 0b1010_0111

    line = board.pins[DigitalPin.DIO1_P]
    with pytest.raises(quazel.QzError) as caught:
        line.state = PinState.HIGH
    assert caught.value.code == Status.E_WRITE_INPUT_PIN
    line.direction = PinDirection.OUT
    line.state = PinState.HIGH
    assert board.expansion_p.direction == 0b10
    time.sleep(0)
    assert line.state == PinState.HIGH

    with pytest.raises(quazel.QzError) as caught:
        board.pins[DigitalPin.LED0].direction = PinDirection.IN
    assert caught.value.code == Status.E_LED_DIRECTION
    with pytest.raises(ValueError):
        board.pins[48]
    board.pins.reset()
    assert (board.leds, board.expansion_p.direction) == (0, 0)


def test_expansion_banks_and_loop_back(board, emulated):
    board.expansion_p.direction = 0xFF
    board.expansion_p.drive(0x5A)
    emulated.set("exp.n", "0x0F")
    board.set_digital_loop(False)
    time.sleep(0)
    assert (board.expansion_p.seen, board.expansion_n.seen) == (0x5A, 0x0F)
    board.set_digital_loop(True)
    time.sleep(0)
    assert board.expansion_n.seen == 0x5A
    with pytest.raises(ValueError):
        board.expansion_n.drive(1 << 32)


def test_analog_pins(board, emulated):
    out = board.analog_out[2]
    out.volts = 0.9
    assert out.raw == 78 and out.volts == pytest.approx(0.9)
    assert emulated.show()["analog_outputs"]["AO2"] == pytest.approx(0.9, abs=1e-3)
    with pytest.raises(quazel.QzError) as caught:
        out.volts = 1.9
    assert caught.value.code == Status.E_OUT_OF_RANGE and out.raw == 78
    board.analog_out.reset()
    assert out.raw == 0

    emulated.set("ai1.raw", "2048")
    assert board.analog_in[1].raw == 2048
    assert board.analog_in[1].volts == pytest.approx(3.5, abs=1e-3)
    assert (out.range, board.analog_in[1].range) == ((0.0, pytest.approx(1.8)), (0.0, 7.0))


def test_external_trigger_level_and_pll(board, emulated):
    board.ext_trigger_level = 5.0
    assert board.ext_trigger_level == pytest.approx(4.99355, abs=1e-5)
    assert emulated.show()["external_trigger"]["threshold"] == pytest.approx(4.99355, abs=0.01)
    emulated.cli("fault", 0, "0x60", "absent")
    with pytest.raises(quazel.QzError) as caught:
        board.ext_trigger_level = 1.0
    assert caught.value.code == Status.E_BUS_READ

    board.pll_enabled = True
    time.sleep(0)
    assert board.pll_enabled and board.pll_locked
