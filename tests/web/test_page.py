"""The page against an emulated board: it loads and shows the board, the
traces it draws are the board's capture, its controls change the board and
every other viewer sees the change, and it exports what it shows."""
import csv
import os
import struct
import subprocess

import numpy as np
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import ARTIFACTS, QZ_SIM, browser, close_browser, send, wait_for, wait_until

SAMPLES = 16384
# In the page's code: channel buffers and the write pointer of window 1.
BUFFER_OFFSETS = (0x10000, 0x20000)
WRITE_POINTER = 0x18


def peek(board, offset, count=1):
    out = subprocess.run([QZ_SIM, "peek", board.path, "osc", hex(offset), str(count)],
                         capture_output=True, text=True, check=True).stdout
    return [int(w, 16) for w in out.split()]


def board_codes(board):
    """Both buffers as the engine wrote them, oldest sample first."""
    oldest = (peek(board, WRITE_POINTER)[0] + 1) % SAMPLES
    codes = []
    for base in BUFFER_OFFSETS:
        words = np.array(peek(board, base, SAMPLES), dtype=np.int64) & 0x3FFF
        signed = np.where(words >= 0x2000, words - 0x4000, words)
        codes.append(np.roll(signed, -oldest))
    return codes


def shown_frame(page):
    return page.execute_script(
        "const f = window.quazel.frame;"
        "return {number: f.number, trigger: f.trigger, interval: f.interval,"
        "        traces: f.traces.map((t) => Array.from(t))};")


def single_capture(page):
    """One capture (Single), then the page's frame once the newest is drawn."""
    before = page.execute_script("return window.quazel.frame.number")
    send(page, "acq.mode", "single")
    wait_for(page, "const q = window.quazel; return q.state.mode === 'stop' && q.frame.number > arguments[0]"
                   " && q.frame.number === q.state.frame", before)
    return shown_frame(page)


def test_the_page_loads_and_shows_the_board(page, server):
    assert page.title == "Quazel board"
    identity = page.find_element(By.ID, "identity").text
    assert "0x51A20100" in identity and "0x00A5C3F012345678" in identity
    version = subprocess.run([os.environ["QZ_SERVER_BIN"], "--version"], capture_output=True, text=True).stdout
    assert page.execute_script("return window.quazel.state.board.identity.version") in version
    # The new board's factory record is plausible, word by word.
    assert page.find_element(By.ID, "calib-verdict").text == "plausible"
    rows = page.find_elements(By.CSS_SELECTOR, "#calibration tbody tr")
    assert len(rows) == 24 and all(r.text.endswith("ok") for r in rows)
    assert page.find_element(By.ID, "link").text == "connected"
    assert page.find_element(By.ID, "run").get_attribute("class") == "active"
    page.save_screenshot(os.path.join(ARTIFACTS, "page-new-board.png"))


def test_the_traces_drawn_are_the_boards_capture(page, board):
    board.set("in1.source", "sine", "0.5", "5000")
    board.set("in2.source", "square", "0.3", "2500", "0.1", "0.01")
    send(page, "trig.source", 1)
    send(page, "acq.decimation", 1)
    frame = single_capture(page)
    assert frame["interval"] == 32e-9
    codes = board_codes(board)
    for shown, code in zip(frame["traces"], codes):
        volts = np.array(shown)
        # The library's volts are one straight line of the engine's codes,
        # sample for sample in the same order.
        slope, offset = np.polyfit(code, volts, 1)
        assert abs(slope - 1.0 / 8192) < 0.05 / 8192
        assert np.max(np.abs(volts - (slope * code + offset))) < 1e-5
    assert 0.95 < np.ptp(frame["traces"][0]) < 1.05


