"""The examples run on emulated boards and do what they say."""
import contextlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from quazel import sim

from conftest import SOURCE_DIR

EXAMPLES = SOURCE_DIR / "python" / "examples"


@pytest.mark.parametrize("where", ["local", "remote"])
def test_capture_plot_writes_a_png_of_both_inputs(emulated, tmp_path, where):
    pytest.importorskip("matplotlib")  # the board's userland of the ARM tests has none
    png = tmp_path / "capture.png"
    with contextlib.ExitStack() as stack:
        remote = ["--remote", stack.enter_context(emulated.serve())] if where == "remote" else []
        done = emulated.run([sys.executable, EXAMPLES / "capture_plot.py", png, *remote],
                            capture_output=True, text=True, check=True)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "input 1: amplitude 0.500 V" in done.stdout
    assert "input 2: amplitude 0.300 V" in done.stdout


def test_calibration_script_calibrates_a_board_that_is_off(emulated):
    for key, value in {"out1.gain": "1.03", "out1.offset": "15", "in1.gain.lv": "0.98",
                       "in1.offset.lv": "-20"}.items():
        emulated.set(key, value)
    done = emulated.run([sys.executable, EXAMPLES / "calibrate.py", "--channel", "1"],
                        capture_output=True, text=True, check=True)
    before, after = (float(v) for v in re.findall(r"out reads (-?[0-9.]+) V", done.stdout))
    assert abs(before - 0.5) > 0.005
    assert abs(after - 0.5) < 0.001
    level = emulated.show()["physical_outputs"]["output_1"]["level"]
    assert abs(level - 0.5) < 0.001


def readme_python_lines():
    """The README's Python commands and the output it says they print."""
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    commands = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    printed = re.search(r"prints `([^`]*)`", section).group(1)
    return commands, printed


def test_readme_python_lines_print_the_captured_amplitude(tmp_path):
    commands, printed = readme_python_lines()
    # As written, but with a board of the test's own, the build under test
    # and this interpreter as python3.
    build = Path(os.environ["QUAZEL_QZ_SIM"]).resolve().parents[1]
    commands = commands.replace("/tmp/pyboard", str(tmp_path / "board"))
    commands = commands.replace("$PWD/build/", f"{build}/").replace("build/bin/", f"{build}/bin/")
    env = {k: v for k, v in sim._command_env().items()
           if not k.startswith("QUAZEL_") and k != "PYTHONPATH"}
    env["PATH"] = f"{tmp_path}:{env.get('PATH', '')}"
    (tmp_path / "python3").symlink_to(sys.executable)
    # A POSIX shell: the board's own where the tests run on the board's
    # machine (a program of another machine is not started on the board).
    done = subprocess.run(["sh", "-euc", commands], cwd=SOURCE_DIR, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == printed + "\n"
