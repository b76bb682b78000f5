"""Many clients that stall, and give up and come again, while a real client
waits for the same printer: the jobs that wait take the printer in the order
they began to wait, a holder whose client has sent nothing since it got the
printer loses it after the first-data bound (whatever it sent while it
waited), and the real job prints byte-exact within a bound.

Each staller connects, sends a job's beginning (and 1 KB of its data, for
the rows "with data"), then nothing, and connects again once the board
closed it.  The rows here run on a board whose bounds are shortened;
test_printer_line_real.py has one row of each way in at the device's own
bounds (10 s without data since the printer became the job's, 60 s for a
raw client that announces no length)."""

import contextlib
import json
import os
import re
import select
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import wait_until
from board_client import module_boards, start_board
from test_lpd import BOARD_IP, LPD_BOARD, client_connect, file_command, finished, last_id
from test_stalled_jobs import SWARM, bounds, ipp_print_job, new_job
from test_thinprint import Tp, block, header
import runner

HERE = Path(__file__).resolve().parent
PORTS = (9100, 515, 631, 4000)  # the real-bounds rows use raw and ThinPrint too
FIRST = 1  # the shortened board's first-data bound, in seconds
STALL = 4  # and its stall bound
# What a busy two-core CI machine may add to a bound.
SLACK = 12


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        yield lambda env: start_board(make, {}, ports=PORTS, env=env, **LPD_BOARD)


@pytest.fixture(scope="module")
def short_board(boards):
    return boards(bounds(STALL, FIRST))


@pytest.fixture(scope="module")
def lprng(tmp_path_factory):
    conf = tmp_path_factory.mktemp("lprng")
    if not os.access(f"{runner.LPRNG_BIN}/lpr", os.X_OK):
        pytest.fail("no LPRng clients: run scripts/install-deps.sh")
    return lambda name, *args: runner.lprng_command(conf, name, *args)


# --- The stallers --------------------------------------------------------------------

