"""Fixtures of the system tests: printsrv on a fresh host board, started by
the runner in network namespaces of its own.

    def test_something(board):            # started, banner seen
        board.client_run(["curl", ...])
        board.wait_for_output(r"...")

    def test_other(make_board):           # options of your own
        b = make_board(args=["-I", "198.51.100.2"], board_addr=None)
        b.start()

A Board's log tail and the tails of its simulated devices' logs (Board.logs)
are printed when a test ends, so a failing test shows them.
"""

import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(os.environ.get("PRINTSRV_SOURCE") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(REPO / "board"))

import runner  # noqa: E402

# A veth is up and running at once: every board of the tests lets eth0 settle
# for 50 ms, not the board's 4 s (runner.NET_SETTLE_TICKS).  A test of the
# wait itself gives its board net_settle_ticks=None.
runner.NET_SETTLE_TICKS = 5


@functools.cache
def server_pair():
    """A 2048-bit RSA key and a self-signed certificate of the board's name
    and address, as the board's own first start writes them (PEM, the key in
    PKCS#8), made once for the build tree the tests run: every board the
    tests start finds it in /etc/certs and makes no key of its own.  A test
    of the first start's key gives its board server_pair=None."""
    home = Path(printsrv_binary()).resolve().parent / "system-test-pair"
    if not (home / "cert_srv.pem").is_file():
        home.parent.mkdir(parents=True, exist_ok=True)
        made = Path(tempfile.mkdtemp(prefix="system-test-pair-", dir=home.parent))
        ip = runner.BOARD_ADDR.split("/")[0]
        name = runner.DEFAULT_PRODUCT["default_name"]
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", "cert_pkey.pem", "-out", "cert_srv.pem", "-days", "7300",
                        "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{ip},IP:{ip}"],
                       cwd=made, check=True, capture_output=True)
        # Whole or not at all: modules running side by side may make one each;
        # the first in place stays.
        try:
            made.rename(home)
        except OSError:
            shutil.rmtree(made, ignore_errors=True)
    return (home / "cert_pkey.pem").read_bytes(), (home / "cert_srv.pem").read_bytes()


runner.SERVER_PAIR = server_pair


def printsrv_binary():
    """The program under test: PRINTSRV_BIN (set by CTest), else a build in
    the source tree."""
    path = os.environ.get("PRINTSRV_BIN")
    if path:
        return path
    for build in ("build-test", "build"):
        candidate = REPO / build / "printsrv"
        if candidate.exists():
            return str(candidate)
    pytest.fail("no printsrv program: set PRINTSRV_BIN or build it first")


def wait_until(check, what, timeout=30):
    """check() until it gives a true value, which is returned; the test fails
    after timeout seconds.  The pause between tries starts at 50 ms and
    grows to half a second: many checks start a client in a namespace (a
    curl costs more processor time than a tenth of a second of waiting),
    so a long wait must not spin them.  what may be a function: it is
    called at the timeout, so a log tail in it shows the end of the wait."""
    deadline = time.monotonic() + timeout
    pause = 0.05
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
        pause = min(pause * 1.5, 0.5)
    pytest.fail(f"timed out waiting for {what() if callable(what) else what}")


class Sink:
    """smtp_sink.py in the client namespace, writing each mail it takes into a folder."""

    SCRIPT = Path(__file__).with_name("smtp_sink.py")

    def __init__(self, board, out, *options):
        self.out = Path(out)
        self.out.mkdir(parents=True, exist_ok=True)
        self.proc = board.client_popen(["/usr/bin/python3", str(self.SCRIPT), "--out",
                                        str(self.out), *options],
                                       stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "listening"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def messages(self):
        return [json.loads(p.read_text()) for p in sorted(self.out.glob("*.json"))]


def param_store(pairs):
    """A parameter store file holding the pairs ({key: value}, or (key,
    value) pairs in order), for /etc/params.dat."""
    items = pairs.items() if isinstance(pairs, dict) else pairs
    return b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in items)


def store_pairs(board):
    """The (key, value) pairs of the board's parameter store in their order,
    read as UTF-8; none while there is no store."""
    path = board.board_file("/etc/params.dat")
    data = path.read_bytes() if path.exists() else b""
    texts = [t.decode("utf-8", "replace") for t in data.split(b"\xff", 1)[0].split(b"\0")]
    return [(texts[i], texts[i + 1]) for i in range(0, len(texts) - 1, 2)]


def stored_value(board, key):
    """The value the store holds last for key, or None."""
    values = [v for k, v in store_pairs(board) if k == key]
    return values[-1] if values else None


def ui_text(lang, text_id):
    """A UI text as the table holds it; English when the language has none."""
    for code in (lang, "en"):
        for line in (REPO / "data" / "ui_texts" / f"{code}.tsv").read_text().splitlines():
            key, sep, text = line.partition("\t")
            if sep and key == str(text_id) and text:
                return text
    raise KeyError(text_id)


