"""A board on the network: :class:`ScpiSession` serves a Board's objects over
the SCPI socket of ``qz-server``, as :class:`quazel._lib.Session` serves them
from libqz, so the same classes drive either.

Each request is one program message with ``SYSTem:ERRor?`` at its end, so
a command and its error come back in one answer. Floats go out as Python's
shortest exact text and come back with nine significant digits, which give
a float32 back exactly; samples travel as little-endian binary blocks.
"""
from __future__ import annotations

import re
import socket
import threading
import warnings
import weakref
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .enums import BUFFER_SIZE, CALIB_WORD_COUNT, Decimation, GenMode, TriggerLevelSource
from .errors import QzError, Status

#: The SCPI port qz-server listens on unless told otherwise.
DEFAULT_PORT = 5025
#: Seconds an answer may take, beyond the wait of a capture.
DEFAULT_TIMEOUT = 10.0
#: Seconds a calibration procedure may take beyond that: it makes several
#: one-second captures on the board before it answers.
PROCEDURE_S = 60.0
#: What a closed board's calls raise, as the local session's do.
CLOSED_TEXT = "the quazel.Board is closed"

_ERROR_QUERY = b";:SYST:ERR?\n"
# "<number>,"<text>[;<detail>]"", a doubled quote inside the text being one.
_ERROR = re.compile(rb'(-?\d+),"((?:[^"]|"")*)"\Z', re.S)
# The detail of a board library failure.
_LIBRARY_FAILURE = re.compile(r"(qz_\w+) returned (-?\d+)(?:: (.*))?\Z", re.S)
# The server's own refusals and the library status of the same meaning.
_STATUS_OF_ERROR = {
    -222: Status.E_OUT_OF_RANGE,        # Data out of range
    -223: Status.E_OUT_OF_RANGE,        # Too much data
    -224: Status.E_INVALID_PARAMETER,   # Illegal parameter value
}
# What SCPI answers for a number that is none, and for infinity.
_NAN_TEXT = "9.91E+37"
_INFINITY_TEXT = "9.9E+37"


def parse_address(address: str) -> Tuple[str, int]:
    """``host``, ``host:port`` or ``[v6 address]:port`` as (host, port)."""
    if not isinstance(address, str) or not address:
        raise TypeError(f"remote must be 'host' or 'host:port', not {address!r}")
    host, port = address, str(DEFAULT_PORT)
    if address.startswith("["):
        host, _, rest = address[1:].partition("]")
        if rest:
            if not rest.startswith(":"):
                raise ValueError(f"remote must be '[address]:port', not {address!r}")
            port = rest[1:]
    elif address.count(":") == 1:
        host, port = address.split(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"remote must be 'host' or 'host:port' with a port of 1 to 65535, "
                         f"not {address!r}")
    return host, int(port)


# ---- values as the commands write them and the queries answer them

def _real(value: float) -> str:
    if value != value:
        return _NAN_TEXT
    if value in (float("inf"), float("-inf")):
        return _INFINITY_TEXT if value > 0 else "-" + _INFINITY_TEXT
    return repr(float(value))


def _float32(text: str) -> float:
    """A float32 read back, as the local session's c_float gives it."""
    if text == _NAN_TEXT:
        return float("nan")
    if text.lstrip("-") == _INFINITY_TEXT:
        return float("-inf") if text.startswith("-") else float("inf")
    return float(np.float32(float(text)))


def _flag(value: object) -> str:
    return "1" if value else "0"


def _yes(text: str) -> bool:
    return text == "1"


def _choice(names: Sequence[str]) -> Callable[[str], int]:
    """The value of a choice answered by its short name, or as a number."""
    def value(text: str) -> int:
        return names.index(text) if text in names else int(text)
    return value


# By the library's values.
_WAVEFORMS = ("SIN", "SQU", "TRI", "RAMPU", "RAMPD", "DC", "PWM", "ARB")
_GEN_TRIGGERS = ("", "INT", "EXT2", "EXT3", "GAT")
_ACQ_TRIGGERS = ("DIS", "NOW", "CH1R", "CH1F", "CH2R", "CH2F", "EXTR", "EXTF", "GEN1", "GEN2")
_OUTPUT_GAINS = ("X1", "X5")
_INPUT_GAINS = ("LV", "HV")
_COUPLINGS = ("AC", "DC")
_DIRECTIONS = ("IN", "OUT")


