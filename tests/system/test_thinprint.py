"""ThinPrint printing end to end: a Python peer in the client namespace speaks
the protocol (36-byte command headers, zlib blocks, little-endian numbers) to
printsrv on tp_port, which prints each job on the simulated USB printer."""

import os
import socket
import ssl
import struct
import subprocess
import time
import zlib

import pytest

from conftest import wait_until
from board_client import module_boards, start_board
from test_lpd import BOARD_IP, LPD_BOARD, Printed, client_connect, finished, last_id

SETTINGS = {"lp1_job_start": "<start>", "lp1_job_end": "<end>", "lp1_prt_name": "A",
            "lp2_prt_name": "Drücker", "lp2_prt_class": "Laser", "lp2_prt_driver": "Treiber ü"}


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    """Starts a board with the settings and waits for the port to open."""
    with module_boards(tmp_path_factory) as make:
        yield lambda settings, port: start_board(make, settings, ports=(port,), **LPD_BOARD)


@pytest.fixture(scope="module")
def board(boards):
    return boards(SETTINGS, 4000)


def header(command, printer=b"1"):
    return printer.ljust(24, b"\0") + struct.pack("<I", command) + bytes(8)


def block(data, compress=True):
    body = zlib.compress(data) if compress else data
    return struct.pack("<2xI4x", len(body)) + body


