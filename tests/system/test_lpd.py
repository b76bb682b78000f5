"""LPD printing end to end: LPRng's lpr, lpq and lprm in the client namespace
print and ask on TCP 515, and a Python client covers the protocol's odd
corners.  printsrv prints each data file on the simulated USB printer as one
job and records it in the job table."""

import os
import re
import socket
import struct
import subprocess
import time

import pytest

import runner
from conftest import wait_until
from board_client import module_boards, start_board  # noqa: F401 (other modules import it from here)
from ipp_wire import client_socket as client_connect  # noqa: F401 (other modules import it from here)
from test_raw_print import PRINTER, PRODUCT

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
END_LINE = r"lpd: job (\d+) from (\S+) (\w+), (\d+) bytes, (\d+) pages"
KIND_LINE = r'lpd: job (\d+) kind (\S+), document "(.*)", user "(.*)", reason (\d+)'

# lp1 frames its jobs; lp4's banner is on from the factory (plain text: the
# banner's mode is not a setting of this board's editions, so the PostScript
# and Quillon forms are the unit tests').  lp9 names no queue while
# lp_redirect is off.
SETTINGS = {"lp1_job_start": "<start>", "lp1_job_end": "<end>", "lp_redirect": "off"}


# The board of these tests, once its USB printer is claimed.
LPD_BOARD = dict(product=PRODUCT, usb_printers=[PRINTER], claim="p1")


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        yield start_board(make, SETTINGS, ports=(515,), **LPD_BOARD)


def finished(board, server="lpd"):
    """The finished jobs the board logged, by id: a dict of their fields."""
    out = board.output()
    jobs = {}
    for m in re.findall(END_LINE.replace("lpd", server), out):
        jobs[int(m[0])] = {"host": m[1], "state": m[2], "bytes": int(m[3])}
    for m in re.findall(KIND_LINE.replace("lpd", server), out):
        jobs.setdefault(int(m[0]), {}).update(kind=m[1], name=m[2], user=m[3], reason=int(m[4]))
    return jobs


def wait_jobs(board, count, since, server="lpd", timeout=60):
    """The jobs with an id above since, once there are count of them."""
    def new():
        jobs = {k: v for k, v in finished(board, server).items() if k > since}
        return jobs if len(jobs) >= count else None
    return wait_until(new, f"{count} finished job(s)", timeout=timeout)


def last_id(board, server="lpd"):
    ids = [int(m) for m in re.findall(r"\w+: job (\d+) from", board.output())]
    return max(ids, default=0)


class Printed:
    """What the printer receives from now on."""

    def __init__(self, board):
        self.board = board
        self.start = len(board.usb_received("p1"))

    def __call__(self):
        return self.board.usb_received("p1")[self.start:]


@pytest.fixture(scope="module")
def lprng(tmp_path_factory):
    """LPRng's client commands with a configuration of their own."""
    conf = tmp_path_factory.mktemp("lprng")
    if not os.access(f"{runner.LPRNG_BIN}/lpr", os.X_OK):
        pytest.fail("no LPRng clients: run scripts/install-deps.sh")
    return lambda name, *args: runner.lprng_command(conf, name, *args)


def lpr(board, lprng, *args, timeout=60):
    return board.client_run(lprng("lpr", *args), timeout=timeout)


# --- LPRng ---------------------------------------------------------------------------------

def test_lpr_prints_a_file_byte_exact_and_the_job_is_recorded(board, tmp_path, lprng):
    data = os.urandom(1 << 20)
    path = tmp_path / "report.bin"
    path.write_bytes(data)
    since, printed = last_id(board), Printed(board)
    r = lpr(board, lprng, f"-Plp1@{BOARD_IP}", str(path))
    assert r.returncode == 0, r.stderr
    (job,) = wait_jobs(board, 1, since).values()
    assert printed() == b"<start>" + data + b"<end>"
    assert job["state"] == "completed" and job["kind"] == "LPR"
    assert job["bytes"] == len(data)
    assert job["user"] == "root"
    assert job["name"].endswith("report.bin")
    assert job["host"] and job["host"] != BOARD_IP


