"""A whole PyVISA session against qz-server, with Debian's pyvisa-py backend.

Usage: pyvisa_session.py PORT OUT

From *IDN? through a generator set-up and a triggered capture to both
buffers as REAL,32 blocks, in both byte orders. Writes to OUT the capture's
first position (a line), then the floats as received, little-endian: the
test that runs this compares them with what the C library reads.
"""
import struct
import sys

import pyvisa


def main() -> int:
    port, out = int(sys.argv[1]), sys.argv[2]
    rm = pyvisa.ResourceManager("@py")
    qz = rm.open_resource(f"TCPIP::127.0.0.1::{port}::SOCKET",
                          read_termination="\n", write_termination="\n", timeout=20000)
    idn = qz.query("*IDN?").split(",")
    assert len(idn) == 4 and idn[0] == "Quazel", idn
    qz.write("*RST;*CLS")
    qz.write("SOUR1:FUNC SIN;FREQ 50 kHz;VOLT 0.7;:OUTP1 ON")
    qz.write("SOUR2:FUNC SQU;FREQ 20 kHz;VOLT 0.2;VOLT:OFFS 0.1;:OUTP2 ON")
    assert qz.query("SOUR1:FUNC?;FREQ?") == "SIN;50000", "generator set-up"
    qz.write("ACQ:DEC 8;TRIG:SOUR CH1R;:INP1:LEV 0.2;:ACQ:ARM")
    assert qz.query("*OPC?") == "1"
    assert qz.query("ACQ:TRIG:STAT?") == "TD"
    start = (int(qz.query("ACQ:POS:WRIT?")) + 1) % 16384

    qz.write("FORM REAL,32;:FORM:BORD NORM")
    normal = qz.query_binary_values(f"ACQ:DATA? {start}", datatype="f", is_big_endian=True,
                                    container=list)
    qz.write("FORM:BORD SWAP")
    swapped = qz.query_binary_values(f"ACQ:DATA? {start}", datatype="f", container=list)
    assert len(normal) == 2 * 16384, len(normal)
    assert struct.pack("<%df" % len(normal), *normal) == struct.pack("<%df" % len(swapped), *swapped)
    assert qz.query("SYST:ERR?") == '0,"No error"'
    qz.close()
    with open(out, "wb") as f:
        f.write(b"%d\n" % start)
        f.write(struct.pack("<%df" % len(normal), *normal))
    return 0


if __name__ == "__main__":
    sys.exit(main())
