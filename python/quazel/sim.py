"""Emulated boards for tests and notebooks, over the ``qz-sim`` command.

A program runs on an emulated board when it is started under
``qz-sim run DIR -- PROGRAM``; so does Python::

    qz-sim init /tmp/board
    qz-sim run /tmp/board -- python3 my_script.py
    python3 -m quazel.sim -- python3               # a fresh board, removed afterwards

Inside such a process :meth:`EmulatedBoard.attach` moves the process to
another board, which lets each test have a board of its own::

    with quazel.sim.EmulatedBoard.create() as emulated:
        emulated.set("in1.source", "sine 0.4 1000")
        with emulated.attached(), quazel.Board(reset=True) as board:
            capture = board.acq.capture(trigger=quazel.AcqTrigger.CH1_RISING)
        emulated.show()["acquisition_engine"]["state"]

:meth:`EmulatedBoard.serve` runs ``qz-server`` on a board, which a
:class:`quazel.Board` then reaches over the network as it would a real one::

    with quazel.sim.EmulatedBoard.create() as emulated, emulated.serve() as address:
        with quazel.Board(remote=address) as board:
            ...

``qz-sim`` is looked for at ``$QUAZEL_QZ_SIM``, then on ``PATH``;
``qz-server`` at ``$QUAZEL_QZ_SERVER``, beside ``qz-sim``, then on ``PATH``.
"""
from __future__ import annotations

import argparse
import contextlib
import ctypes
import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
from types import TracebackType
from typing import Any, Dict, Iterator, List, Optional, Sequence, Type, Union

PathLike = Union[str, "os.PathLike[str]"]

#: Environment variables through which ``qz-sim run`` hands a program its board.
_EMULATOR_ENV = ("QZ_SIM_BOARD", "QZ_SIM_REALTIME", "QZ_SIM_HANDSHAKE_FD")
_PRELOAD_NAME = "libqzsim.so"
#: Seconds qz-server may take to start listening, and to stop.
SERVER_START_S = 30.0
SERVER_STOP_S = 10.0
# What qz-server prints once it listens.
_LISTENING = re.compile(r"SCPI on (\S+)")


class EmulatorError(RuntimeError):
    """A ``qz-sim`` command failed, or the process is not on an emulated board."""


def qz_sim() -> str:
    """Path of the ``qz-sim`` command."""
    path = os.environ.get("QUAZEL_QZ_SIM") or shutil.which("qz-sim")
    if not path:
        raise EmulatorError("qz-sim not found: put it on PATH or name it in QUAZEL_QZ_SIM")
    return path


def qz_server() -> str:
    """Path of the ``qz-server`` command."""
    path = os.environ.get("QUAZEL_QZ_SERVER")
    if not path:
        beside = os.path.join(os.path.dirname(shutil.which(qz_sim()) or qz_sim()), "qz-server")
        path = beside if os.access(beside, os.X_OK) else shutil.which("qz-server")
    if not path:
        raise EmulatorError("qz-server not found: put it on PATH or name it in QUAZEL_QZ_SERVER")
    return path


def _command_env() -> Dict[str, str]:
    # qz-sim itself must not run emulated: drop the preload this process may carry.
    env = {k: v for k, v in os.environ.items() if k not in _EMULATOR_ENV}
    preload = [p for p in env.get("LD_PRELOAD", "").split(":")
               if p and os.path.basename(p) != _PRELOAD_NAME]
    if preload:
        env["LD_PRELOAD"] = ":".join(preload)
    else:
        env.pop("LD_PRELOAD", None)
    return env


def _emulator() -> Optional[ctypes.CDLL]:
    process = ctypes.CDLL(None, use_errno=True)
    if not hasattr(process, "qzsim_attach"):
        return None
    process.qzsim_attach.argtypes = [ctypes.c_char_p]
    process.qzsim_attach.restype = ctypes.c_int
    process.qzsim_board.restype = ctypes.c_char_p
    return process


def current() -> Optional[str]:
    """The board directory this process runs on, or ``None`` when it is not emulated."""
    emulator = _emulator()
    if emulator is None:
        return None
    board = emulator.qzsim_board()
    return os.fsdecode(board) if board else None


def attach(path: PathLike) -> None:
    """Move this process to the board at ``path``.

    The process must run under the emulator (started with ``qz-sim run``,
    or a child of such a process); a plain process would reach the real
    devices, so that raises :class:`EmulatorError`. Close any open
    :class:`quazel.Board` first.
    """
    emulator = _emulator()
    if emulator is None:
        raise EmulatorError("this process does not run on an emulated board; start it with "
                            "'qz-sim run DIR -- python3 ...' or 'python3 -m quazel.sim -- ...'")
    if emulator.qzsim_attach(os.fsencode(os.path.abspath(path))) != 0:
        err = ctypes.get_errno()
        raise EmulatorError(f"{os.fspath(path)} is not an emulated board"
                            + (f" ({os.strerror(err)})" if err else ""))


