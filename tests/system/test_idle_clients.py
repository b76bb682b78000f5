"""Silent clients on a host board: while twenty connections that never send a
word are held on each of HTTP, IPP, LPD and FTP, a real client of each
(curl, ipptool, an LPD queue request, curl over FTP) is still served at once,
because a new client takes the slot of the connection that has waited
longest without beginning a request.  An HTTP, IPP or LPD connection that
has not sent its request head or first command within 10 s is closed; an
FTP connection keeps its idle time-out."""

import select
import socket
import subprocess
import threading
import time

import pytest

import runner
from board_client import start_board
from conftest import wait_until
from ipp_wire import request
from test_ipp import ippd_connections
from test_raw_print import PRINTER, PRODUCT

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
HERE = __import__("pathlib").Path(__file__).resolve().parent
SILENT = 20
HEAD_BOUND = 10
PORTS = {"http": 80, "ipp": 631, "lpd": 515, "ftp": 21}
BUSY = 16  # clients at once: twice the web server's slots


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    # A job holding the printer without a byte from its client keeps it for
    # the module's life: the stall bound (60 s) and this first-data bound
    # outlast any test here, however slow the machine.
    b = start_board(tmp_path_factory.mktemp("board"), ports=(*PORTS.values(), 443),
                    product=PRODUCT, usb_printers=[PRINTER],
                    env={"PRINTSRV_FIRST_DATA_SECONDS": "300"})
    try:
        yield b
    finally:
        print(b.logs(60))
        b.close()


class Silent:
    """Connections made one after another in the client namespace that send
    nothing; a thread notes when the board closes each of them."""

    def __init__(self, board, port, count):
        self.socks, self.connected = [], []

        def make():
            runner._enter_namespace(board.client_ns)
            for _ in range(count):
                self.socks.append(socket.create_connection((BOARD_IP, port), timeout=5))
                self.connected.append(time.monotonic())

        t = threading.Thread(target=make)
        t.start()
        t.join()
        assert len(self.socks) == count
        self.closed = [None] * count
        self.stop = False
        self.thread = threading.Thread(target=self._watch)
        self.thread.start()

    def _watch(self):
        while not self.stop:
            open_ = [s for i, s in enumerate(self.socks) if self.closed[i] is None]
            r, _, _ = select.select(open_, [], [], 0.1)
            for s in r:
                try:
                    data = s.recv(4096)   # an FTP greeting, or the close
                except OSError:
                    data = b""
                if not data:
                    self.closed[self.socks.index(s)] = time.monotonic()

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()


def lpd_queue(board, wait=5):
    """The answer to a short queue-state request for lp1, given wait seconds
    for a slot."""
    script = ("import socket\n"
              f"s=socket.create_connection(('{BOARD_IP}',515),timeout={wait})\n"
              "s.sendall(b'\\x03lp1\\n')\n"
              "out=b''\n"
              "while True:\n"
              "    d=s.recv(4096)\n"
              "    if not d: break\n"
              "    out+=d\n"
              "print(out.decode())\n")
    return board.client_run(["/usr/bin/python3", "-c", script], timeout=wait + 10)


# One real client of each service: its command and what its answer holds.
CLIENTS = {
    "http": lambda b: b.client_run(["curl", "-s", "--max-time", "5", "-o", "/dev/null",
                                    "-w", "%{http_code}", f"http://{BOARD_IP}/"], timeout=10),
    "ipp": lambda b: b.client_run(["ipptool", "-T", "5", "-t", f"ipp://{BOARD_IP}/ipp/lp1",
                                   str(HERE / "ipp" / "get-printer-attributes.test")],
                                  timeout=10),
    "lpd": lpd_queue,
    "ftp": lambda b: b.client_run(["curl", "-s", "--max-time", "5", "-l",
                                   f"ftp://{BOARD_IP}/"], timeout=10),
}
SERVED = {"http": "200", "ipp": "PASS", "lpd": "lp1", "ftp": "statuspage"}