def test_the_canvas_shows_each_input_at_its_level(page, board):
    board.set("in1.source", "dc", "0.4")
    board.set("in2.source", "dc", "-0.2")
    send(page, "trig.source", 1)
    single_capture(page)
    # Each input's colour (its hue, whatever the edge's smoothing left of
    # it), column by column, where 0.4 V and -0.2 V lie at 200 mV a
    # division: 2 and 1 divisions from the middle of 8.
    rows = page.execute_script("""
        const c = document.getElementById('scope');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const found = {in1: [], in2: []};
        for (const x of [10, 300, 600, 990]) {
          for (let y = 0; y < c.height; y++) {
            const i = (y * c.width + x) * 4;
            const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
            if (r > 100 && g > 1.5 * b) found.in1.push(y);
            if (b > 100 && g > 1.5 * r) found.in2.push(y);
          }
        }
        return [found, c.height];""")
    found, height = rows
    assert len(found["in1"]) >= 4 and all(abs(y - height * (0.5 - 2 / 8)) <= 2 for y in found["in1"]), found
    assert len(found["in2"]) >= 4 and all(abs(y - height * (0.5 + 1 / 8)) <= 2 for y in found["in2"]), found
    measured = page.execute_script("return window.quazel.measurements")
    assert abs(measured[0]["mean"] - 0.4) < 0.005 and abs(measured[1]["mean"] + 0.2) < 0.005
    assert measured[0]["pp"] < 0.005


def test_controls_change_the_board_and_a_second_viewer_sees_it(page, server, board):
    other = browser()
    try:
        other.get(server.url)
        wait_for(other, "return window.quazel && window.quazel.state !== null")
        frequency = page.find_element(By.ID, "gen1-frequency")
        frequency.clear()
        frequency.send_keys("12500\n")
        Select(page.find_element(By.ID, "gen1-shape")).select_by_visible_text("square")
        page.find_element(By.ID, "gen1-enabled").click()
        Select(page.find_element(By.ID, "in2-gain")).select_by_value("hv")
        Select(page.find_element(By.ID, "trig-source")).select_by_value("in2")
        Select(page.find_element(By.ID, "trig-edge")).select_by_value("falling")
        page.find_element(By.ID, "led3").click()

        wait_for(other, "return window.quazel.state.board.housekeeping.leds === 8")
        generator = board.show("generator")["output_1"]
        assert abs(generator["frequency"] - 12500) < 0.5
        assert generator["table"]["shape"] == "square" and generator["enabled"] is True
        acquisition = board.show("acquisition")
        assert acquisition["input_2"]["gain"] == "HV" and acquisition["trigger_source"] == 5
        assert board.show("housekeeping")["leds"] in (8, "0x08", "0x00000008")

        # The other viewer's own controls show what the first one set.
        assert float(other.find_element(By.ID, "gen1-frequency").get_attribute("value")) == 12500
        assert other.find_element(By.ID, "gen1-shape").get_attribute("value") == "square"
        assert other.find_element(By.ID, "gen1-enabled").is_selected()
        assert other.find_element(By.ID, "in2-gain").get_attribute("value") == "hv"
        assert other.find_element(By.ID, "trig-source").get_attribute("value") == "in2"
        assert other.find_element(By.ID, "trig-edge").get_attribute("value") == "falling"
        assert other.find_element(By.ID, "led3").is_selected()
        assert other.find_element(By.ID, "viewers").text == "2 viewers"

        other.find_element(By.ID, "stop").click()
        wait_for(page, "return document.getElementById('stop').classList.contains('active')")
        # A value the board refuses: said on the page, nothing changed.
        send(page, "gen1.frequency", 1e12)
        wait_for(page, "return document.getElementById('message').textContent.includes('gen1.frequency')")
        assert abs(board.show("generator")["output_1"]["frequency"] - 12500) < 0.5
    finally:
        close_browser(other)


def test_exports_the_capture_shown(page, board):
    board.set("in1.source", "sine", "0.25", "5000")
    send(page, "trig.source", 1)
    frame = single_capture(page)
    name = "quazel-capture-%d" % frame["number"]
    csv_path, png_path = page.downloads / (name + ".csv"), page.downloads / (name + ".png")
    page.find_element(By.ID, "export-csv").click()
    wait_until(csv_path.exists)
    page.find_element(By.ID, "export-png").click()
    wait_until(png_path.exists)
    with open(csv_path) as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["time_s", "in1_V", "in2_V"]
    assert len(rows) == SAMPLES + 1
    np.testing.assert_array_equal(np.array([float(r[1]) for r in rows[1:]], dtype=np.float32),
                                  np.array(frame["traces"][0], dtype=np.float32))
    trigger_row = rows[1 + frame["trigger"]]
    assert float(trigger_row[0]) == 0.0
    assert abs(float(rows[2][0]) - float(rows[1][0]) - frame["interval"]) < 1e-15
    png = png_path.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", png[16:24]) == (1000, 500)
    page.save_screenshot(os.path.join(ARTIFACTS, "page-sine.png"))