class Tp:
    """One connection: the greeting is read on connect."""

    def __init__(self, board, port=4000):
        self.sock = client_connect(board, port)
        self.sock.settimeout(20)
        assert self.recv(1) == b"\x94"

    def recv(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                break
            data += chunk
        return data

    def byte(self, timeout=20):
        """The next status byte; b"" when the board closed; None when none came."""
        self.sock.settimeout(timeout)
        try:
            return self.recv(1)
        except (socket.timeout, TimeoutError):
            return None

    def ready(self, timeout=60):
        """Skips the wait bytes (2) up to the next other status byte, which
        is returned with the number of waits."""
        waits = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            b = self.byte()
            if b != b"\x02":
                return b, waits
            waits += 1
        return None, waits

    def print_blocks(self, pieces, end=b"empty"):
        for piece in pieces:
            self.sock.sendall(block(piece))
            assert self.ready()[0] == b"\x01"
        if end == b"empty":
            self.sock.sendall(block(b""))
            assert self.byte() == b""
        self.sock.close()


def job_after(board, since, count=1):
    return wait_until(lambda: (lambda j: j if len(j) >= count else None)(
        {k: v for k, v in finished(board, "thinprint").items() if k > since}),
        "the ThinPrint job's end")


def test_printer_lists_in_both_forms(board):
    c = Tp(board)
    c.sock.sendall(header(2))
    assert c.byte() == b"\x01"
    total, count = struct.unpack("<IH", c.recv(6))
    body = c.recv(2) + c.recv(total - 4)
    assert count == 2 and body[:2] == b"\0\0"
    e1 = body[2:2 + 22 + 3]
    assert e1[:12] == b"1" + bytes(11) and e1[12:20] == bytes(8)
    assert struct.unpack_from("<H", e1, 20)[0] == 3 and e1[22:] == b"A\0\0"
    e2 = body[2 + 25:]
    name, driver = "Drücker".encode(), "Treiber ü".encode()
    assert e2[:1] == b"2" and e2[12:20] == b"Laser\0\0\0"
    assert struct.unpack_from("<H", e2, 20)[0] == len(name) + len(driver) + 3
    assert e2[22:] == name + b"\0" + driver + b"\0\0"
    assert c.byte() == b""

    c = Tp(board)
    c.sock.sendall(header(14))
    assert c.byte() == b"\x01"
    total, count = struct.unpack("<IH", c.recv(6))
    body = c.recv(2) + c.recv(total - 4)
    e1 = body[2:2 + 20 + 6]
    assert struct.unpack_from("<H", e1, 0)[0] == 1 and e1[2:18] == bytes(16)
    assert struct.unpack_from("<H", e1, 18)[0] == 6 and e1[20:] == "A\0\0".encode("utf-16-le")
    e2 = body[2 + 26:]
    wide = ("Drücker\0" + "Treiber ü\0" + "\0").encode("utf-16-le")
    assert struct.unpack_from("<H", e2, 0)[0] == 2
    assert e2[2:18] == "Laser".encode("utf-16-le").ljust(16, b"\0")
    assert struct.unpack_from("<H", e2, 18)[0] == len(wide) and e2[20:] == wide


@pytest.mark.parametrize("command,answer", [
    (8, b"\x01\x78\x7d\x00\x00"),
    (9, b"\x01\x00\x00\x00\x00"),
    (5, b"\x03"),
])
def test_short_commands(board, command, answer):
    c = Tp(board)
    c.sock.sendall(header(command))
    assert c.recv(len(answer)) == answer
    assert c.byte() == b""


def test_silent_and_dribbling_clients_lose_their_slots_after_the_header_bound(board):
    """Eight clients that send no whole command header (one of them a byte
    every two seconds) are closed 10 s after they came, whatever
    job_rcvtmout says; then ThinPrint serves again."""
    clients = [Tp(board) for _ in range(8)]
    start = time.monotonic()
    dribbler = clients[0].sock
    dribbler.settimeout(2)
    closed = None
    while closed is None and time.monotonic() - start < 40:
        try:
            dribbler.send(b"1")
            closed = dribbler.recv(1) == b"" and time.monotonic() - start
        except socket.timeout:
            pass
        except OSError:
            closed = time.monotonic() - start
    assert closed and 9 <= closed < 14, closed
    for c in clients[1:]:
        assert c.byte(timeout=5) == b""
    c = Tp(board)
    c.sock.sendall(header(8))
    assert c.recv(5) == b"\x01\x78\x7d\x00\x00"


def test_bandwidth_when_on_and_no_listener_without_a_port(boards):
    b = boards({"tp_bandwidth": "on", "tp_bandwidthval": "300000", "tp_port": "4100"}, 4100)
    c = Tp(b, 4100)
    c.sock.sendall(header(9))
    assert c.recv(5) == b"\x01" + struct.pack("<I", 300000)
    b.close()
    b = boards({"tp_port": "0"}, 515)
    assert ":4000 " not in b.board_run(["ss", "-ltn"]).stdout
    with pytest.raises(OSError):
        client_connect(b, 4000, timeout=5)


@pytest.mark.parametrize("printer,end", [(b"1", "empty"), (b"0", "close"), (b"10xyz", "empty")])
def test_print_reaches_the_printer_exactly(board, printer, end):
    # Random data inflates beyond the block size once compressed: the full
    # block repeats a random piece.
    pieces = [os.urandom(30000), os.urandom(1), (os.urandom(100) * 327)[:32632], b"tail"]
    since, printed = last_id(board, "thinprint"), Printed(board)
    c = Tp(board)
    c.sock.sendall(header(7, printer))
    assert c.ready()[0] == b"\x01"
    c.print_blocks(pieces, end=end.encode())
    (job,) = job_after(board, since).values()
    assert job["state"] == "completed" and job["kind"] == "ThinPrint"
    assert job["host"] == "198.51.100.1" and job["bytes"] == sum(map(len, pieces))
    wait_until(lambda: printed() == b"<start>" + b"".join(pieces) + b"<end>", "the printed data")


def job_info(user=b"carol", document=b"plan.pdf", host=b"tpserver", refused=0, bad_offset=False):
    texts = user + b"\0" + document + b"\0" + host + b"\0"
    size = 12 + len(texts)
    offsets = [12, 12 + len(user) + 1, 0, 12 + len(user) + len(document) + 2]
    if bad_offset:
        offsets[3] = size + 5
    return struct.pack("<6H", size, refused, *offsets) + texts


@pytest.mark.parametrize("info,reply,state", [
    (job_info(), b"\x01", "completed"),
    (job_info(refused=1), b"\x00", "canceled"),
    (job_info(bad_offset=True), b"\x03", "aborted"),
    (struct.pack("<H", 8), b"\x03", "aborted"),
])
def test_print_with_job_info(board, info, reply, state):
    since, printed = last_id(board, "thinprint"), Printed(board)
    c = Tp(board)
    c.sock.sendall(header(13))
    assert c.ready()[0] == b"\x01"
    c.sock.sendall(info)
    assert c.byte() == reply
    if reply == b"\x01":
        c.print_blocks([b"with job info"])
    else:
        assert c.byte() == b""
        c.sock.close()
    (job,) = job_after(board, since).values()
    assert job["state"] == state
    if state == "completed":
        assert (job["user"], job["name"], job["host"]) == ("carol", "plan.pdf", "tpserver")
        wait_until(lambda: printed() == b"<start>with job info<end>", "the printed data")
    else:
        assert job["bytes"] == 0


@pytest.mark.parametrize("name,tail,reply", [
    ("a length over the block size", struct.pack("<2xI4x", 32633), None),
    ("a block that inflates past the block size", block(b"z" * 32633), b"\x00"),
    ("a block that is no zlib data", block(b"not zlib at all", compress=False), b"\x00"),
    ("a header cut short", b"\x00\x00\x05", None),
])
def test_broken_transfers_end_aborted(board, name, tail, reply):
    since = last_id(board, "thinprint")
    c = Tp(board)
    c.sock.sendall(header(7))
    assert c.ready()[0] == b"\x01"
    c.sock.sendall(block(b"good first block"))
    assert c.ready()[0] == b"\x01"
    c.sock.sendall(tail)
    if name == "a header cut short":
        c.sock.shutdown(socket.SHUT_WR)
    assert c.byte() == (reply or b"")
    c.sock.close()
    (job,) = job_after(board, since).values()
    assert job["state"] == "aborted" and job["reason"] == 33
    assert job["bytes"] == len(b"good first block")


def test_printer_nine_is_refused(board):
    c = Tp(board)
    c.sock.sendall(header(7, b"9"))
    assert c.byte() == b"\x03"
    assert c.byte() == b""


def test_busy_port_sends_wait_bytes_then_prints(board):
    since, printed = last_id(board, "thinprint"), Printed(board)
    raw = board.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    raw.stdin.write(b"raw job first")
    raw.stdin.flush()
    wait_until(lambda: b"raw job first" in board.usb_received("p1"), "the raw job")
    c = Tp(board)
    c.sock.sendall(header(7))
    t = time.monotonic()
    waits = 0
    while time.monotonic() - t < 3.5:
        assert c.byte(timeout=5) == b"\x02"
        waits += 1
    assert 2 <= waits <= 5
    raw.stdin.close()
    assert c.ready()[0] == b"\x01"
    c.print_blocks([b"after the raw job"])
    job_after(board, since)
    wait_until(lambda: printed().endswith(b"<start>after the raw job<end>"), "the print")


def test_two_clients_print_one_after_the_other(board):
    since, printed = last_id(board, "thinprint"), Printed(board)
    first, second = Tp(board), Tp(board)
    first.sock.sendall(header(7))
    assert first.ready()[0] == b"\x01"
    first.sock.sendall(block(b"first-1 "))
    assert first.ready()[0] == b"\x01"
    second.sock.sendall(header(7))
    assert second.byte(timeout=2) is None  # waits for the slot
    first.print_blocks([b"first-2"])
    assert second.ready()[0] == b"\x01"
    second.print_blocks([b"second"])
    job_after(board, since, 2)
    wait_until(lambda: printed() == b"<start>first-1 first-2<end><start>second<end>", "both")


def test_print_over_tls_with_the_client_as_tls_server(board, tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=tpserver"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    since, printed = last_id(board, "thinprint"), Printed(board)
    c = Tp(board)
    c.sock.sendall(header(16))
    assert c.byte() == b"\x01"
    c.sock.settimeout(30)
    c.sock = context.wrap_socket(c.sock, server_side=True)
    c.sock.sendall(header(7))
    assert c.ready()[0] == b"\x01"
    data = os.urandom(50000)
    c.sock.sendall(block(data[:25000]))
    assert c.ready()[0] == b"\x01"
    c.sock.sendall(block(data[25000:]))
    assert c.ready()[0] == b"\x01"
    c.sock.sendall(block(b""))
    assert c.byte() in (b"", None)
    c.sock.close()
    (job,) = job_after(board, since).values()
    assert job["state"] == "completed" and job["bytes"] == len(data)
    wait_until(lambda: printed() == b"<start>" + data + b"<end>", "the data over TLS")
    # A command sent in clear behind the TLS command is dropped by the switch:
    # inside TLS the version command gets its answer, not a printer list.
    mark = board.mark()
    c = Tp(board)
    c.sock.sendall(header(16) + header(2))
    assert c.byte() == b"\x01"
    c.sock = context.wrap_socket(c.sock, server_side=True)
    c.sock.sendall(header(8))
    assert c.recv(5) == bytes([1, 0x78, 0x7D, 0, 0])
    board.wait_for_output(r"thinprint: 36 bytes sent in clear before the switch to TLS dropped",
                          since=mark)
    c.sock.close()
    # TLS inside TLS is refused.
    c = Tp(board)
    c.sock.sendall(header(16))
    assert c.byte() == b"\x01"
    c.sock = context.wrap_socket(c.sock, server_side=True)
    c.sock.sendall(header(16))
    assert c.byte() == b"\x03"