def test_a_client_is_served_while_silent_connections_hold_every_slot(board):
    since = board.mark()
    silent = {}
    try:
        for name, port in PORTS.items():
            silent[name] = Silent(board, port, SILENT)
        # Every slot is held by a silent connection now, the older ones
        # having given theirs to the newer ones.
        board.wait_for_output(r"service ftpd: idle connection from \S+ closed for a new client",
                              since=since)
        # The four clients at once, so that none waits for another's answer
        # before it starts: on a loaded machine one after another reached
        # the last one past the silent connections' head bound.
        served, answers = {}, {}

        def serve(name, client):
            try:
                answers[name] = client(board)
            except Exception as e:  # a time-out: raised below, in the test's thread
                answers[name] = e
            served[name] = time.monotonic()

        workers = [threading.Thread(target=serve, args=item) for item in CLIENTS.items()]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        for name, r in answers.items():
            if isinstance(r, Exception):
                raise r
            assert SERVED[name] in r.stdout, (name, r.stdout, r.stderr)
        # The silent connections still open are closed 10 s after they came,
        # except FTP's, which keep the idle time-out of a person at a prompt.
        last = max(max(s.connected) for s in silent.values())
        time.sleep(max(0, last + HEAD_BOUND + 3 - time.monotonic()))
        for name, s in silent.items():
            lived = sorted(c - o for o, c in zip(s.connected, s.closed) if c is not None)
            # The newest held their slots (but those the real client took).
            if name == "ftp":
                assert s.closed.count(None) >= 6, s.closed
                continue
            assert None not in s.closed, (name, lived)
            # The bound runs from a connection's accept: the last ones wait in
            # the listen backlog until older ones pass the takeover grace (1 s)
            # twice over, as 20 clients take the 8 slots in turn.
            bound = [c for o, c in zip(s.connected, s.closed) if c - o > HEAD_BOUND - 1]
            assert len(bound) >= 6 and lived[-1] < HEAD_BOUND + 3, (name, lived)
            # The client took a slot before the head bound freed any.
            assert served[name] < min(bound), name
    finally:
        for s in silent.values():
            s.close()