@pytest.fixture
def make_board(tmp_path):
    """Makes Boards (not yet started) on fresh board roots under tmp_path;
    closes every one of them at the end of the test."""
    boards = []

    def make(**options):
        options.setdefault("workdir", tmp_path / f"board{len(boards)}")
        board = runner.Board(printsrv_binary(), **options)
        boards.append(board)
        return board

    yield make
    errors = []
    for board in boards:
        if board.log_path.exists():
            print(board.logs(60))
        try:
            board.close()
        except runner.RunnerError as e:
            errors.append(str(e))
    assert not errors, errors


@pytest.fixture
def board(make_board):
    """A started Board whose printsrv has printed its banner."""
    b = make_board()
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    return b


# --- A browser --------------------------------------------------------------------------

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test item, for fixtures that act on
    a failure."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"rep_{report.when}", report)


@pytest.fixture(scope="module")
def browser_session(tmp_path_factory):
    """Headless Chromium through Debian's chromedriver, one for a module's
    tests.  The driver is named explicitly, so Selenium never fetches one."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.fail("no chromium or chromedriver: run scripts/install-deps.sh")
    from selenium.common.exceptions import WebDriverException

    def start_browser(attempt):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        profile = tmp_path_factory.mktemp("chromium-profile")
        # One process for the whole browser (--single-process, and no zygote to
        # fork renderers from): a start and each navigation no longer start and
        # load processes of the very large program, about a third of its
        # processor time here.  In one process the GPU thread's watchdog,
        # which ends a GPU thread that seems hung, ends the whole browser:
        # on a busy two-core run that closed its DevTools connection at a
        # module's first command.  It is off.
        # Beside what the driver switches off itself (background fetches,
        # sync, the hang monitor), the updates, crash and reliability reports
        # and the compositor's own animation and scrolling threads are off:
        # nothing a test looks at needs them, and the page modules take a
        # tenth less processor time.
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-gpu-watchdog",
                    "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                    "--window-size=1024,768", "--single-process", "--no-zygote",
                    "--disable-component-update", "--disable-breakpad",
                    "--disable-domain-reliability", "--metrics-recording-only", "--mute-audio",
                    "--no-default-browser-check",
                    "--disable-threaded-animation", "--disable-threaded-scrolling",
                    "--disable-checker-imaging", "--disable-image-animation-resync",
                    "--disable-features=Translate,OptimizationHints,MediaRouter,"
                    "OptimizationGuideModelDownloading,AutofillServerCommunication",
                    f"--user-data-dir={profile}"):
            options.add_argument(arg)
        log = profile.parent / f"chromedriver-{attempt}.log"
        service = Service(executable_path=CHROMEDRIVER, log_path=str(log),
                          service_args=["--verbose"])
        return webdriver.Chrome(service=service, options=options), log

    # A browser that cannot start, or exits right after (seen on a heavily
    # loaded machine: the driver gives up on a browser that has not written
    # its DevTools port within its own time, or the browser is gone before any
    # page of the board was asked for), is started again until a deadline that
    # leaves room for a starved start; each attempt's driver log is named so
    # the cause can be read.  The first command of a session shows whether
    # the browser is still there.
    def started(attempt):
        driver, _ = start_browser(attempt)
        try:
            driver.execute_cdp_cmd("Browser.getVersion", {})
        except WebDriverException:
            driver.quit()
            raise
        return driver

    deadline = time.monotonic() + 300
    attempt = 1
    while True:
        try:
            driver = started(attempt)
            break
        except WebDriverException as e:
            print(f"browser: start {attempt} failed ({str(e).splitlines()[0]}); driver log "
                  f"{tmp_path_factory.getbasetemp()}/chromedriver-{attempt}.log")
            if time.monotonic() >= deadline:
                raise
            attempt += 1
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def browser(browser_session, request, tmp_path):
    """The module's browser for one test.  When the test fails, a screenshot
    and the page source are saved in the test's directory (beside the logs
    of the boards it made) and their paths are printed."""
    yield browser_session
    report = getattr(request.node, "rep_call", None)
    if report is not None and report.failed:
        shot = tmp_path / "browser.png"
        source = tmp_path / "browser.html"
        try:
            browser_session.save_screenshot(str(shot))
            source.write_text(browser_session.page_source)
            print(f"browser: screenshot {shot}, page source {source}")
        except Exception as e:  # noqa: BLE001 - the failure itself is reported already
            print(f"browser: nothing saved ({e})")
    # A page of the test's board left open would go on running its scripts
    # (the restart page polls twice a second, for good once the board is
    # gone) on processor time the later tests need.
    try:
        browser_session.get("about:blank")
    except Exception as e:  # noqa: BLE001 - the next test's own navigation tells
        print(f"browser: not left on a blank page ({e})")
