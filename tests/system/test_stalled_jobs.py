"""Clients that stall while they hold a printer or a service's slots, on a
host board whose bounds are shortened (PRINTSRV_STALL_SECONDS and
PRINTSRV_FIRST_DATA_SECONDS stand for the 60 s and 10 s of the device).

A job that holds the printer and whose client sends nothing ends aborted once
another job waits for that printer and the client has been silent for the
bound (the first-data bound while the job has moved no byte yet), whatever
way the job came in; the waiting job then prints.  Thirty clients that
reconnect and stall at once hold neither the LPD nor the ThinPrint slots
from a real client for long."""

import json
import re
import subprocess
import time

import pytest

from conftest import wait_until
from board_client import jobs, module_boards, send, start_board
from ipp_wire import post as ipp_post, request
from test_lpd import (BOARD_IP, LPD_BOARD, LpdClient, client_connect, control_file,
                      file_command, finished, last_id)
from test_thinprint import Tp, block, header

STALL = 4  # the stall bound of the first board, in seconds
FIRST = 2  # its first-data bound


def bounds(stall, first):
    return {"PRINTSRV_STALL_SECONDS": str(stall), "PRINTSRV_FIRST_DATA_SECONDS": str(first)}
# What a busy two-core CI machine may add to a bound before the waiting job
# has printed.
SLACK = 12
PORTS = (9100, 515, 631, 80, 21, 4000)
PRINT_JOB = 0x0002


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        yield lambda env: start_board(make, {}, ports=PORTS, env=env, **LPD_BOARD)


@pytest.fixture(scope="module")
def board(boards):
    return boards(bounds(STALL, FIRST))


# The second board's bounds keep the device's proportion between the stall
# bound and the time a staller holds the printer (60 s and 10 s, plus the
# time the printer takes to change hands): a client that waits in line for
# the ThinPrint slot reaches its front before it has waited the stall bound.
SWARM_STALL = 16
SWARM_FIRST = 1


@pytest.fixture(scope="module")
def swarm_board(boards):
    return boards(bounds(SWARM_STALL, SWARM_FIRST))


# --- A staller in the client namespace ------------------------------------------------------

# Runs the steps of one stalling client: "send" bytes, "until" a status byte
# comes (ThinPrint skips its wait bytes), "recv" one reply byte, or "ftp": a
# login and a STOR whose data connection then gets the bytes.  It says
# "stalled" and holds its connections until its input closes.
STALLER = r"""
import ftplib, json, socket, sys
host, steps = sys.argv[1], json.loads(sys.argv[2])
held = []
for port, step, arg in steps:
    if step == "connect":
        held.append(socket.create_connection((host, port), timeout=60))
        continue
    s = held[-1] if held else None
    if step == "send":
        s.sendall(bytes.fromhex(arg))
    elif step == "recv":
        assert s.recv(1) == bytes.fromhex(arg), step
    elif step == "until":
        while True:
            b = s.recv(1)
            assert b, "closed"
            if b == bytes.fromhex(arg):
                break
    elif step == "ftp":
        f = ftplib.FTP()
        f.connect(host, port, timeout=60)
        f.login("user", "x")
        d = f.transfercmd("STOR lp1")
        d.sendall(bytes.fromhex(arg))
        held += [f.sock, d]
print("stalled", flush=True)
sys.stdin.read()
"""


