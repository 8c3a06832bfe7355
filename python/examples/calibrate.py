"""Calibrate the 1 V range of an input and the output of the same number.

Three steps per channel, each with its own wiring: the input grounded
(front-end offset), a known reference level on the input (front-end scale),
then the output looped back to the input (back end). On a real board the
script asks for each wiring; on an emulated board it wires the board itself.
Then it plays 0.5 V and measures it.

    python3 calibrate.py --channel 1 --reference 0.5
    python3 calibrate.py --dry-run        # measure, store nothing

An emulated board that is off by known amounts shows what it does:

    qz-sim init /tmp/b && qz-sim set /tmp/b out1.gain 1.03 && qz-sim set /tmp/b in1.offset.lv -20
    qz-sim run /tmp/b -- python3 python/examples/calibrate.py
"""
import argparse

import numpy as np

import quazel
from quazel import AcqGain, AcqTrigger, Waveform, sim

CHECK_VOLTS = 0.5


def wire(emulated, channel, source, instruction):
    """Put the input on its source: by hand on a board, by a setting when emulated."""
    if emulated is not None:
        emulated.set(f"in{channel + 1}.source", *source.split())
    else:
        input(f"{instruction}, then press Enter ")


def measure(board, channel, volts):
    """Mean input level while the output plays a DC level."""
    board.gen.reset()
    board.gen[channel].configure(waveform=Waveform.DC, amplitude=0.0, offset=volts, enabled=True)
    board.acq.reset()
    board.acq.decimation = 64
    return float(np.mean(board.acq.capture(trigger=AcqTrigger.NOW).data[channel]))


def calibrate(board, emulated, channel, reference, store):
    n = channel + 1
    cal = board.calibration
    print(f"channel {n}: before, {CHECK_VOLTS} V out reads {measure(board, channel, CHECK_VOLTS):.4f} V")
    wire(emulated, channel, "ground", f"connect input {n} to ground")
    record = cal.front_end_offset(channel, AcqGain.LV, store=store)
    print(f"  input offset: {getattr(record, f'fe_ch{n}_offs_4')} codes")
    wire(emulated, channel, f"dc {reference}", f"apply {reference} V to input {n}")
    record = cal.front_end_scale_lv(channel, reference, store=store)
    print(f"  input full scale: {quazel.full_scale_to_volts(getattr(record, f'fe_ch{n}_fs_4')):.4f} V")
    wire(emulated, channel, "loopback", f"connect output {n} to input {n}")
    record = cal.back_end(channel, store=store)
    print(f"  output full scale: {quazel.full_scale_to_volts(getattr(record, f'gen_ch{n}_fs')):.4f} V,"
          f" offset {getattr(record, f'gen_ch{n}_offs')} codes")
    bad = [word.name for word in record.check() if not word.ok]
    if bad:
        print(f"  implausible words: {', '.join(bad)}")
    if store:
        print(f"  after, {CHECK_VOLTS} V out reads {measure(board, channel, CHECK_VOLTS):.4f} V")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--channel", choices=("1", "2", "both"), default="1")
    parser.add_argument("--reference", type=float, default=0.5,
                        help="volts applied to the input for the scale step (default 0.5)")
    parser.add_argument("--dry-run", action="store_true", help="store nothing in the EEPROM")
    args = parser.parse_args()

    board_dir = sim.current()
    emulated = sim.EmulatedBoard(board_dir) if board_dir else None
    channels = (0, 1) if args.channel == "both" else (int(args.channel) - 1,)
    with quazel.Board() as board:
        for channel in channels:
            calibrate(board, emulated, channel, args.reference, not args.dry_run)


if __name__ == "__main__":
    main()