class EmulatedBoard:
    """An emulated board: a directory that ``qz-sim`` made.

    :meth:`create` makes one (in a temporary directory unless a path is
    given); a temporary board is removed by :meth:`close` or at the end of a
    ``with`` block.
    """

    def __init__(self, path: PathLike, *, temporary: bool = False) -> None:
        self.path = os.path.abspath(os.fspath(path))
        self._temporary = temporary

    @classmethod
    def create(cls, path: Optional[PathLike] = None, *, id: Optional[int] = None,
               dna: Optional[int] = None) -> "EmulatedBoard":
        """A fresh board at ``path``, or in a new temporary directory.

        ``id`` and ``dna`` give the identification word and device DNA.
        """
        temporary = path is None
        if path is None:
            path = tempfile.mkdtemp(prefix="quazel-board-")
        board = cls(path, temporary=temporary)
        options: List[str] = []
        if id is not None:
            options += ["--id", hex(id)]
        if dna is not None:
            options += ["--dna", hex(dna)]
        try:
            board.cli("init", *options)
        except BaseException:
            board.close()
            raise
        return board

    def __repr__(self) -> str:
        return f"<quazel.sim.EmulatedBoard {self.path}>"

    def cli(self, verb: str, *args: object) -> str:
        """Run ``qz-sim VERB DIR ARGS...`` on this board; its standard output."""
        command = [qz_sim(), verb, self.path, *map(str, args)]
        done = subprocess.run(command, env=_command_env(), capture_output=True, text=True)
        if done.returncode != 0:
            raise EmulatorError(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}")
        return done.stdout

    def set(self, key: str, *value: object) -> None:
        """Change a board setting (``qz-sim set --keys`` lists them)."""
        self.cli("set", key, *value)

    def show(self) -> Dict[str, Any]:
        """The board's state, as ``qz-sim show --json`` gives it."""
        return json.loads(self.cli("show", "--json"))

    def journal(self, clear: bool = False) -> List[str]:
        """The device operations logged so far, one per line; ``clear`` empties the log."""
        lines = self.cli("journal").splitlines()
        if clear:
            self.cli("journal", "--clear")
        return lines

    def run(self, argv: Sequence[str], *, realtime: bool = False,
            **kwargs: Any) -> subprocess.CompletedProcess:
        """Run a program on this board (``qz-sim run``); arguments as :func:`subprocess.run`."""
        options = ["--realtime"] if realtime else []
        command = [qz_sim(), "run", *options, self.path, "--", *map(str, argv)]
        kwargs.setdefault("env", _command_env())
        return subprocess.run(command, **kwargs)

    @contextlib.contextmanager
    def serve(self, address: str = "127.0.0.1:0") -> Iterator[str]:
        """``qz-server`` on this board for the ``with`` block, listening for
        SCPI on ``address`` (port 0: a free one) and serving no web page;
        yields the ``host:port`` it listens on, for
        ``quazel.Board(remote=...)``. The server is stopped at the end."""
        command = [qz_sim(), "run", self.path, "--", qz_server(), "--scpi", address,
                   "--http", "off"]
        server = subprocess.Popen(command, env=_command_env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            yield _listening(server, " ".join(command))
        finally:
            server.terminate()
            try:
                server.wait(SERVER_STOP_S)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            if server.stdout is not None:
                server.stdout.close()

    def attach(self) -> None:
        """Move this process to this board (see :func:`attach`)."""
        attach(self.path)

    @contextlib.contextmanager
    def attached(self) -> Iterator["EmulatedBoard"]:
        """This process on this board for the ``with`` block, then back on the one it was on."""
        previous = current()
        self.attach()
        try:
            yield self
        finally:
            if previous is not None:
                attach(previous)

    def close(self) -> None:
        """Remove the board when :meth:`create` made it in a temporary directory."""
        if self._temporary:
            self._temporary = False
            shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self) -> "EmulatedBoard":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()


def _listening(server: subprocess.Popen, command: str) -> str:
    """The address a starting qz-server says it listens on."""
    said = []
    with selectors.DefaultSelector() as selector:
        selector.register(server.stdout, selectors.EVENT_READ)  # type: ignore[arg-type]
        while selector.select(SERVER_START_S):
            line = server.stdout.readline()  # type: ignore[union-attr]
            if not line:
                break
            said.append(line)
            found = _LISTENING.search(line)
            if found:
                return found.group(1)
    raise EmulatorError(f"{command}: not listening within {SERVER_START_S:g} s: "
                        f"{''.join(said).strip() or server.poll()}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``python3 -m quazel.sim [--board DIR] [--realtime] -- PROGRAM ARGS...``"""
    parser = argparse.ArgumentParser(
        prog="python3 -m quazel.sim",
        description="Run a program on an emulated board: a fresh one in a temporary "
                    "directory (removed afterwards), or the board at --board.")
    parser.add_argument("--board", help="board directory (made when it is not one yet)")
    parser.add_argument("--realtime", action="store_true", help="sleeps really sleep")
    parser.add_argument("program", nargs=argparse.REMAINDER, help="-- PROGRAM [ARGS...]")
    args = parser.parse_args(argv)
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not program:
        parser.error("no program given")
    try:
        if args.board and os.path.exists(os.path.join(args.board, "board")):
            board = EmulatedBoard(args.board)
        else:
            board = EmulatedBoard.create(args.board)
        with board:
            return board.run(program, realtime=args.realtime).returncode
    except EmulatorError as exc:
        sys.stderr.write(f"quazel.sim: {exc}\n")
        return 2


if __name__ == "__main__":
    sys.exit(main())