def _level_header(source: int) -> str:
    if source == TriggerLevelSource.EXT:
        return "ACQ:TRIG:EXT:LEV"
    if source in (TriggerLevelSource.CH1, TriggerLevelSource.CH2):
        return f"INP{source + 1}:LEV"
    raise QzError(Status.E_TRIG_LEVEL_SOURCE, f"no trigger level source {source}")


def _mode(channel: int, mode: int) -> str:
    if mode not in (GenMode.CONTINUOUS, GenMode.BURST):
        raise QzError(Status.E_UNSUPPORTED, f"a generator mode of {GenMode(mode).name} is "
                      "not one a board on the network takes", "qz_GenMode")
    return f"SOUR{channel + 1}:BURS {_flag(mode == GenMode.BURST)}"


def _gen_trigger(channel: int) -> str:
    return "*TRG" if channel == 2 else f"SOUR{channel + 1}:TRIG"


# The library's setters and actions as commands, from their arguments.
_COMMANDS: Dict[str, Callable[..., str]] = {
    "qz_Reset": lambda: "*RST",
    "qz_CalibInit": lambda: "CAL:LOAD",
    "qz_CalibrationReset": lambda: "CAL:RES",
    "qz_CalibrationSetCachedParams": lambda: "CAL:REST",
    "qz_CalibrateBackEndOffset": lambda ch: f"CAL:OUTP{ch + 1}:OFFS",
    "qz_CalibrateBackEndScale": lambda ch: f"CAL:OUTP{ch + 1}:SCAL",
    # Housekeeping and pins.
    "qz_LEDSetState": lambda mask: f"HOUS:LED {mask}",
    "qz_SetPllControlEnable": lambda on: f"HOUS:PLL {_flag(on)}",
    "qz_GPIOpSetDirection": lambda mask: f"DIG:P:DIR {mask}",
    "qz_GPIOnSetDirection": lambda mask: f"DIG:N:DIR {mask}",
    "qz_GPIOpSetState": lambda mask: f"DIG:P {mask}",
    "qz_GPIOnSetState": lambda mask: f"DIG:N {mask}",
    "qz_DpinReset": lambda: "DIG:RES",
    "qz_DpinSetDirection": lambda pin, d: f"DIG:PIN:DIR {pin},{_DIRECTIONS[d]}",
    "qz_DpinSetState": lambda pin, state: f"DIG:PIN {pin},{_flag(state)}",
    "qz_EnableDigitalLoop": lambda on: f"DIG:LOOP {_flag(on)}",
    "qz_AOpinSetValue": lambda pin, volts: f"ANAL:OUTP {pin},{_real(volts)}",
    "qz_AOpinSetValueRaw": lambda pin, raw: f"ANAL:OUTP:RAW {pin},{raw}",
    "qz_AOpinReset": lambda: "ANAL:RES",
    # Generator.
    "qz_GenReset": lambda: "SOUR:RES",
    "qz_GenOutEnable": lambda ch: f"OUTP{ch + 1} 1",
    "qz_GenOutDisable": lambda ch: f"OUTP{ch + 1} 0",
    "qz_GenFreq": lambda ch, v: f"SOUR{ch + 1}:FREQ {_real(v)}",
    "qz_GenAmp": lambda ch, v: f"SOUR{ch + 1}:VOLT {_real(v)}",
    "qz_GenOffset": lambda ch, v: f"SOUR{ch + 1}:VOLT:OFFS {_real(v)}",
    "qz_GenPhase": lambda ch, v: f"SOUR{ch + 1}:PHAS {_real(v)}",
    "qz_GenDutyCycle": lambda ch, v: f"SOUR{ch + 1}:DCYC {_real(v)}",
    "qz_GenWaveform": lambda ch, shape: f"SOUR{ch + 1}:FUNC {_WAVEFORMS[shape]}",
    "qz_GenMode": _mode,
    "qz_GenBurstCount": lambda ch, n: f"SOUR{ch + 1}:BURS:NCYC {n}",
    "qz_GenBurstRepetitions": lambda ch, n: f"SOUR{ch + 1}:BURS:COUN {n}",
    "qz_GenBurstPeriod": lambda ch, us: f"SOUR{ch + 1}:BURS:PER {us}E-6",
    "qz_GenTriggerSource": lambda ch, src: f"SOUR{ch + 1}:TRIG:SOUR {_GEN_TRIGGERS[src]}",
    "qz_GenTrigger": _gen_trigger,
    "qz_SetEnableTempProtection": lambda ch, on: f"OUTP{ch + 1}:PROT {_flag(on)}",
    "qz_SetLatchTempAlarm": lambda ch, on: f"OUTP{ch + 1}:PROT:LATC {_flag(on)}",
    "qz_GenSetGainOut": lambda ch, gain: f"OUTP{ch + 1}:GAIN {_OUTPUT_GAINS[gain]}",
    # Acquisition.
    "qz_AcqSetDecimation": lambda d: f"ACQ:DEC {Decimation(d).factor}",
    "qz_AcqSetAveraging": lambda on: f"ACQ:AVER {_flag(on)}",
    "qz_AcqSetArmKeep": lambda on: f"ACQ:KEEP {_flag(on)}",
    "qz_AcqSetTriggerSrc": lambda code: f"ACQ:TRIG:SOUR {code}",
    "qz_AcqSetTriggerDelay": lambda n: f"ACQ:TRIG:DEL {n}",
    "qz_AcqSetTriggerDelayNs": lambda ns: f"ACQ:TRIG:DEL:TIME {ns}E-9",
    "qz_AcqSetTriggerHyst": lambda v: f"ACQ:TRIG:HYST {_real(v)}",
    "qz_AcqSetTriggerLevel": lambda source, v: f"{_level_header(source)} {_real(v)}",
    "qz_AcqSetGain": lambda ch, gain: f"INP{ch + 1}:GAIN {_INPUT_GAINS[gain]}",
    "qz_AcqSetAC_DC": lambda ch, c: f"INP{ch + 1}:COUP {_COUPLINGS[c]}",
    "qz_AcqStart": lambda: "ACQ:ARM",
    "qz_AcqStop": lambda: "ACQ:STOP",
    "qz_AcqReset": lambda: "ACQ:RES",
}