class Stallers:
    """count clients that each send begun and then nothing, and come again
    when the board closes them; ready once each has sent its bytes."""

    def __init__(self, board, port, begun, count, seconds=400):
        self.p = board.client_popen(
            ["/usr/bin/python3", "-c", SWARM, BOARD_IP, str(port), str(count), begun.hex(),
             str(seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline() == "connected\n", self.p.poll()

    def end(self):
        self.p.stdin.close()
        made = int(self.p.stdout.readline() or 0)
        self.p.wait(timeout=30)
        return made


KB = b"s" * 1024


def lpd_begun(data):
    """A receive job, a control file, a data file's sub-command announcing
    1,000,000 bytes, and data, sent at once."""
    ctl = b"Hstaller\nPstaller\nldfA001staller\n"
    return (b"\x02lp1\n" + file_command(2, ctl, b"cfA001staller") + ctl + b"\0" +
            b"\x031000000 dfA001staller\n" + data)


def ipp_begun(data):
    """A Print-Job whose Content-Length is its attributes and 1,000,000
    document bytes: the attributes and data."""
    return ipp_print_job(data, 1000000)


def lpd_real(board, lprng, path, timeout):
    r = board.client_run(lprng("lpr", f"-Plp1@{BOARD_IP}", str(path)), timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr


def ipp_real(board, lprng, path, timeout):
    """ipptool's Print-Job, sent again while the board answers that it is
    busy (its line for 631's job slots full), as a print client does."""
    end = time.monotonic() + timeout
    while True:
        r = board.client_run(["ipptool", "-T", str(timeout), "-t", "-f", str(path),
                              f"ipp://{BOARD_IP}/ipp/lp1", str(HERE / "ipp" / "print-job.test")],
                             timeout=timeout + 10)
        if r.returncode == 0 or "server-error-busy" not in r.stdout or time.monotonic() > end:
            break
    assert r.returncode == 0, r.stdout + r.stderr


# Each way in: the port, the staller's bytes with and without data, the real
# client, and the server name of its log lines.
WAYS = {
    "lpd": (515, lpd_begun, lpd_real, "lpd"),
    "ipp": (631, ipp_begun, ipp_real, "ippd"),
}


def real_job(board, way, lprng, tmp_path, count, with_data, limit):
    """Starts count stallers, prints a real job once the printer is held by
    one of them and returns how long the real job took to print."""
    port, begun, client, server = WAYS[way]
    data = f"the real {way} job behind {count} stallers\n".encode() * 40 + os.urandom(512).hex(
    ).encode()
    path = tmp_path / f"{way}-{count}-{with_data}.txt"
    path.write_bytes(data)
    before = len(board.usb_received("p1"))
    first = new_job(board, 0) or 0
    stallers = Stallers(board, port, begun(KB if with_data else b""), count)
    took = None
    try:
        # A staller's job holds the printer: its data came, or its job began.
        if with_data:
            wait_until(lambda: KB in board.usb_received("p1")[before:], "a staller's data")
        else:
            wait_until(lambda: new_job(board, first), "a staller's job")
        began = time.monotonic()
        client(board, lprng, path, limit + SLACK)
        job = wait_until(lambda: next((j for i, j in finished(board, server).items()
                                       if i > first and j["bytes"] == len(data)), None),
                         "the real job's end", timeout=limit + SLACK)
        took = time.monotonic() - began
        assert job["state"] == "completed", job
        assert board.usb_received("p1")[before:].count(data) == 1
    finally:
        made = stallers.end()
    assert took is not None
    print(f"{way} x{count} {'with' if with_data else 'without'} data: the real job printed "
          f"after {took:.1f} s ({made} staller connections)")
    assert took <= limit, took
    return took


# way, stallers, with data.  Every staller has begun to wait before the real
# job (LPD's beyond the service's slots in its listener's queue, IPP's beyond
# 631's eight job slots in the line for a job slot), so each holds the
# printer for the first-data bound ahead of it, and no longer; a staller
# that comes again is behind the real job.
SHORT_ROWS = [(way, count, with_data) for way in WAYS for count in (3, 30)
              for with_data in (True, False)]


@pytest.mark.parametrize("way, count, with_data", SHORT_ROWS,
                         ids=[f"{w}-x{c}-{'data' if d else 'nodata'}" for w, c, d in SHORT_ROWS])
def test_a_real_job_is_not_starved_by_stallers(short_board, lprng, tmp_path, way, count,
                                                with_data):
    real_job(short_board, way, lprng, tmp_path, count, with_data, SLACK + count * (FIRST + 1))


# --- Clients that leave while their jobs wait ------------------------------------------

LPD_SLOTS = 8


@contextlib.contextmanager
def held_by_lpr(board, lprng, path, data):
    """The printer held (it takes no data) by an lpr job of data whose
    task waits for the printer; released, with lpr's end, on leaving."""
    path.write_bytes(data)
    first = new_job(board, 0) or 0
    board.usb_control("p1 write hold")
    lpr = board.client_popen(lprng("lpr", f"-Plp1@{BOARD_IP}", str(path)))
    try:
        wait_until(lambda: new_job(board, first), "the holder's job")
        yield
    finally:
        board.usb_control("p1 write release")
        lpr.wait(timeout=60)


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_clients_that_leave_while_they_wait_free_their_slots_at_once(short_board, lprng,
                                                                      tmp_path, leave):
    """The printer is held by an lpr job whose data the printer does not
    take (its task waits for the printer, not for its client).  Seven more
    LPD clients each send a job and the first 1 KB of its data file before
    they are told to, filling the slots, and then close or reset their
    connections with those bytes unread: their jobs end at once, and a
    queue request (lpq) is served in their slots while the printer is
    still held, not once it is freed."""
    board = short_board
    before = len(board.usb_received("p1"))
    data = b"the job that holds the printer\n" * 20000
    leavers = []
    with held_by_lpr(board, lprng, tmp_path / "holder.txt", data):
        for _ in range(LPD_SLOTS - 1):
            s = client_connect(board, 515)
            s.sendall(lpd_begun(KB))
            leavers.append(s)
        for s in leavers:
            if leave == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        began = time.monotonic()
        r = board.client_run(lprng("lpq", f"-Plp1@{BOARD_IP}"), timeout=60)
        served = time.monotonic() - began
        assert r.returncode == 0, r.stdout + r.stderr
        assert served <= SLACK, served
    wait_until(lambda: board.usb_received("p1")[before:].count(data) == 1, "the holder's job")
    assert KB not in board.usb_received("p1")[before:]


def test_a_client_that_sends_its_whole_job_at_once_and_closes_still_prints(short_board, lprng,
                                                                           tmp_path):
    """While the printer is held, a client sends its whole job without
    waiting for the acknowledgements and closes its sending side: all it
    announced has come, so its job waits and prints once the printer is
    free (a client that closes before that has given up, above)."""
    board = short_board
    before = len(board.usb_received("p1"))
    held = b"the job that holds the printer for the whole one\n" * 20000
    body = b"a whole job sent at once, then the close\n" * 30
    ctl = b"Hwhole\nPwhole\nldfA002whole\n"
    with held_by_lpr(board, lprng, tmp_path / "holder-whole.txt", held):
        s = client_connect(board, 515)
        s.sendall(b"\x02lp1\n" + file_command(2, ctl, b"cfA002whole") + ctl + b"\0" +
                  file_command(3, body, b"dfA002whole") + body + b"\0")
        s.shutdown(socket.SHUT_WR)
        # The board's kernel took the close (the connection is half closed
        # on its side).  The job has waited, so the board looks at its client
        # before every try, the one after the release too: it sees the close
        # whenever the printer is freed.
        wait_until(lambda: any(
            line.startswith("FIN-WAIT-2") and line.rstrip().endswith(f"{BOARD_IP}:515")
            for line in board.client_run(["ss", "-tn"]).stdout.splitlines()),
            "the board's side took the close")
    wait_until(lambda: board.usb_received("p1")[before:].count(body) == 1, "the whole job")
    s.close()


# --- Clients told to wait ------------------------------------------------------------

TP_WAITERS = 6
HOLD = 4 * STALL  # how long they wait behind the held printer: well past the stall bound


def tp_status(sock, deadline):
    """The next status byte other than a wait byte (2); b"" once closed."""
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.1))
        b = sock.recv(1)
        if b != b"\x02":
            return b


def test_thinprint_clients_told_to_wait_keep_their_places_while_more_connect(short_board, lprng,
                                                                             tmp_path):
    """Six ThinPrint prints wait behind a printer held by an lpr job (one
    holds the ThinPrint slot, five wait in line for it) for several stall
    bounds while twenty more clients keep connecting and asking to print:
    none of the six is closed for a new client (they were told to wait and
    have nothing to send), and all six print whole, in turn, once the
    printer is free."""
    board = short_board
    since, first = board.mark(), last_id(board, "thinprint")
    before = len(board.usb_received("p1"))
    datas = [f"ThinPrint client {i} waited its turn\n".encode() * 30 + os.urandom(64).hex().encode()
             for i in range(TP_WAITERS)]
    clients, gone, stallers = [], [], None
    try:
        with held_by_lpr(board, lprng, tmp_path / "holder-tp.txt",
                         b"the job that holds the printer while ThinPrint clients wait\n" * 20000):
            for _ in range(TP_WAITERS):
                c = Tp(board)
                c.sock.sendall(header(7))
                clients.append(c)
            stallers = Stallers(board, 4000, header(7), 20)
            held_until = time.monotonic() + HOLD

            def over():
                """Reads the wait bytes that came; true once the hold is over
                or a client got anything else (its close)."""
                for i, c in enumerate(clients):
                    c.sock.setblocking(False)
                    try:
                        while (b := c.sock.recv(1)) == b"\x02":
                            pass
                        gone.append((i, b))
                    except BlockingIOError:
                        pass
                    except OSError as e:
                        gone.append((i, e))
                return gone or time.monotonic() >= held_until

            wait_until(over, "the hold's end", timeout=HOLD + SLACK)
            assert not gone, gone
        # Each prints once told to, in the order of the line.
        pending = dict(zip(clients, datas))
        deadline = time.monotonic() + 60
        while pending:
            r, _, _ = select.select([c.sock for c in pending], [], [],
                                    max(deadline - time.monotonic(), 0))
            assert r, f"{len(pending)} clients never told to send"
            for c in [c for c in pending if c.sock in r]:
                c.sock.settimeout(20)
                status = c.sock.recv(1)
                if status != b"\x02":
                    assert status == b"\x01", status
                    c.print_blocks([pending.pop(c)])
        done = wait_until(lambda: (lambda j: j if len(j) == TP_WAITERS else None)(
            {i: j for i, j in finished(board, "thinprint").items()
             if i > first and j["bytes"] in map(len, datas)}), "the six prints' ends")
        assert all(j["state"] == "completed" for j in done.values()), done
        printed = board.usb_received("p1")[before:]
        assert [printed.count(d) for d in datas] == [1] * TP_WAITERS
        assert "closed for a new client" not in board.output(since)
    finally:
        for c in clients:
            c.sock.close()
        if stallers:
            stallers.end()


# --- A holder that trickles ----------------------------------------------------------

# A client that holds the printer: it runs its steps (as test_stalled_jobs'
# staller: "send", "recv" one reply byte, "until" a status byte comes), says
# "holding", and then sends the bytes of its tail one every gap seconds until
# its input ends or the board closes it; it says how many it sent.
TRICKLER = r"""
import json, select, socket, sys
host, steps, tail, gap = (sys.argv[1], json.loads(sys.argv[2]), bytes.fromhex(sys.argv[3]),
                          float(sys.argv[4]))
s = None
for port, step, arg in steps:
    if step == "connect":
        s = socket.create_connection((host, port), timeout=300)
    elif step == "send":
        s.sendall(bytes.fromhex(arg))
    elif step == "recv":
        assert s.recv(1) == bytes.fromhex(arg), step
    elif step == "until":
        while s.recv(1) != bytes.fromhex(arg):
            pass
print("holding", flush=True)
sent = 0
try:
    while sent < len(tail) and not select.select([sys.stdin], [], [], gap)[0]:
        s.sendall(tail[sent:sent + 1])
        sent += 1
except OSError:
    pass
print(sent, flush=True)
sys.stdin.read()
"""


def trickler_steps(way):
    """The steps of a holder of each way in: it is told to send and sends
    its first kilobyte, and a tail of bytes it then trickles."""
    if way == "lpd":
        ctl = b"Htrickler\nPtrickler\nldfA001trickler\n"
        return [[515, "connect", ""], [515, "send", b"\x02lp1\n".hex()], [515, "recv", "00"],
                [515, "send", (file_command(2, ctl, b"cfA001trickler") + ctl + b"\0").hex()],
                [515, "recv", "00"], [515, "recv", "00"],
                [515, "send", b"\x03100000 dfA001trickler\n".hex()], [515, "recv", "00"],
                [515, "send", KB.hex()]], b"t" * 10000
    if way == "ipp":
        return [[631, "connect", ""], [631, "send", ipp_print_job(KB, 100000).hex()]], b"t" * 10000
    if way == "thinprint":
        return [[4000, "connect", ""], [4000, "recv", "94"], [4000, "send", header(7).hex()],
                [4000, "until", "01"], [4000, "send", block(KB).hex()],
                [4000, "until", "01"]], block(b"t" * 10000, compress=False)
    raise AssertionError(way)


def tp_real(board, lprng, path, timeout):
    """A ThinPrint client's print of the file: it waits for the slot and the
    printer, skipping the wait bytes, and sends the file as one block."""
    c = Tp.__new__(Tp)
    c.sock = client_connect(board, 4000)
    deadline = time.monotonic() + timeout
    assert tp_status(c.sock, deadline) == b"\x94"
    c.sock.sendall(header(7))
    assert tp_status(c.sock, deadline) == b"\x01"
    c.print_blocks([path.read_bytes()])


REAL = {"lpd": (lpd_real, "lpd"), "ipp": (ipp_real, "ippd"), "thinprint": (tp_real, "thinprint")}
TRICKLED = (r"job (\d+) from \S+: the printer waited for data from the client for (\d+) s in all "
            r"while another job waits for the printer, aborted")


def line_within(p, timeout, what):
    """The next line the child writes, within timeout seconds."""
    if not select.select([p.stdout], [], [], timeout)[0]:
        raise AssertionError(f"no {what} from the trickler within {timeout} s (exit {p.poll()})")
    return p.stdout.readline()


def trickle_row(board, lprng, tmp_path, way, stall, limit):
    """A holder of the way that trickles a byte every 9/60 of the stall
    bound, and a real client's job behind it: the job prints byte-exact
    within limit seconds of the trickle's start; the time it took."""
    client, server = REAL[way]
    steps, tail = trickler_steps(way)
    data = f"the real {way} job behind a trickler\n".encode() * 40 + os.urandom(512).hex().encode()
    path = tmp_path / f"{way}-behind-trickler.txt"
    path.write_bytes(data)
    since, before, first = board.mark(), len(board.usb_received("p1")), last_id(board)
    p = board.client_popen(["/usr/bin/python3", "-c", TRICKLER, BOARD_IP, json.dumps(steps),
                            tail.hex(), str(stall * 9 / 60)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    took = None
    try:
        assert line_within(p, 60, "holding") == "holding\n", p.poll()
        wait_until(lambda: KB in board.usb_received("p1")[before:], "the trickler's kilobyte")
        began = time.monotonic()
        client(board, lprng, path, limit + SLACK)
        job = wait_until(lambda: next((j for i, j in finished(board, server).items()
                                       if i > first and j["bytes"] == len(data)), None),
                         "the real job's end", timeout=limit + SLACK)
        took = time.monotonic() - began
        assert job["state"] == "completed", job
        assert board.usb_received("p1")[before:].count(data) == 1
        m = re.search(TRICKLED, board.output(since))
        assert m and int(m[2]) >= stall, board.output(since)[-3000:]
        ended = wait_until(lambda: finished(board, server).get(int(m[1])), "the trickler's end")
        assert ended["state"] == "aborted", ended
    finally:
        p.stdin.close()
        # No count within the bound: the trickler is ended, and a failure
        # of the row above is not hidden by this one.
        sent = p.stdout.readline().strip() if select.select([p.stdout], [], [], 30)[0] else "?"
        if p.poll() is None and sent == "?":
            p.kill()
        p.wait(timeout=30)
    print(f"{way}: the real job printed {took:.1f} s after the trickle began "
          f"({sent} bytes trickled)")
    assert took <= limit, took
    return took


@pytest.mark.parametrize("way", list(REAL))
def test_a_trickling_holder_loses_the_printer_once_its_waits_add_up(short_board, lprng, tmp_path,
                                                                     way):
    """The holder sends a byte every 9/60 of the stall bound (a byte every
    9 s at the device's bounds, test_printer_line_real.py): never silent
    for a bound, it loses the printer once the printer has waited for it
    the stall bound in all, and the real job prints within 90/60 of it."""
    trickle_row(short_board, lprng, tmp_path, way, STALL, STALL * 90 / 60 + SLACK)
