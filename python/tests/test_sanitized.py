"""In the sanitized build, the libraries' memory errors reach the sanitizer
from Python too: an overrun of a numpy buffer is reported, not missed."""
import os
import sys

import pytest

OVERRUN = """
import ctypes, numpy, quazel
with quazel.Board(reset=True):
    room = numpy.empty(100, numpy.float32)
    size = ctypes.c_uint32(quazel.BUFFER_SIZE)
    quazel._lib.qz().qz_AcqGetDataV(0, 0, ctypes.byref(size), room.ctypes.data)
"""


@pytest.mark.skipif(os.environ.get("QUAZEL_SANITIZED") != "1", reason="sanitized build only")
def test_an_overrun_from_python_is_reported(emulated):
    done = emulated.run([sys.executable, "-c", OVERRUN], capture_output=True, text=True)
    assert done.returncode != 0
    assert "AddressSanitizer: heap-buffer-overflow" in done.stderr