# The library's getters as queries, and how to read their answers.
_QUERIES: Dict[str, Tuple[Callable[..., str], Callable[[str], object]]] = {
    "qz_IdGetID": (lambda: "HOUS:ID?", int),
    "qz_IdGetDNA": (lambda: "HOUS:DNA?", int),
    "qz_LEDGetState": (lambda: "HOUS:LED?", int),
    "qz_GetPllControlEnable": (lambda: "HOUS:PLL?", _yes),
    "qz_GetPllControlLocked": (lambda: "HOUS:PLL:LOCK?", _yes),
    "qz_GPIOpGetDirection": (lambda: "DIG:P:DIR?", int),
    "qz_GPIOnGetDirection": (lambda: "DIG:N:DIR?", int),
    "qz_GPIOpGetState": (lambda: "DIG:P?", int),
    "qz_GPIOnGetState": (lambda: "DIG:N?", int),
    "qz_DpinGetDirection": (lambda pin: f"DIG:PIN:DIR? {pin}", _choice(_DIRECTIONS)),
    "qz_DpinGetState": (lambda pin: f"DIG:PIN? {pin}", int),
    "qz_AOpinGetValue": (lambda pin: f"ANAL:OUTP? {pin}", _float32),
    "qz_AOpinGetValueRaw": (lambda pin: f"ANAL:OUTP:RAW? {pin}", int),
    "qz_AIpinGetValue": (lambda pin: f"ANAL:INP? {pin}", _float32),
    "qz_AIpinGetValueRaw": (lambda pin: f"ANAL:INP:RAW? {pin}", int),
    # Generator.
    "qz_GenOutIsEnabled": (lambda ch: f"OUTP{ch + 1}?", _yes),
    "qz_GenGetFreq": (lambda ch: f"SOUR{ch + 1}:FREQ?", _float32),
    "qz_GenGetAmp": (lambda ch: f"SOUR{ch + 1}:VOLT?", _float32),
    "qz_GenGetOffset": (lambda ch: f"SOUR{ch + 1}:VOLT:OFFS?", _float32),
    "qz_GenGetPhase": (lambda ch: f"SOUR{ch + 1}:PHAS?", _float32),
    "qz_GenGetDutyCycle": (lambda ch: f"SOUR{ch + 1}:DCYC?", _float32),
    "qz_GenGetWaveform": (lambda ch: f"SOUR{ch + 1}:FUNC?", _choice(_WAVEFORMS)),
    "qz_GenGetMode": (lambda ch: f"SOUR{ch + 1}:BURS?",
                      lambda text: GenMode.BURST if _yes(text) else GenMode.CONTINUOUS),
    "qz_GenGetBurstCount": (lambda ch: f"SOUR{ch + 1}:BURS:NCYC?", int),
    "qz_GenGetBurstRepetitions": (lambda ch: f"SOUR{ch + 1}:BURS:COUN?", int),
    "qz_GenGetBurstPeriod": (lambda ch: f"SOUR{ch + 1}:BURS:PER?",
                             lambda text: round(float(text) * 1e6)),
    "qz_GenGetTriggerSource": (lambda ch: f"SOUR{ch + 1}:TRIG:SOUR?", _choice(_GEN_TRIGGERS)),
    "qz_GetEnableTempProtection": (lambda ch: f"OUTP{ch + 1}:PROT?", _yes),
    "qz_GetLatchTempAlarm": (lambda ch: f"OUTP{ch + 1}:PROT:LATC?", _yes),
    "qz_GetRuntimeTempAlarm": (lambda ch: f"OUTP{ch + 1}:PROT:TRIP?", _yes),
    "qz_GenGetGainOut": (lambda ch: f"OUTP{ch + 1}:GAIN?", _choice(_OUTPUT_GAINS)),
    # Acquisition.
    "qz_AcqGetDecimation": (lambda: "ACQ:DEC?", lambda text: Decimation.from_factor(int(text))),
    "qz_AcqGetDecimationFactor": (lambda: "ACQ:DEC?", int),
    "qz_AcqGetSamplingRateHz": (lambda: "ACQ:SRAT?", _float32),
    "qz_AcqGetAveraging": (lambda: "ACQ:AVER?", _yes),
    "qz_AcqGetArmKeep": (lambda: "ACQ:KEEP?", _yes),
    "qz_AcqGetTriggerSrc": (lambda: "ACQ:TRIG:SOUR?", _choice(_ACQ_TRIGGERS)),
    # TD is the library's TRIGGERED (0), WAIT its WAITING (1).
    "qz_AcqGetTriggerState": (lambda: "ACQ:TRIG:STAT?", lambda text: int(text != "TD")),
    "qz_AcqGetTriggerDelay": (lambda: "ACQ:TRIG:DEL?", int),
    "qz_AcqGetTriggerDelayNs": (lambda: "ACQ:TRIG:DEL:TIME?",
                                lambda text: round(float(text) * 1e9)),
    "qz_AcqGetPreTriggerCounter": (lambda: "ACQ:PRET?", int),
    "qz_AcqGetWritePointer": (lambda: "ACQ:POS:WRIT?", int),
    "qz_AcqGetWritePointerAtTrig": (lambda: "ACQ:POS:TRIG?", int),
    "qz_AcqGetTriggerHyst": (lambda: "ACQ:TRIG:HYST?", _float32),
    "qz_AcqGetTriggerLevel": (lambda source: _level_header(source) + "?", _float32),
    "qz_AcqGetGain": (lambda ch: f"INP{ch + 1}:GAIN?", _choice(_INPUT_GAINS)),
    "qz_AcqGetGainV": (lambda ch: f"INP{ch + 1}:RANG?", _float32),
    "qz_AcqGetAC_DC": (lambda ch: f"INP{ch + 1}:COUP?", _choice(_COUPLINGS)),
}

