"""Capture both inputs and plot them into a PNG.

Output 1 plays a 1 kHz sine, output 2 a 2.5 kHz triangle; each is looped back
to the input of the same number on the emulated board (wire them so on a
real one). On an emulated board, from the source tree (with the variables
of the README's Python section, QUAZEL_QZ_SIM among them):

    python3 -m quazel.sim -- python3 python/examples/capture_plot.py capture.png

With --remote HOST[:PORT] it drives a board on the network through its
qz-server instead, unchanged otherwise.
"""
import argparse

import matplotlib

matplotlib.use("Agg")  # draws into files; no display needed
import matplotlib.pyplot as plt  # noqa: E402

import quazel  # noqa: E402
from quazel import AcqTrigger, Waveform  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("png", nargs="?", default="capture.png", help="picture to write")
    parser.add_argument("--remote", metavar="HOST[:PORT]", help="a board on the network")
    args = parser.parse_args()

    with quazel.Board(reset=True, remote=args.remote) as board:
        board.gen[0].configure(waveform=Waveform.SINE, frequency=1000, amplitude=0.5, enabled=True)
        board.gen[1].configure(waveform=Waveform.TRIANGLE, frequency=2500, amplitude=0.3,
                               enabled=True)
        board.acq.decimation = 64
        board.acq.input[0].trigger_level = 0.0

        capture = board.acq.capture(trigger=AcqTrigger.CH1_RISING)

    plt.plot(capture.time * 1e3, capture.ch1, capture.time * 1e3, capture.ch2)
    plt.xlabel("time from the trigger (ms)")
    plt.ylabel("volts")
    plt.legend(["input 1", "input 2"], loc="upper right")
    plt.title(f"{capture.sample_rate / 1e6:g} MS/s, trigger: input 1 rising through 0 V")
    plt.grid(True, alpha=0.3)
    plt.savefig(args.png, dpi=100)
    for name, signal in (("input 1", capture.ch1), ("input 2", capture.ch2)):
        print(f"{name}: amplitude {(signal.max() - signal.min()) / 2:.3f} V")
    print(f"wrote {args.png}")


if __name__ == "__main__":
    main()