# A client in the middle of its TLS handshake or its request head is busy,
# not idle: more clients at once than the server has slots must all be
# served, the late ones from the backlog, none of them cut off for another.
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_more_busy_clients_than_slots_are_all_served(board, scheme):
    since = board.mark()
    clients = [board.client_popen(["curl", "-sk", "--max-time", "20", "-o", "/dev/null",
                                   "-w", "%{http_code}", f"{scheme}://{BOARD_IP}/home.html"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(BUSY)]
    answers = [c.communicate(timeout=30) for c in clients]
    assert [out for out, _ in answers] == ["200"] * BUSY, answers
    assert "closed for a new client" not in board.output(since)


# --- Clients that stall after they began --------------------------------------------------

STALL = 3  # the board's stall bound for these tests (PRINTSRV_STALL_SECONDS)
# A job that holds the printer without a byte from its client would give it
# up to a waiting one after the first-data bound: here it is longer than the
# stall bound, so that only the slots' takeover is seen (the printer's is
# test_stalled_jobs').
FIRST_DATA = 30
SLOTS = 8  # the connections each of these services serves at once


@pytest.fixture(scope="module")
def stall_board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("stall"), ports=(515, 631, 4000), product=PRODUCT,
                    usb_printers=[PRINTER], env={"PRINTSRV_STALL_SECONDS": str(STALL),
                                                 "PRINTSRV_FIRST_DATA_SECONDS": str(FIRST_DATA)})
    try:
        yield b
    finally:
        print(b.logs(60))
        b.close()


def in_client(board, script):
    return board.client_run(["/usr/bin/python3", "-c", script], timeout=STALL + 30)


def stalled_lpd_client(board):
    """A queue-state request once a slot frees."""
    return lpd_queue(board, wait=STALL + 20)


def stalled_tp_client(board):
    """The version command: the greeting, then the answer's first byte."""
    return in_client(board, "import socket\n"
                     f"s=socket.create_connection(('{BOARD_IP}',4000),timeout={STALL + 20})\n"
                     "assert s.recv(1)==b'\\x94'\n"
                     "s.sendall(b'1'+bytes(23)+(8).to_bytes(4,'little')+bytes(8))\n"
                     "print('answered' if s.recv(1) else 'closed')\n")


IPP_HEAD = (f"POST /ipp/lp1 HTTP/1.1\r\nHost: {BOARD_IP}\r\nContent-Type: application/ipp\r\n"
            "Content-Length: 1000\r\n\r\n").encode()
# Each service: its port, what a stalled client sends (a begun request or
# job), and a real client with what its answer holds.
STALLED = {
    # A receive-job command and a control file's sub-command, then nothing
    # (a receive job alone has not begun a request: its slot is idle).
    "lpd": (515, b"\x02lp1\n\x0230 cfA001host\n", stalled_lpd_client, "lp1"),
    # A print command, then no block: the one told to send stalls; the
    # others wait in line for the ThinPrint slot and keep their places.
    "thinprint": (4000, b"1" + bytes(23) + (7).to_bytes(4, "little") + bytes(8),
                  stalled_tp_client, "answered"),
}


@pytest.mark.parametrize("service", list(STALLED))
def test_clients_stalled_in_a_begun_request_give_their_slots_to_a_new_one(stall_board, service):
    """Every slot held by a client that began a request or job and then sent
    nothing: a new client is served once the oldest has been silent for the
    stall bound, not before, and the connections stalled past the bound are
    closed for it at once, not one slot per bound."""
    board = stall_board
    port, begun, client, answer = STALLED[service]
    since = board.mark()
    stalled = Silent(board, port, SLOTS)
    try:
        sent = []
        for s in stalled.socks:
            s.sendall(begun)
            sent.append(time.monotonic())
        r = client(board)
        assert answer in r.stdout, (r.stdout, r.stderr)
        board.wait_for_output(rf"service {service}: stalled connection from \S+ closed for a "
                              "new client", since=since)
        closed = [(c, o) for o, c in zip(sent, stalled.closed) if c is not None]
        assert closed, stalled.closed
        if service == "thinprint":
            assert len(closed) == 1, closed  # the line's clients were told to wait
        assert all(c - o >= STALL - 0.5 for c, o in closed), closed
        # Those past the bound went at once, not one a bound after another.
        ends = [c for c, _ in closed]
        assert max(ends) - min(ends) < 1.5, closed
    finally:
        stalled.close()


def test_ipp_answers_in_a_kept_slot_beside_stalled_jobs_in_every_job_slot(board):
    """Whole Print-Job requests that then send no document byte hold the IPP
    server's eight job slots (one job holds the printer, seven wait for it):
    a ninth whole Print-Job waits in line for a job slot, and the printer's
    state is answered in a slot kept for the other operations, with no
    stalled connection closed for it.  (On this board the holder keeps the
    printer and the stalled jobs their slots far longer than the test: with
    the stall board's 3 s bound the holder would give the printer up while a
    slow machine still asks.)"""
    since = board.mark()
    stalled = Silent(board, 631, SLOTS)
    ninth = None
    try:
        for s in stalled.socks:
            s.sendall(IPP_HEAD + request(0x0002))
        wait_until(lambda: ippd_connections(board) == SLOTS, "the stalled jobs' connections")
        ninth = Silent(board, 631, 1)
        ninth.socks[0].sendall(IPP_HEAD.replace(b"1000", str(len(request(2))).encode())
                               + request(0x0002))
        wait_until(lambda: ippd_connections(board) == SLOTS + 1, "the ninth job's connection")
        # Answered with every job slot held and the ninth in line, none of
        # them closed for it: a request that had to wait for a job slot
        # would get one only by the close of a stalled job past its bound.
        r = board.client_run(["ipptool", "-T", "20", "-t", f"ipp://{BOARD_IP}/ipp/lp1",
                              str(HERE / "ipp" / "printer-processing.test")], timeout=30)
        assert "PASS" in r.stdout, (r.stdout, r.stderr)
        # The ninth still waits: neither answered (busy) nor closed.
        assert ninth.closed == [None]
        assert ippd_connections(board) == SLOTS + 1
        assert "closed for a new client" not in board.output(since)
    finally:
        stalled.close()
        if ninth:
            ninth.close()