# The calibration procedures that measure into a record, and their commands.
_PROCEDURES: Dict[str, Callable[..., str]] = {
    "qz_CalibrateFrontEndOffset": lambda ch, gain: f"CAL:INP{ch + 1}:OFFS {_INPUT_GAINS[gain]}",
    "qz_CalibrateFrontEndScaleLV": lambda ch, ref: f"CAL:INP{ch + 1}:SCAL LV,{_real(ref)}",
    "qz_CalibrateFrontEndScaleHV": lambda ch, ref: f"CAL:INP{ch + 1}:SCAL HV,{_real(ref)}",
    "qz_CalibrateBackEnd": lambda ch: f"CAL:OUTP{ch + 1}",
}

# Blocks of samples: little-endian, as FORMat:BORDer SWAPped sends them.
_VOLTS = ("REAL,32", np.dtype("<f4"))
_CODES = ("INT,16", np.dtype("<i2"))


def _block(data: bytes) -> bytes:
    length = str(len(data)).encode()
    return b"#%d%s%s" % (len(length), length, data)


class _Connection:
    """The socket and the bytes read from it that no answer took yet."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.pending = bytearray()
        self.open = True

    def close(self) -> None:
        if self.open:
            self.open = False
            self.sock.close()

    def answer(self) -> List[bytes]:
        """The next answer, cut into the fields its ``;`` separate."""
        while True:
            fields = _split_answer(self.pending)
            if fields is not None:
                return fields
            chunk = self.sock.recv(1 << 18)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.pending += chunk


def _split_answer(data: bytearray) -> Optional[List[bytes]]:
    """The fields of the first whole answer in ``data``, which it takes from
    there; None while the answer is incomplete. Strings are quoted (a
    doubled quote inside), blocks are ``#<n><length><bytes>``."""
    fields: List[bytes] = []
    start = i = 0
    end = len(data)
    while i < end:
        c = data[i]
        if c == 0x22:  # a string, to its closing quote
            while True:
                j = data.find(b'"', i + 1)
                if j < 0 or j + 1 >= end:
                    return None
                if data[j + 1] != 0x22:
                    i = j + 1
                    break
                i = j + 1
            continue
        if c == 0x23 and i == start:  # a block at the start of a field
            if i + 2 > end:
                return None
            digits = data[i + 1] - 0x30
            if not 1 <= digits <= 9:
                raise ConnectionError("an answer holds a block of no definite length")
            if i + 2 + digits > end:
                return None
            i += 2 + digits + int(data[i + 2:i + 2 + digits])
            continue
        if c == 0x3B:  # ;
            fields.append(bytes(data[start:i]))
            start = i + 1
        elif c == 0x0A:
            fields.append(bytes(data[start:i]))
            del data[:i + 1]
            return fields
        i += 1
    return None


