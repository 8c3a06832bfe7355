"""Calibration: a board off by known amounts is brought within a millivolt."""
import os
import stat

import numpy as np
import pytest

import quazel
from quazel import AcqGain, AcqTrigger, CalibrationRecord, Status, Waveform

# Output 3 % high with +15 codes of offset, input 2 % low with -20 codes;
# channel 2 the other way round.
ERRORS = {
    0: {"out1.gain": "1.03", "out1.offset": "15", "in1.gain.lv": "0.98", "in1.offset.lv": "-20"},
    1: {"out2.gain": "0.97", "out2.offset": "-12", "in2.gain.lv": "1.02", "in2.offset.lv": "18"},
}


def play_dc(board, channel, volts):
    board.gen.reset()
    board.gen[channel].configure(waveform=Waveform.DC, amplitude=0.0, offset=volts, enabled=True)


def output_volts(emulated, channel):
    return emulated.show()["physical_outputs"][f"output_{channel + 1}"]["level"]


def measured_volts(board, channel):
    board.acq.reset()
    board.acq.decimation = 64
    return float(np.mean(board.acq.capture(trigger=AcqTrigger.NOW).data[channel]))


@pytest.mark.parametrize("channel, combined", [(0, True), (1, False)])
def test_calibration_brings_a_half_volt_level_within_a_millivolt(board, emulated, channel,
                                                                   combined):
    for key, value in ERRORS[channel].items():
        emulated.set(key, value)
    play_dc(board, channel, 0.5)
    assert abs(output_volts(emulated, channel) - 0.5) > 0.01, "the board must start off"

    source = f"in{channel + 1}.source"
    cal = board.calibration
    emulated.set(source, "ground")
    cal.front_end_offset(channel, AcqGain.LV)
    emulated.set(source, "dc", "0.5")
    cal.front_end_scale_lv(channel, 0.5)
    emulated.set(source, "loopback")
    if combined:
        record = cal.back_end(channel)
    else:
        cal.back_end_offset(channel)
        record = cal.back_end_scale(channel)
    assert record == cal.record

    for level in (0.5, -0.3):
        play_dc(board, channel, level)
        assert output_volts(emulated, channel) == pytest.approx(level, abs=1e-3)
        assert measured_volts(board, channel) == pytest.approx(level, abs=1e-3)


def test_unstored_result_leaves_the_eeprom_and_restore_undoes_a_stored_one(board, emulated):
    cal = board.calibration
    factory = cal.record
    emulated.set("in1.source", "ground")
    emulated.set("in1.offset.lv", "-40")
    proposed = cal.front_end_offset(0, store=False)
    # Only the measured word changes in the record handed back.
    assert proposed == CalibrationRecord(**{**vars(factory), "fe_ch1_offs_4": -40})
    cal.reload()
    assert cal.record == factory

    stored = cal.front_end_offset(0)
    assert (stored.fe_ch1_offs_4, stored.fe_ch1_fs_4) == (-40, 0) and cal.record == stored
    cal.restore()
    assert cal.record == factory


def test_record_write_reset_and_full_scale_codes(board):
    cal = board.calibration
    record = cal.record
    record.gen_ch1_offs = -3
    record.fe_ch2_fs_2 = quazel.volts_to_full_scale(2.0)
    cal.write(record)
    assert cal.record == record
    assert quazel.full_scale_to_volts(cal.record.fe_ch2_fs_2) == pytest.approx(2.0)
    assert quazel.volts_to_full_scale(2.0) == 85899345
    cal.reset()
    nominal = cal.record
    assert (nominal.gen_ch1_offs, nominal.gen_ch1_fs, nominal.fe_ch1_fs_3) == \
        (0, 42949672, 858993459)


def test_record_errors(board, emulated):
    cal = board.calibration
    with pytest.raises(ValueError):
        cal.write(CalibrationRecord(gen_ch1_fs=-1))
    with pytest.raises(TypeError):
        cal.write({"gen_ch1_fs": 1})
    with pytest.raises(ValueError):
        cal.back_end_offset(2)
    eeprom = os.path.join(emulated.path, "sys/bus/i2c/devices/0-0050/eeprom")
    os.chmod(eeprom, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    with pytest.raises(quazel.QzError) as caught:
        cal.write(CalibrationRecord())
    assert caught.value.code == Status.E_EEPROM_OPEN
    assert caught.value.function == "qz_CalibrationWriteParams"
