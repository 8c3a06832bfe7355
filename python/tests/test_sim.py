"""The emulated-board helper: boards for a child, for this process, or none."""
import os
import subprocess
import sys

import pytest

from quazel import sim

WHERE = "import quazel.sim; print(quazel.sim.current())"


def test_child_runs_on_a_board_made_for_it_and_removed_after():
    done = subprocess.run([sys.executable, "-m", "quazel.sim", "--", sys.executable, "-c", WHERE],
                          env=sim._command_env(), capture_output=True, text=True, check=True)
    board = done.stdout.strip()
    assert os.path.basename(board).startswith("quazel-board-")
    assert not os.path.exists(board)


def test_child_of_a_board(emulated):
    done = emulated.run([sys.executable, "-c", WHERE], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == emulated.path
    assert sim.current() == emulated.path


def test_a_child_without_the_emulator_in_its_environment_is_on_the_board_still(emulated):
    done = subprocess.run([sys.executable, "-c", WHERE], env=sim._command_env(),
                          capture_output=True, text=True, check=True)
    assert done.stdout.strip() == emulated.path


def test_a_process_off_the_emulator_is_refused_a_board(emulated, monkeypatch):
    with monkeypatch.context() as off:
        off.setattr(sim, "_emulator", lambda: None)
        with pytest.raises(sim.EmulatorError, match="does not run on an emulated board"):
            sim.attach(emulated.path)
    with pytest.raises(sim.EmulatorError):
        sim.attach(emulated.path + "/nothing")
    with pytest.raises(sim.EmulatorError):
        emulated.set("no.such.key", 1)