def _block_data(field: bytes) -> memoryview:
    digits = field[1] - 0x30
    return memoryview(field)[2 + digits:]


def _error(field: bytes, function: Optional[str]) -> QzError:
    """The :class:`QzError` of an error answer: a board library failure keeps
    the library's status, text and function, as it has them locally; the
    server's own refusal of what ``function`` would do names that."""
    match = _ERROR.match(field)
    if match is None:
        raise ConnectionError(f"not an error answer: {field[:80]!r}")
    number = int(match.group(1))
    text = match.group(2).replace(b'""', b'"').decode(errors="replace")
    scpi = (number, text)
    _, _, detail = text.partition(";")
    failure = _LIBRARY_FAILURE.match(detail)
    if failure is not None:
        function, status, library_text = failure.groups()
        return QzError(int(status), library_text or text, function, scpi=scpi)
    return QzError(_STATUS_OF_ERROR.get(number, number), text, function, scpi=scpi)


def _close_dropped(connection: _Connection) -> None:
    warnings.warn("unclosed quazel.Board: connection closed; close it, or open it with 'with'",
                  ResourceWarning)
    connection.close()


class ScpiSession:
    """A board reached over the network through ``qz-server``: what
    :class:`quazel._lib.Session` does for a board's objects, as SCPI
    messages on one connection.

    Threads that share the board take turns on the connection (:attr:`lock`).
    A failure the server reports raises :class:`QzError`: a board library
    status with the code, text and function it has locally, the SCPI error in
    :attr:`QzError.scpi`. A lost connection or an answer that does not come
    within ``timeout`` seconds closes the session and raises
    :class:`ConnectionError` or :class:`TimeoutError`.
    """

    def __init__(self, address: str, reset: bool, timeout: float = DEFAULT_TIMEOUT) -> None:
        host, port = parse_address(address)
        if not timeout > 0:
            raise ValueError(f"timeout must be more than 0 seconds, not {timeout}")
        self.remote = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        self._timeout = float(timeout)
        sock = socket.create_connection((host, port), timeout=self._timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._connection = _Connection(sock)
        self._finalizer = weakref.finalize(self, _close_dropped, self._connection)
        #: Held by each request; hold it across requests that must not be interleaved.
        self.lock = threading.RLock()
        self._errors_left = False
        try:
            identity = b";".join(self._exchange(b"*IDN?\n", "*IDN?", 0.0)).decode(errors="replace")
            if not identity.startswith("Quazel,"):
                raise ConnectionError(f"{self.remote} is not a Quazel board: *IDN? answers "
                                      f"{identity[:80]!r}")
            #: The server's *IDN? answer: maker, model, serial number, library version.
            self.identity = identity
            if reset:
                self._ask("*RST")
        except BaseException:
            self.close()
            raise

    def __repr__(self) -> str:
        return f"<quazel.ScpiSession {self.remote}>"

    @property
    def closed(self) -> bool:
        return not self._connection.open

    def close(self) -> None:
        """End the connection; idempotent."""
        self._finalizer.detach()
        with self.lock:
            self._connection.close()

    # ---- requests

    def _ask(self, message: str, *, block: bytes = b"", wait: Optional[float] = 0.0,
             function: Optional[str] = None) -> List[bytes]:
        """Send ``message`` (then ``block``, a parameter's bytes) with the
        error query; the answers of its queries. ``wait`` is the time the
        message may wait on the server beyond the timeout (None: any time);
        ``function`` the library function it stands for."""
        with self.lock:
            # Errors a failed message left behind its first go with it.
            clear = b"*CLS;:" if self._errors_left else b""
            self._errors_left = False
            fields = self._exchange(clear + message.encode() + (_block(block) if block else b"")
                                    + _ERROR_QUERY, message, wait)
            error = _error(fields[-1], function)
            if error.code != 0:
                self._errors_left = True
                raise error
            return fields[:-1]

    def _exchange(self, request: bytes, what: str, wait: Optional[float]) -> List[bytes]:
        """Send a request, read its answer; a connection that fails is closed."""
        with self.lock:
            connection = self._connection
            if not connection.open:
                raise QzError(Status.E_MEM_MAP, CLOSED_TEXT)
            try:
                connection.sock.settimeout(None if wait is None else self._timeout + wait)
                connection.sock.sendall(request)
                return connection.answer()
            except socket.timeout:
                self.close()
                raise TimeoutError(f"{self.remote}: no answer within {self._timeout:g} s to "
                                   f"{what[:60]!r}; the connection is closed") from None
            except OSError as exc:
                self.close()
                raise ConnectionError(f"{self.remote}: {exc}; the connection is closed") from None

    def call(self, name: str, *args: object) -> None:
        """What the libqz function ``name`` does with ``args``."""
        wait = PROCEDURE_S if name.startswith("qz_Calibrate") else 0.0
        self._ask(_known(_COMMANDS, name)(*args), function=name, wait=wait)

    def get(self, name: str, ctype: type, *args: object) -> object:
        """What the libqz getter ``name`` reads, as the local session gives it."""
        query, parse = _known(_QUERIES, name)
        return parse(self._ask(query(*args), function=name)[0].decode())

    def analog_range(self, pin: int) -> Tuple[float, float]:
        low, high = self._ask(f"ANAL:RANG? {pin}")[0].decode().split(",")
        return (_float32(low), _float32(high))

    def set_arbitrary(self, channel: int, samples: np.ndarray) -> None:
        data = samples.astype(_VOLTS[1], copy=False).tobytes()
        self._ask(f":FORM:BORD SWAP;:SOUR{channel + 1}:TRAC ", block=data,
                  function="qz_GenArbWaveform")

    def arbitrary(self, channel: int) -> np.ndarray:
        field = self._ask(f":FORM {_VOLTS[0]};:FORM:BORD SWAP;:SOUR{channel + 1}:TRAC?")[0]
        return np.frombuffer(_block_data(field), _VOLTS[1]).astype(np.float32)

    def read(self, start: Optional[int], count: int, raw: bool) -> np.ndarray:
        form, dtype = _CODES if raw else _VOLTS
        if count == 0:
            return np.empty((2, 0), dtype=dtype.newbyteorder("="))
        if start is None and count < BUFFER_SIZE:
            start = int(self.get("qz_AcqGetWritePointer", int)) + 1  # type: ignore
        # No window: from the oldest sample, the whole buffer.
        window = "" if start is None else f" {start},{count}"
        field = self._ask(f":FORM {form};:FORM:BORD SWAP;:ACQ:DATA?{window}")[0]
        return _samples(field, dtype)

    def arm(self, trigger: int) -> None:
        self._ask(f"ACQ:ARM;:ACQ:TRIG:SOUR {trigger}")

    def wait(self, limit: Optional[float], poll: float) -> bool:
        # The server waits, in the board's time, and looks at the trigger
        # status between its own short sleeps.
        query = "ACQ:WAIT?" if limit is None else f"ACQ:WAIT? {_real(limit)}"
        return _yes(self._ask(query, wait=limit)[0].decode())

    def collect(self, raw: bool) -> Tuple[np.ndarray, int]:
        # One message: no other client's command comes between the disarm
        # and the buffers.
        form, dtype = _CODES if raw else _VOLTS
        written, trigger, field = self._ask(
            f":FORM {form};:FORM:BORD SWAP;:ACQ:STOP;:ACQ:POS:WRIT?;:ACQ:POS:TRIG?;:ACQ:DATA?")
        oldest = (int(written) + 1) % BUFFER_SIZE
        return _samples(field, dtype), (int(trigger) - oldest) % BUFFER_SIZE

    def calibration_record(self) -> Tuple[int, ...]:
        return _words(self._ask("CAL:DATA?")[0])

    def write_calibration(self, words: Sequence[int]) -> None:
        self._ask(f"CAL:DATA {','.join(map(str, words))};:CAL:LOAD")

    def calibrate(self, name: str, *args: object, store: bool) -> Tuple[int, ...]:
        command = _known(_PROCEDURES, name)(*args)
        if store:
            return _words(self._ask(f"{command};:CAL:DATA?", function=name, wait=PROCEDURE_S)[0])
        # The query form measures into the record in use and stores nothing.
        head, _, params = command.partition(" ")
        return _words(self._ask(f"{head}? {params}".rstrip(), function=name, wait=PROCEDURE_S)[0])


def _known(table: Dict[str, object], name: str):  # type: ignore[no-untyped-def]
    try:
        return table[name]
    except KeyError:
        raise NotImplementedError(f"{name} is not available on a board over the network") from None


def _samples(field: bytes, dtype: np.dtype) -> np.ndarray:
    """Both inputs of a read-out block, input 1's samples then input 2's."""
    return np.frombuffer(_block_data(field), dtype).astype(dtype.newbyteorder("=")).reshape(2, -1)


def _words(field: bytes) -> Tuple[int, ...]:
    words = tuple(int(w) for w in field.split(b","))
    if len(words) != CALIB_WORD_COUNT:
        raise ConnectionError(f"a calibration record of {len(words)} words")
    return words
