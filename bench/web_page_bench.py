#!/usr/bin/python3
"""The web page's figures, each beside a reference measured in the same run,
on an emulated board in headless Chromium (Debian's chromium, chromium-driver
and python3-selenium):

  frames drawn a second with 2 x 16384 samples a frame, beside the
  browser's own animation-frame rate on an empty page (the most any page
  can draw), and the 50 a second asked for;
  the daemon's CPU time a frame, beside the CPU time of the same capture
  made bare through libqz on the same board (arm, look for the trigger
  after each of the daemon's sleeps, read both buffers out: on an emulated
  board both include the emulated engine's work);
  a control's round trip (set a frequency, the state showing it back in
  the page), beside a ping's over the same WebSocket (no board work).

Usage: bench/web_page_bench.py BUILD_DIR [SECONDS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ.setdefault("QZ_SIM_CLI", os.path.join(build, "bin", "qz-sim"))
os.environ.setdefault("QZ_SERVER_BIN", os.path.join(build, "bin", "qz-server"))
import conftest  # noqa: E402  (the browser tests' board, server and browser)

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
ROUND_TRIPS = 200
FRAMES_ASKED = 50.0
TICKS = os.sysconf("SC_CLK_TCK")

COUNT_ANIMATION_FRAMES = """
const done = arguments[arguments.length - 1];
const seconds = arguments[0];
let ticks = 0;
const start = performance.now();
function tick(now) {
  ticks++;
  if (now - start < seconds * 1000) requestAnimationFrame(tick);
  else done(ticks * 1000 / (now - start));
}
requestAnimationFrame(tick);
"""

# Round trips over the page's own socket, from outside the page: a ping
# answered by the daemon alone, and a frequency set and seen in the state.
ROUND_TRIP = """
const done = arguments[arguments.length - 1];
const [count, kind] = [arguments[0], arguments[1]];
const ws = window.quazel.socket;
const times = [];
let i = 0, sent = 0, want = 0;
function next() {
  if (i === count) { ws.removeEventListener('message', seen); return done(times); }
  i++;
  sent = performance.now();
  if (kind === 'ping') ws.send(JSON.stringify({type: 'ping', id: i}));
  else {
    want = 1000 + 10 * i;
    ws.send(JSON.stringify({type: 'set', key: 'gen1.frequency', value: want}));
  }
}
function seen(event) {
  if (typeof event.data !== 'string') return;
  const m = JSON.parse(event.data);
  const ok = kind === 'ping' ? (m.type === 'pong' && m.id === i)
                             : (m.type === 'state' && Math.abs(m.board.generator[0].frequency - want) < 1);
  if (ok) { times.push(performance.now() - sent); next(); }
}
ws.addEventListener('message', seen);
next();
"""

# The same captures without the page: arm, look for the trigger after each
# sleep of the daemon's, read both buffers out; CPU time a capture.
BARE_CAPTURES = """
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
assert lib.qz_InitReset(0) == 0
n = 16384
a, b = (ctypes.c_float * n)(), (ctypes.c_float * n)()
size, state, write = ctypes.c_uint32(), ctypes.c_int(), ctypes.c_uint32()
count = int(sys.argv[2])
t = time.process_time()
for _ in range(count):
    assert lib.qz_AcqStart() == 0
    state.value = 1
    while state.value != 0:
        time.sleep(200e-6)
        assert lib.qz_AcqGetTriggerState(ctypes.byref(state)) == 0
    assert lib.qz_AcqGetWritePointer(ctypes.byref(write)) == 0
    size.value = n
    assert lib.qz_AcqGetDataV2(ctypes.c_uint32((write.value + 1) % n), ctypes.byref(size), a, b) == 0
print((time.process_time() - t) / count)
lib.qz_Release()
"""


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def main():
    work = tempfile.mkdtemp(prefix="qz-web-bench-")
    board = conftest.Board(os.path.join(work, "board"))
    board.set("in1.source", "sine", "0.5", "5000")
    board.set("in2.source", "square", "0.3", "2500", "0.1", "0.01")
    server = conftest.Server(board)
    driver = conftest.browser()
    try:
        driver.set_script_timeout(SECONDS * 4 + 60)
        driver.get("data:text/html,<title>empty</title>")
        animation = driver.execute_async_script(COUNT_ANIMATION_FRAMES, SECONDS)

        driver.get(server.url)
        conftest.wait_for(driver, "return window.quazel && window.quazel.drawn > 0")
        conftest.send(driver, "trig.source", 1)
        conftest.send(driver, "acq.decimation", 0)
        conftest.wait_for(driver, "return window.quazel.state.board.acquisition.trigger_source === 1")
        samples = driver.execute_script("return window.quazel.frame.traces.map((t) => t.length)")
        pid = server.pid
        drawn0, cpu0, t0 = driver.execute_script("return window.quazel.drawn"), cpu_seconds(pid), time.monotonic()
        time.sleep(SECONDS)
        drawn1, cpu1, t1 = driver.execute_script("return window.quazel.drawn"), cpu_seconds(pid), time.monotonic()
        frames = drawn1 - drawn0
        fps = frames / (t1 - t0)
        cpu_per_frame = (cpu1 - cpu0) / frames

        pings = driver.execute_async_script(ROUND_TRIP, ROUND_TRIPS, "ping")
        sets = driver.execute_async_script(ROUND_TRIP, ROUND_TRIPS, "set")
    finally:
        conftest.close_browser(driver)
        server.stop()
    bare = float(subprocess.run(
        [os.environ["QZ_SIM_CLI"], "run", board.path, "--", sys.executable, "-c", BARE_CAPTURES,
         os.path.join(build, "api", "libqz.so"), str(max(100, frames))],
        capture_output=True, text=True, check=True).stdout)
    subprocess.run(["rm", "-rf", work], check=True)

    print(f"frames of {' + '.join(map(str, samples))} samples, {SECONDS:g} s, one viewer")
    print(f"{'figure':44} {'value':>12} {'reference':>12} {'ratio':>7}")
    rows = [
        ("frames drawn a second (ref: empty page's rAF)", fps, animation, "/s"),
        ("frames drawn a second (ref: asked for)", fps, FRAMES_ASKED, "/s"),
        ("daemon CPU a frame (ref: bare libqz capture)", cpu_per_frame * 1e3, bare * 1e3, "ms"),
        ("control round trip, median (ref: ping)", statistics.median(sets), statistics.median(pings), "ms"),
        ("control round trip, p99 (ref: ping)", percentile(sets, 99), percentile(pings, 99), "ms"),
        ("control round trip, p99 (ref: asked, 50 ms)", percentile(sets, 99), 50.0, "ms"),
    ]
    for name, value, ref, unit in rows:
        print(f"{name:44} {value:9.3f} {unit:2} {ref:9.3f} {unit:2} {value / ref:7.2f}")
    print(f"daemon CPU share: {cpu_per_frame * fps * 100:.1f} % of one core at {fps:.1f} frames a second")


if __name__ == "__main__":
    main()