def test_lpq_names_the_file_that_prints_and_its_bytes_left(board, lprng):
    r = board.client_run(lprng("lpq", f"-Plp1@{BOARD_IP}"), timeout=30)
    assert "PS-HOST: lp1 no entries" in r.stdout, (r.stdout, r.stderr)
    since = last_id(board)
    board.usb_control("p1 write hold")
    try:
        c = LpdClient(board)
        assert c.command(b"\x02lp1\n") == b"\0"
        assert c.command(b"\x03300000 dfA001client\n") == b"\0"
        c.sock.sendall(b"x" * 100_000)

        def queue_line():
            r = board.client_run(lprng("lpq", f"-Plp1@{BOARD_IP}"), timeout=30)
            return re.search(r"PS-HOST: lp1 dfA001client \((\d+) bytes left\)", r.stdout)

        m = wait_until(queue_line, "the job in the queue state")
        assert 200_000 <= int(m[1]) <= 300_000
        # lprm answers at once and leaves the running job alone.
        t = time.monotonic()
        board.client_run(lprng("lprm", f"-Plp1@{BOARD_IP}"), timeout=30)
        assert time.monotonic() - t < 10
    finally:
        board.usb_control("p1 write release")
    c.sock.sendall(b"x" * 200_000 + b"\0")
    assert c.reply(30) == b"\0"
    c.close()
    (job,) = wait_jobs(board, 1, since).values()
    assert job["state"] == "completed" and job["bytes"] == 300_000


@pytest.mark.parametrize("queue,banner", [
    ("lp4", [b"#####\r\n" * 5, b"#####   Job: dfA", b"#####  Size: 5000 bytes\r\n",
             b"#####\r\n" * 5 + b"\f"]),
])
def test_banner_page_comes_before_the_data(board, tmp_path, queue, banner, lprng):
    data = b"B" * 5000
    path = tmp_path / "page.txt"
    path.write_bytes(data)
    since, printed = last_id(board), Printed(board)
    r = lpr(board, lprng, f"-P{queue}@{BOARD_IP}", str(path))
    assert r.returncode == 0, r.stderr
    wait_jobs(board, 1, since)
    got = printed()
    assert got.endswith(data)
    page = got[:-len(data)]
    assert page.startswith(banner[0]) and page.endswith(banner[-1]), page
    pos = 0
    for piece in banner:
        pos = page.find(piece, pos)
        assert pos >= 0, (piece, page)


def test_unknown_queue_fails_without_redirect(board, tmp_path, lprng):
    path = tmp_path / "f"
    path.write_bytes(b"nothing\n")
    r = lpr(board, lprng, f"-Plp9@{BOARD_IP}", str(path), timeout=60)
    assert r.returncode != 0


# --- A Python client for the protocol's corners --------------------------------------------

