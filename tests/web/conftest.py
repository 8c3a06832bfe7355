"""The page in a real browser: Debian's chromium, headless, driven through
chromium-driver by selenium, against qz-server on an emulated board
(qz-sim run DIR -- qz-server --http 127.0.0.1:0)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

QZ_SIM = os.environ["QZ_SIM_CLI"]
QZ_SERVER = os.environ["QZ_SERVER_BIN"]
ARTIFACTS = os.environ.get("QZ_WEB_ARTIFACTS", os.getcwd())
CHROMIUM = os.environ.get("QZ_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("QZ_CHROMEDRIVER", "/usr/bin/chromedriver")
START_TIMEOUT_S = 20
WAIT_S = 20


def qzsim(*args):
    r = subprocess.run([QZ_SIM, *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


class Board:
    def __init__(self, path):
        self.path = path
        qzsim("init", path)
        qzsim("set", path, "clock", "exact")

    def set(self, key, *value):
        qzsim("set", self.path, key, *value)

    def show(self, section):
        return json.loads(qzsim("show", self.path, "--json", "--section", section))[section]


class Server:
    """qz-server on the board; the page's address once it listens."""

    def __init__(self, board, *extra):
        self.proc = subprocess.Popen(
            [QZ_SIM, "run", board.path, "--", QZ_SERVER, "--scpi", "127.0.0.1:0", "--http", "127.0.0.1:0", *extra],
            stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + START_TIMEOUT_S
        self.url = None
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if "HTTP on" in line:
                self.url = "http://" + line.split("HTTP on ")[1].strip() + "/"
                break
        assert self.url, "qz-server did not say where the page is"

    @property
    def pid(self):
        """The daemon's own process, below qz-sim run."""
        todo = [self.proc.pid]
        while todo:
            pid = todo.pop()
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == os.path.basename(QZ_SERVER):
                return pid
            for task in os.listdir(f"/proc/{pid}/task"):
                todo += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
        raise AssertionError("no qz-server below qz-sim run")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == 0


def browser(downloads=None):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="qz-web-profile-")
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--window-size=1600,1000", "--user-data-dir=" + profile):
        options.add_argument(arg)
    # Chromium's sandbox refuses to run as root; only then is it turned off.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(WAIT_S)
    if downloads:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    driver.profile = profile
    return driver


def close_browser(driver):
    driver.quit()
    shutil.rmtree(driver.profile, ignore_errors=True)


@pytest.fixture
def board(tmp_path):
    return Board(str(tmp_path / "board"))


@pytest.fixture
def server(board):
    s = Server(board)
    yield s
    s.stop()


@pytest.fixture
def page(server, tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    driver = browser(str(downloads))
    driver.downloads = downloads
    driver.get(server.url)
    wait_for(driver, "return window.quazel && window.quazel.state !== null && window.quazel.drawn > 0")
    yield driver
    close_browser(driver)


def wait_for(driver, script, *args, timeout=WAIT_S):
    """Polls a script in the page until it returns something true."""
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script(script, *args)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("the page never got there: " + script)
        time.sleep(0.02)


def wait_until(check, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("never happened")
        time.sleep(0.05)


def send(driver, key, value):
    """A control as the page's own controls send it."""
    driver.execute_script(
        "window.quazel.socket.send(JSON.stringify({type: 'set', key: arguments[0], value: arguments[1]}))", key, value)
