"""Each test that needs a board gets a fresh emulated one, opened locally and
through qz-server on it (the ``board`` fixture runs each test both ways).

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


@pytest.fixture(params=["local", "remote"])
def board(request, emulated):
    """The board API opened with reset on a fresh emulated board: by this
    process (local), or over the network through qz-server on the same
    board (remote), so that each test shows both give the same results."""
    if request.param == "local":
        with quazel.Board(reset=True) as opened:
            yield opened
        return
    with emulated.serve() as address, quazel.Board(reset=True, remote=address) as opened:
        yield opened


def local_only(board, why):
    """Skip a remote run of a test of what only a local board does."""
    if board.remote:
        pytest.skip(f"local only: {why}")


def library_path(variable):
    """The library an environment variable names (ctest sets them for the build tree)."""
    return os.environ.get(variable)