class LpdClient:
    def __init__(self, board):
        self.sock = client_connect(board, 515)

    def command(self, line, timeout=10):
        self.sock.sendall(line)
        return self.reply(timeout)

    def reply(self, timeout=10):
        """One reply byte; b"" when the board closed the connection; None
        when nothing came within the time."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1)
        except (socket.timeout, TimeoutError):
            return None
        except ConnectionResetError:
            return b""

    def close(self):
        self.sock.close()


def control_file(**lines):
    return b"".join(k.encode() + v + b"\n" for k, v in lines.items())


def file_command(kind, data, name):
    return bytes([kind]) + str(len(data)).encode() + b" " + name + b"\n"


# Each case: the steps (bytes to send, expected reply: bytes, b"" for a close
# without reply, None for no reply yet), the data the printer gets, and the
# recorded jobs (state, bytes, name and, where it matters, user).
CONTROL = control_file(H=b"clienthost", P=b"alice", N=b"letter.txt")
DATA = b"line one\nline two\n" * 50
CASES = {
    "a data file before its control file": (
        [(b"\x02lp1\n", b"\0"), (file_command(3, DATA, b"dfA7x"), b"\0"), (DATA + b"\0", b"\0"),
         (file_command(2, CONTROL, b"cfA7x"), b"\0"), (CONTROL + b"\0", b"\0")],
        b"<start>" + DATA + b"<end>",
        [("completed", len(DATA), "dfA7x")]),
    "two data files in one receive job": (
        [(b"\x02lp1\n", b"\0"), (file_command(2, CONTROL, b"cfA8x"), b"\0"),
         (CONTROL + b"\0", b"\0"), (file_command(3, b"first", b"dfA8x"), b"\0"),
         (b"first\0", b"\0"), (file_command(3, b"second!", b"dfB8x"), b"\0"),
         (b"second!\0", b"\0")],
        b"<start>first<end><start>second!<end>",
        [("completed", 5, "letter.txt"), ("completed", 7, "dfB8x")]),
    "count 0 prints to the end of the stream": (
        [(b"\x02lp1\n", b"\0"), (b"\x030 dfA9x\n", b"\0"), (DATA, None)],
        b"<start>" + DATA + b"<end>",
        [("completed", len(DATA), "dfA9x")]),
    "a file cut short is aborted without a reply": (
        [(b"\x02lp1\n", b"\0"), (b"\x031000 dfA10x\n", b"\0"), (b"only this", None)],
        b"<start>only this<end>",
        [("aborted", 9, "dfA10x")]),
    "a file followed by 0x01 is aborted without a reply": (
        [(b"\x02lp1\n", b"\0"), (file_command(3, DATA, b"dfA11x"), b"\0"), (DATA + b"\x01", b"")],
        b"<start>" + DATA + b"<end>",
        [("aborted", len(DATA), "dfA11x")]),
    "a count that is not a number is refused and ends the session": (
        [(b"\x02lp1\n", b"\0"), (b"\x0312x4 dfA12x\n", b"\xff"), (b"", b"")], b"", []),
    "a count beyond 63 bits is refused": (
        [(b"\x02lp1\n", b"\0"), (b"\x039223372036854775808 dfA13x\n", b"\xff"), (b"", b"")],
        b"", []),
    "a missing file name is refused": (
        [(b"\x02lp1\n", b"\0"), (b"\x03100\n", b"\xff"), (b"", b"")], b"", []),
    "abort job answers 0 and changes nothing": (
        [(b"\x02lp1\n", b"\0"), (b"\x01\n", b"\0"), (file_command(3, b"abc", b"dfA14x"), b"\0"),
         (b"abc\0", b"\0")],
        b"<start>abc<end>", [("completed", 3, "dfA14x")]),
    "an unknown command byte closes without a reply": ([(b"\x09lp1\n", b"")], b"", []),
    "long control lines are cut, names kept as they came": (
        [(b"\x02lp1\n", b"\0"),
         (file_command(2, b"P" + b"u" * 300 + b"\nNa b\xc3\xa9c\n", b"cfA15x"), b"\0"),
         (b"P" + b"u" * 300 + b"\nNa b\xc3\xa9c\n\0", b"\0"),
         (file_command(3, b"xyz", b"dfA15x"), b"\0"), (b"xyz\0", b"\0")],
        b"<start>xyz<end>", [("completed", 3, "a b\u00e9c", "u" * 31)]),
    # A name is never altered or cut at a NUL: the control file is refused.
    "a control byte in a name refuses the control file": (
        [(b"\x02lp1\n", b"\0"), (file_command(2, b"Na\x01b\n", b"cfA17x"), b"\0"),
         (b"Na\x01b\n\0", b"\xff"), (b"", b"")], b"", []),
    "a NUL inside the control file refuses it": (
        [(b"\x02lp1\n", b"\0"), (file_command(2, b"Nlet\0ter\n", b"cfA18x"), b"\0"),
         (b"Nlet\0ter\n\0", b"\xff"), (b"", b"")], b"", []),
    "lp9 is refused and the connection takes the next command": (
        [(b"\x02lp9\n", b"\xff"), (b"\x02lp1\n", b"\0"),
         (file_command(3, b"after", b"dfA16x"), b"\0"), (b"after\0", b"\0")],
        b"<start>after<end>", [("completed", 5, "dfA16x")]),
}


@pytest.mark.parametrize("name", CASES)
def test_python_client(board, name):
    steps, printed_bytes, records = CASES[name]
    since, printed = last_id(board), Printed(board)
    c = LpdClient(board)
    for send, want in steps:
        if send:
            c.sock.sendall(send)
        if want is None:
            continue
        assert c.reply() == want, send
    c.close()
    if records:
        jobs = wait_jobs(board, len(records), since)
        got = [(j["state"], j["bytes"], j["name"], j["user"])[:len(r)]
               for r, (_, j) in zip(records, sorted(jobs.items()))]
        assert got == records
        for j in jobs.values():
            assert j["kind"] == "LPR"
            assert j["reason"] == (33 if j["state"] == "aborted" else j["reason"])
    else:
        time.sleep(0.5)
        assert last_id(board) == since
    wait_until(lambda: printed() == printed_bytes, "the printed bytes", timeout=20)


def test_second_file_after_an_aborted_one_gets_a_new_record(board):
    since, printed = last_id(board), Printed(board)
    seen = board.usb_log("p1").count("control write eproto")
    board.usb_control("p1 write eproto 1")
    wait_until(lambda: board.usb_log("p1").count("control write eproto") > seen,
               "the printer to take the command")
    c = LpdClient(board)
    assert c.command(b"\x02lp1\n") == b"\0"
    assert c.command(b"\x035 dfA20x\n") == b"\0"
    # The file whose job failed is refused, and the session goes on.
    assert c.command(b"first\0", timeout=30) == b"\xff"
    assert c.command(b"\x036 dfB20x\n", timeout=30) == b"\0"
    assert c.command(b"second\0", timeout=30) == b"\0"
    c.close()
    jobs = wait_jobs(board, 2, since)
    states = [(j["state"], j["name"]) for _, j in sorted(jobs.items())]
    assert states == [("aborted", "dfA20x"), ("completed", "dfB20x")]
    assert printed().endswith(b"second<end>")


def test_busy_port_lpr_waits_and_a_client_that_leaves_keeps_no_record(board, tmp_path, lprng):
    since = last_id(board)
    raw = board.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    raw.stdin.write(b"raw job holds the port")
    raw.stdin.flush()
    wait_until(lambda: b"raw job holds the port" in board.usb_received("p1"), "the raw job")
    # A client that gives up while it waits.
    c = LpdClient(board)
    assert c.command(b"\x02lp1\n") == b"\0"
    c.sock.sendall(b"\x035 dfA21x\n")
    assert c.reply(timeout=2) is None
    c.close()
    # lpr waits for the port.
    path = tmp_path / "after-raw"
    path.write_bytes(b"printed after the raw job")
    waiting = board.client_popen(lprng("lpr", f"-Plp1@{BOARD_IP}", str(path)))
    time.sleep(1)  # a free port would have taken the small job in this time
    assert waiting.poll() is None
    raw.stdin.close()
    assert waiting.wait(60) == 0
    jobs = wait_jobs(board, 1, since)
    assert [j["state"] for j in jobs.values()] == ["completed"]
    assert board.usb_received("p1").endswith(b"<start>printed after the raw job<end>")


def test_job_table_holds_no_record_in_use_after_the_sessions(board):
    # Stopped the orderly way, the board writes its job table.
    board.stop()
    table = board.board_file("/var/JobList.1").read_bytes()
    states = [struct.unpack_from("<i", table, 16 + i * 368 + 240)[0] for i in range(64)]
    kinds = [struct.unpack_from("<i", table, 16 + i * 368 + 332)[0] for i in range(64)]
    assert not [s for s in states if 2 <= s <= 6], states
    assert kinds.count(2) >= 10  # the LPR jobs of this module


def test_redirect_prints_an_unknown_queue_on_lp1(make_board, tmp_path, lprng):
    b = start_board(make_board, {"lp1_job_start": "<start>", "lp1_job_end": "<end>"},
                    ports=(515,), **LPD_BOARD)
    path = tmp_path / "f"
    path.write_bytes(b"redirected")
    r = lpr(b, lprng, f"-Plp9@{BOARD_IP}", str(path))
    assert r.returncode == 0, r.stderr
    wait_jobs(b, 1, 0)
    assert b.usb_received("p1") == b"<start>redirected<end>"