def staller(board, steps):
    """Starts a stalling client and waits until it sent its last step."""
    p = board.client_popen(["/usr/bin/python3", "-c", STALLER, BOARD_IP, json.dumps(steps)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line == "stalled\n", (line, p.poll())
    return p


def hexed(data):
    return data.hex()


def marker(name):
    return f"<{name} stalled here>".encode()


def ipp_print_job(doc, length):
    """A Print-Job request whose body is to carry length document bytes, of
    which doc come."""
    body = request(PRINT_JOB)
    return (f"POST /ipp/lp1 HTTP/1.1\r\nHost: {BOARD_IP}\r\nContent-Type: application/ipp\r\n"
            f"Content-Length: {len(body) + length}\r\n\r\n").encode() + body + doc


def stalled_steps(way, data):
    """The steps of a client of each way in that begins a job, sends data
    (b"" for none) and then nothing."""
    if way == "raw":
        return [[9100, "connect", ""]] + ([[9100, "send", hexed(data)]] if data else [])
    if way == "lpd":
        return [[515, "connect", ""], [515, "send", hexed(b"\x02lp1\n")], [515, "recv", "00"],
                [515, "send", hexed(b"\x03100000 dfA001stall\n")], [515, "recv", "00"],
                [515, "send", hexed(data)]]
    if way == "ipp":
        return [[631, "connect", ""], [631, "send", hexed(ipp_print_job(data, 100000))]]
    if way == "http":
        head = (f"POST /printer/lp1 HTTP/1.1\r\nHost: {BOARD_IP}\r\n"
                "Content-Length: 100000\r\n\r\n").encode()
        return [[80, "connect", ""], [80, "send", hexed(head + data)]]
    if way == "upload":
        form = (b"--B0\r\nContent-Disposition: form-data; name=\"lprt\"\r\n\r\n0\r\n--B0\r\n"
                b"Content-Disposition: form-data; name=\"print_data\"; filename=\"stall.txt\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n")
        head = (f"POST /cgibin/print_file HTTP/1.1\r\nHost: {BOARD_IP}\r\n"
                "Content-Type: multipart/form-data; boundary=B0\r\n"
                "Content-Length: 100000\r\n\r\n").encode()
        return [[80, "connect", ""], [80, "send", hexed(head + form + data)]]
    if way == "ftp":
        return [[21, "ftp", hexed(data)]]
    if way == "thinprint":
        steps = [[4000, "connect", ""], [4000, "recv", "94"],
                 [4000, "send", hexed(header(7))], [4000, "until", "01"]]
        return steps + ([[4000, "send", hexed(block(data))]] if data else [])
    raise AssertionError(way)


# The server name of each way's log lines; the web server writes its own.
SERVER = {"raw": "tcpd", "lpd": "lpd", "ipp": "ippd", "ftp": "ftpd", "thinprint": "thinprint"}
WEB_END = {"http": r"httpd: job {} on lp1 ended in state 8",
           "upload": r'httpd: file "stall.txt" printed on lp1: job {} ended in state 8'}
ABORTED = (r"job (\d+) from \S+: no data from the client for (\d+) s while another job waits "
           r"for the printer, aborted")


def lpd_waiter(board, data):
    """An LPD job that waits for the printer: the reply to its data file's
    sub-command comes once the job holds the printer.  Returns the client
    and the time it began to wait."""
    c = LpdClient(board)
    assert c.command(b"\x02lp1\n") == b"\0"
    ctl = control_file(H=b"waiter", P=b"bob", N=b"waiting.txt")
    assert c.command(file_command(2, ctl, b"cfA002waiter")) == b"\0"
    assert c.command(ctl + b"\0") == b"\0"
    c.sock.sendall(file_command(3, data, b"dfA002waiter"))
    return c, time.monotonic()


def history_state(board, job_id):
    page = board.client_run(["curl", "-s", "--max-time", "20",
                             f"http://{BOARD_IP}/status/jobs.html"], timeout=30).stdout
    rows = dict(re.findall(r"<TR ALIGN=CENTER><TD>(\d+)<TD>([^<]*)<TD>", page))
    return rows.get(str(job_id))


# Each way in: the staller's data before it stops (none: the job holds the
# printer without a byte, and the first-data bound applies), and the bound.
# A staller that sends its data with its request (IPP, HTTP, the upload,
# FTP) has sent nothing since its job got the printer: the first-data bound
# is its own; an LPD or ThinPrint staller sends once it is told to, and a
# raw one announces no length, so that its data is its job's.
WAYS = {
    "raw": (b"x", STALL),
    "raw, no byte": (b"", FIRST),
    "lpd": (b"x", STALL),
    "lpd, no byte": (b"", FIRST),
    "ipp": (b"x", FIRST),
    "http": (b"x", FIRST),
    "upload": (b"x", FIRST),
    "ftp": (b"x", FIRST),
    "thinprint": (b"x", STALL),
    "thinprint, no block": (b"", FIRST),
}


def new_job(board, first):
    """The id of the newest job on the history page above first, or None."""
    page = board.client_run(["curl", "-s", "--max-time", "20",
                             f"http://{BOARD_IP}/status/jobs.html"], timeout=30).stdout
    ids = [int(i) for i in re.findall(r"<TR ALIGN=CENTER><TD>(\d+)<TD>", page)]
    return max((i for i in ids if i > first), default=None)


@pytest.mark.parametrize("case", list(WAYS))
def test_a_stalled_job_gives_the_printer_to_a_waiting_one(board, case):
    way = case.split(",")[0]
    data, bound = WAYS[case]
    if data:
        data = marker(way)
    since, first = board.mark(), last_id(board)
    before = len(board.usb_received("p1"))
    p = staller(board, stalled_steps(way, data))
    waiter = None
    try:
        # The board took the staller's bytes, or shows its job: the job
        # holds the printer.
        if data:
            wait_until(lambda: data in board.usb_received("p1")[before:], "the staller's data")
        else:
            wait_until(lambda: new_job(board, first), "the stalled job")
        wanted = f"the job that waited behind {case}\n".encode() * 64
        waiter, began = lpd_waiter(board, wanted)
        # The printer is given to the waiting job once the staller has been
        # silent for the bound, not before.
        assert waiter.reply(timeout=bound + SLACK) == b"\0"
        waited = time.monotonic() - began
        waiter.sock.sendall(wanted + b"\0")
        assert waiter.reply(timeout=SLACK) == b"\0"
        waiter.close()
        m = re.search(ABORTED, board.output(since))
        assert m, board.output(since)[-3000:]
        stalled_id, silent = int(m[1]), int(m[2])
        assert silent >= bound and waited <= bound + SLACK, (silent, waited)
        done = wait_until(lambda: next((j for i, j in finished(board).items()
                                        if i > stalled_id and j["bytes"] == len(wanted)), None),
                          "the waiting job's end")
        assert done["state"] == "completed", done
        assert board.usb_received("p1")[before:].count(wanted) == 1
        # The stalled job ended aborted: its log line and the history say so.
        if way in SERVER:
            job = wait_until(lambda: finished(board, SERVER[way]).get(stalled_id),
                             "the stalled job's end")
            assert job["state"] == "aborted" and job["reason"] != 0, job
        else:
            board.wait_for_output(WEB_END[way].format(stalled_id), since=since)
        assert history_state(board, stalled_id) == "aborted"
    finally:
        if waiter:
            waiter.close()
        p.stdin.close()
        p.wait(timeout=30)


def test_a_stalled_raw_job_gives_its_port_to_the_next_raw_client(board):
    """The raw port serves one client at a time: the next one waits for its
    slot, and the stalled one loses it after the stall bound."""
    since = board.mark()
    before = len(board.usb_received("p1"))
    data = marker("raw port")
    p = staller(board, stalled_steps("raw", data))
    try:
        wait_until(lambda: data in board.usb_received("p1")[before:], "the staller's data")
        wanted = b"the next raw job\n" * 64
        began = time.monotonic()
        send(board, wanted, "-w", str(STALL + 2 * SLACK), timeout=STALL + 3 * SLACK)
        took = time.monotonic() - began
        board.wait_for_output(r"service tcpd: stalled connection from \S+ closed for a new client",
                              since=since)
        ended = wait_until(lambda: (lambda j: j if len(j) == 2 else None)(
            {size: state for _, state, size in jobs(board) if size in (len(data), len(wanted))}),
            "both jobs")
        assert ended == {len(data): "aborted", len(wanted): "completed"}
        assert STALL - 1 <= took <= STALL + SLACK
        assert board.usb_received("p1")[before:].count(wanted) == 1
    finally:
        p.stdin.close()
        p.wait(timeout=30)


# --- Many stalling clients ------------------------------------------------------------------

# Clients that connect, send their bytes and then nothing, and connect again
# once the board closed them, until the time is up or their input closes.
SWARM = r"""
import select, socket, sys, threading, time
host, port, count, data, seconds = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                    bytes.fromhex(sys.argv[4]), float(sys.argv[5]))
end = time.monotonic() + seconds
stop = threading.Event()
made = [0]
def one():
    while not stop.is_set() and time.monotonic() < end:
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(data)
            made[0] += 1
            while not stop.is_set() and time.monotonic() < end:
                r, _, _ = select.select([s], [], [], 0.2)
                if r and not s.recv(4096):
                    break
            s.close()
        except OSError:
            time.sleep(0.2)
threads = [threading.Thread(target=one) for _ in range(count)]
for t in threads:
    t.start()
while made[0] < count and time.monotonic() < end:
    time.sleep(0.05)
print("connected", flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
for t in threads:
    t.join()
print(made[0], flush=True)
"""
SWARM_SIZE = 30


def swarm(board, port, data, seconds):
    p = board.client_popen(["/usr/bin/python3", "-c", SWARM, BOARD_IP, str(port),
                            str(SWARM_SIZE), data.hex(), str(seconds)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "connected\n", p.poll()
    return p


def end_swarm(p):
    p.stdin.close()
    made = int(p.stdout.readline() or 0)
    p.wait(timeout=30)
    return made


def lpd_job(board, data):
    c = LpdClient(board)
    assert c.command(b"\x02lp1\n", timeout=SLACK) == b"\0"
    assert c.command(file_command(3, data, b"dfA003real")) == b"\0"
    assert c.command(data + b"\0") == b"\0"
    c.close()


def ipp_job(board, data):
    _, r = ipp_post(board, request(PRINT_JOB) + data)
    assert r.status == 0


# A way in: its port, what each staller sends (a receive job that names a
# queue, a head and the first bytes of an IPP request), a real client that
# prints, and the server name of its log lines.
SWARMS = {
    "lpd": (515, b"\x02lp1\n", lpd_job, "lpd"),
    "ipp": (631, ipp_print_job(b"", 100000)[:-len(request(PRINT_JOB)) + 12], ipp_job, "ippd"),
}


@pytest.mark.parametrize("way", list(SWARMS))
def test_thirty_stalling_clients_do_not_keep_a_real_job_out(swarm_board, way):
    """They have not begun a request when they stop: their connections give
    their slots to the clients that wait, after a second each."""
    board = swarm_board
    port, begun, client, server = SWARMS[way]
    since = board.mark()
    p = swarm(board, port, begun, 120)
    try:
        # Every slot is held by a staller, and more of them wait.
        board.wait_for_output(rf"service {server}: idle connection from \S+ closed for a new "
                              "client", since=since, timeout=30)
        first = last_id(board)
        data = f"a real {way} job\n".encode() * 100
        began = time.monotonic()
        client(board, data)
        job = wait_until(lambda: next((j for i, j in finished(board, server).items()
                                       if i > first and j["bytes"] == len(data)), None),
                         "the real job's end")
        assert job["state"] == "completed", job
        assert time.monotonic() - began <= SLACK
    finally:
        made = end_swarm(p)
    assert made > SWARM_SIZE, made  # they were closed and came again


def test_thirty_stalling_thinprint_clients_do_not_keep_a_real_job_out(swarm_board):
    """Each sends a whole print command for printer 1 and then nothing: the
    one that gets the printer loses it after the first-data bound, and the
    next in line takes it; those that wait in line were told to wait and
    keep their slots, and the real client comes to the front as the
    stallers ahead of it lose their turns."""
    board = swarm_board
    since = board.mark()
    p = swarm(board, 4000, header(7), 180)
    try:
        board.wait_for_output(r"no data from the client for \d+ s while another job waits",
                              since=since, timeout=SWARM_FIRST + SLACK)
        first = last_id(board, "thinprint")
        began = time.monotonic()
        c = Tp.__new__(Tp)
        c.sock = client_connect(board, 4000)
        c.sock.settimeout(120)
        assert c.recv(1) == b"\x94"  # accepted: it had a slot
        slotted = time.monotonic() - began
        c.sock.sendall(header(7))
        status = c.recv(1)
        while status == b"\x02":
            status = c.recv(1)
        assert status == b"\x01"
        data = b"a real ThinPrint job\n" * 50
        c.print_blocks([data])
        job = wait_until(lambda: next((j for i, j in finished(board, "thinprint").items()
                                       if i > first and j["bytes"] == len(data)), None),
                         "the real job's end")
        assert job["state"] == "completed", job
        took = time.monotonic() - began
        print(f"the real ThinPrint job had a slot after {slotted:.1f} s, "
              f"printed after {took:.1f} s")
        assert took <= 2 * SWARM_STALL + SLACK
    finally:
        made = end_swarm(p)
    assert made > SWARM_SIZE, made
