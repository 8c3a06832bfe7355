"""Opening and closing the board, housekeeping, digital and analog pins.

The emulated FPGA answers a register write at the next call that reaches the
emulator: a sleep(0) stands between a write and the reading derived from it.
"""
import time

import pytest

import quazel
from quazel import DigitalPin, PinDirection, PinState, Status
from quazel.sim import EmulatedBoard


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
