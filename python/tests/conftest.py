"""Each test that needs a board gets a fresh emulated one.

The suite runs inside the emulator (``python3 -m quazel.sim -- python3 -m
pytest python/tests``, as ctest does); the fixtures move the process to a
board of the test's own and back.
"""
import os
from pathlib import Path

import pytest

import quazel
from quazel import sim

SOURCE_DIR = Path(__file__).resolve().parents[2]


@pytest.fixture
def emulated():
    """A fresh emulated board that this process runs on during the test."""
    if sim.current() is None:
        pytest.fail("run the suite on an emulated board: python3 -m quazel.sim -- "
                    "python3 -m pytest python/tests", pytrace=False)
    with sim.EmulatedBoard.create() as board, board.attached():
        # Board time moves by sleeps alone: the captures' timings are the
        # same in every run.
        board.set("clock", "exact")
        yield board


@pytest.fixture
def board(emulated):
    """The board API opened with reset on a fresh emulated board."""
    with quazel.Board(reset=True) as opened:
        yield opened


def library_path(variable):
    """The library an environment variable names (ctest sets them for the build tree)."""
    return os.environ.get(variable)
