"""The network USB device server on a host board, spoken to by a client in
the client namespace that frames requests as the server's clients do: the
device list, opening a device, control, bulk and interrupt transfers over
the simulated usbfs, discards, notifications, a second session, a device
that a printer port holds, and malformed requests, after each of which the
next session is served.

The board is project 303: p1 on bus 3, root port 1 is USB port 0 (printer
port 0), d2 on root port 2 is USB port 1 (no printer port takes it)."""

import re
import socket
import struct
import subprocess
import time

import pytest

import runner
from conftest import param_store, wait_until
from board_client import listening, start_board, wait_usb_log
from ipp_wire import client_socket

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PORT = runner.USB_SERVER_PORT
PRODUCT = {"hw_project": "303", "hw_major": "1"}
P1 = "p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
D2 = "d2 bus=3 port=2 pjl=off intr=on id=MFG:Acme;MDL:Scanner 2;CMD:RAW;"
BUS = 2  # bus 3's index
MAX_DATA = 2 << 20  # no reply of the server carries more


class Closed(Exception):
    """The server ended the session."""


class Reply:
    def __init__(self, head, data):
        (self.word0, self.command, self.word2, self.length, self.status,
         self.error) = struct.unpack(">IIIIII", head)
        self.data = data

    def __repr__(self):
        return (f"Reply(command={self.command:#x}, status={self.status}, error={self.error}, "
                f"{len(self.data)} bytes)")


class Client:
    """One session with the server."""

    def __init__(self, board, timeout=15):
        self.sock = client_socket(board, PORT)
        self.sock.settimeout(timeout)

    def close(self):
        """Ends the session and waits until the server has ended it too (it
        closes its side), so that its slot is free for the next client."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(10)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()

    def header(self, command, word2=0, length=0, word0=0x5eed0001):
        return struct.pack(">IIII", word0, command, word2, length)

    def send(self, command, payload=b"", word2=0, length=0):
        self.sock.sendall(self.header(command, word2, length) + payload)

    def recv_exact(self, n):
        got = b""
        while len(got) < n:
            try:
                chunk = self.sock.recv(n - len(got))
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise Closed(f"after {len(got)} of {n} bytes")
            got += chunk
        return got

    def reply(self):
        head = self.recv_exact(24)
        length = struct.unpack(">I", head[12:16])[0]
        assert length <= MAX_DATA, f"reply length {length}"
        return Reply(head, self.recv_exact(length))

    def request(self, command, payload=b"", word2=0, length=0):
        self.send(command, payload, word2, length)
        return self.reply()

    def notification(self):
        kind_head = self.recv_exact(16)
        one, kind, zero, two = struct.unpack(">IIII", kind_head)
        assert (one, zero, two) == (1, 0, 2), kind_head.hex()
        return kind, self.recv_exact(2)

    def ends(self, timeout=15):
        """True when the server closes the session within timeout (and sends
        nothing before)."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        assert data == b"", f"unexpected byte {data!r}"
        return True

    def nothing_within(self, seconds):
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(15)
        raise AssertionError(f"unexpected {data!r}")

    def sync(self):
        """A keep-alive round trip: the server serves requests in order, so
        every request sent before has been served once it is answered."""
        r = self.request(16, b"sync")
        assert (r.command, r.data) == (0x1010, b"sync"), r

    def hello(self):
        r = self.request(1, word2=0x77)
        assert (r.command, r.word2, r.status, r.data) == (0x1001, 0x77, 0, b"\0\3\0\0\0\xae"), r
        return r

    def devices(self, keys=b""):
        r = self.request(2, keys, length=len(keys))
        n = r.data[0]
        assert struct.unpack(">H", r.data[1:3])[0] == 20 * n and len(r.data) == 3 + 20 * n
        return {r.data[3 + 20 * i]: r.data[5 + 20 * i:23 + 20 * i] for i in range(n)}

    def open(self, devnum, config=1):
        return self.request(3, bytes([devnum, BUS, config, 0]))

    def transfer(self, devnum, ep, kind, in_len, out=b"", word2=0, out_len=None):
        out_len = len(out) if out_len is None else out_len
        self.send(8, struct.pack(">BBBBII", devnum, BUS, ep, kind, in_len, out_len) + out, word2)


def setup_packet(request_type, request, value, index, length):
    return struct.pack(">BBHHH", request_type, request, value, index, length)


GET_DEVICE_DESCRIPTOR = setup_packet(0x80, 6, 0x0100, 0, 18)


def devnums(board):
    """The device numbers of p1 and d2 from the simulation's logs."""
    found = {}
    for name in ("p1", "d2"):
        m = re.search(r"plug devnum (\d+)", board.usb_log(name))
        assert m, board.usb_log(name)
        found[name] = int(m[1])
    return found


def start(make_board, ports="1,2", store=b""):
    ready = [runner.BANNER]
    if ports is not None:
        ready.append(r"host test service usbsrv on port 9200")
    # Printer port 0 holds p1.
    return start_board(make_board, store or None, ready=ready, claim="p1", product=PRODUCT,
                       usb_printers=[P1, D2], usb_server=ports)


def no_sanitizer_report(board):
    assert "Sanitizer" not in board.output(), board.tail(80)


def test_default_board_has_no_usb_server(make_board):
    b = start(make_board, ports=None)
    listening(b, (9100,))
    assert ":9200 " not in b.board_run(["ss", "-ltn"]).stdout
    with pytest.raises(ConnectionRefusedError):
        client_socket(b, PORT, timeout=5)


def test_peer_outside_the_access_list_is_closed_at_once(make_board):
    """The print clients' access list holds the server's peers too: a client
    that it leaves out is closed before a request is read."""
    b = start(make_board, store=param_store({"ip1_sender": "203.0.113.7"}))
    # The kernel drops the client namespace's connections; one from the
    # board's own namespace comes over the loopback from the board's
    # address, which the list does not hold: the server's own check closes it.
    sock = client_socket(b, PORT, timeout=15, ns=b.board_ns)
    assert sock.recv(64) == b""
    sock.close()
    b.wait_for_output(r"usbsrv: [\d.]+ may not use the device, closed", timeout=15)


def test_only_exported_ports_are_listed_and_opened(make_board):
    b = start(make_board, ports="1")
    n = devnums(b)
    c = Client(b)
    c.hello()
    assert set(c.devices()) == {n["p1"]}
    r = c.open(n["d2"])
    assert (r.status, r.error) == (3, 19)
    assert "set_configuration" not in b.usb_log("d2")


def test_client_drives_a_device(make_board):
    b = start(make_board)
    n = devnums(b)
    d2 = n["d2"]
    c = Client(b)
    c.hello()
    listed = c.devices()
    assert set(listed) == {n["p1"], d2}
    assert listed[d2][8:12] == bytes.fromhex("1209 5050")  # idVendor, idProduct big-endian

    r = c.open(d2)
    assert (r.command, r.status, r.error) == (0x1003, 0, 0), r
    wait_usb_log(b, "d2", r"^reset$")
    wait_usb_log(b, "d2", r"^set_configuration 1$")
    wait_usb_log(b, "d2", r"^claim 0$")
    r = c.request(7, bytes([d2, BUS]))
    assert r.data == bytes.fromhex("01000000 0304000000 c6336401"), r.data.hex()
    assert c.request(18, bytes([d2, BUS])).data == b"\0\0\0\2"
    assert struct.unpack(">I", c.request(23).data)[0] & 0x2

    # Control: the device descriptor, and the device ID with wLength 255
    # that reaches the device as the 18 bytes the client takes back.
    c.transfer(d2, 0x80, 2, 18, GET_DEVICE_DESCRIPTOR)
    r = c.reply()
    assert (r.status, len(r.data), r.data[1]) == (0, 18, 1), r
    c.transfer(d2, 0x80, 2, 18, setup_packet(0xa1, 0, 0, 0, 255))
    r = c.reply()
    assert r.status == 0 and len(r.data) == 18 and b"MFG:Acme" in r.data, r
    wait_usb_log(b, "d2", r"^get_device_id 18 -> 18 ")

    # Bulk OUT and IN of 100,000 bytes, each answered once.
    out = bytes((i * 7) & 0xff for i in range(100000))
    c.transfer(d2, 0x01, 3, 0, out, word2=0xb1)
    r = c.reply()
    assert (r.command, r.word2, r.status, r.length) == (0x1008, 0xb1, 0, 0), r
    assert b.usb_received("d2") == out
    b.usb_control("d2 fill 100000")
    c.transfer(d2, 0x82, 3, 100000, word2=0xb2)
    r = c.reply()
    assert (r.word2, r.status) == (0xb2, 0), r
    assert r.data == bytes(k % 251 for k in range(100000))
    wait_usb_log(b, "d2", r"^bulk in 65536 -> 65536$")
    wait_usb_log(b, "d2", r"^bulk in 34464 -> 34464$")

    # Interrupt IN.
    c.transfer(d2, 0x83, 1, 64, word2=0xc1)
    b.usb_control("d2 intr 0a0b0c")
    r = c.reply()
    assert (r.word2, r.status, r.data) == (0xc1, 0, b"\x0a\x0b\x0c"), r

    # A second session: the device is taken, its cached descriptor is not.
    other = Client(b)
    other.hello()
    r = other.open(d2)
    assert (r.status, r.error) == (3, 19), r
    other.transfer(d2, 0x80, 2, 18, GET_DEVICE_DESCRIPTOR)
    r = other.reply()
    assert r.status == 0 and len(r.data) == 18 and r.data[8:12] == bytes.fromhex("1209 5050"), r
    other.transfer(d2, 0x00, 2, 0, setup_packet(0x00, 9, 1, 0, 0))
    r = other.reply()
    assert (r.status, r.error) == (5, 12), r
    other.close()

    # Command 9 on a waiting IN: never answered; the late reap is harmless.
    b.usb_control("d2 discard late")
    c.transfer(d2, 0x82, 3, 512, word2=0xd1)
    r = c.request(9, struct.pack(">I", 0xd1))
    assert (r.command, r.status) == (0x1009, 0), r
    b.usb_control("d2 discard now")
    # Command 11 on a waiting IN: cancelled.
    c.transfer(d2, 0x82, 3, 512, word2=0xd2)
    r = c.request(11, bytes([d2, BUS, 0x82]))
    assert (r.command, r.status) == (0x100b, 0), r
    r = c.reply()
    assert (r.word2, r.status, r.error) == (0xd2, 2, 32), r
    # An endpoint flushed while the device stays.
    c.transfer(d2, 0x82, 3, 512, word2=0xd3)
    c.sync()  # submitted
    b.usb_control("d2 shutdown")
    r = c.reply()
    assert (r.word2, r.status, r.error) == (0xd3, 3, 108), r

    # p1 belongs to printer port 0: not opened, not reset mid-job.
    r = c.open(n["p1"])
    assert (r.status, r.error) == (3, 71), r
    job = bytes(range(256)) * 2000
    nc = b.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    nc.stdin.write(job[:100000])
    nc.stdin.flush()
    r = c.request(13, bytes([n["p1"], BUS]))
    assert (r.status, r.error) == (5, 12), r
    nc.stdin.write(job[100000:])
    nc.stdin.close()
    nc.wait(timeout=60)
    wait_until(lambda: b.usb_received("p1") == job,
               lambda: f"the job at the printer: {len(b.usb_received('p1'))} bytes")

    # The device vanishes: notification 17 with its number and bus.
    c.transfer(d2, 0x82, 3, 512, word2=0xe1)
    c.sync()  # submitted: it is pending when the device goes
    b.usb_control("d2 unplug")
    kind, who = c.notification()
    assert (kind, who) == (17, bytes([d2, BUS]))
    assert c.nothing_within(1)  # the pending IN is never answered
    c.hello()
    c.close()
    no_sanitizer_report(b)


def setup_out_too_long():
    return setup_packet(0x40, 1, 0, 0, 4) + b"\1\2"


def case_in_length(c, n):
    c.transfer(n["d2"], 0x82, 3, 0xffffffff)
    assert c.ends()


def case_out_length(c, n):
    c.transfer(n["d2"], 0x01, 3, 0, out_len=2 << 20)
    assert c.ends()


def case_short_setup(c, n):
    c.transfer(n["d2"], 0x00, 2, 0, b"\0\x09\0\1\0")
    r = c.reply()
    assert (r.status, r.error) == (3, 22), r


def case_wlength_above_data(c, n):
    assert c.open(n["d2"]).status == 0
    c.transfer(n["d2"], 0x00, 2, 0, setup_out_too_long())
    r = c.reply()
    assert (r.status, r.error) == (3, 22), r


def case_configurations(c, n):
    for config in (0, 2):
        r = c.open(n["d2"], config)
        assert (r.status, r.error) == (3, 22), (config, r)


def case_missing_commands(c, n):
    c.send(10)
    assert c.ends()


def case_header_in_two_pieces(c, n):
    head = c.header(1, 0x77)
    c.sock.sendall(head[:7])
    time.sleep(0.2)  # the pieces arrive apart
    c.sock.sendall(head[7:])
    r = c.reply()
    assert (r.command, r.data) == (0x1001, b"\0\3\0\0\0\xae"), r


def case_long_key_list(c, n):
    c.send(2, b"SEh\x09" + b"\x00" * 198, length=202)
    assert c.reply().command == 0x1002
    c.hello()


def case_third_session(c, n, board):
    c.hello()
    second = Client(board)
    second.hello()
    third = Client(board)
    assert third.ends(5)
    second.close()
    third.close()


def case_33rd_transfer(c, n):
    assert c.open(n["d2"]).status == 0
    for tag in range(32):
        c.transfer(n["d2"], 0x82, 3, 64, word2=tag)
    c.transfer(n["d2"], 0x82, 3, 64, word2=32)
    r = c.reply()
    assert (r.word2, r.status, r.error) == (32, 3, 12), r


def case_idle(c, n):
    assert not c.ends(25)
    assert c.ends(15)


BAD_REQUESTS = [
    ("IN length 0xffffffff", case_in_length),
    ("OUT length 2 MiB", case_out_length),
    ("5-byte setup", case_short_setup),
    ("wLength above the data", case_wlength_above_data),
    ("configurations 0 and 2", case_configurations),
    ("command 10", case_missing_commands),
    ("header in two pieces 1 s apart", case_header_in_two_pieces),
    ("command 2 with 202 bytes, then hello", case_long_key_list),
    ("a third session", case_third_session),
    ("the 33rd queued transfer", case_33rd_transfer),
    ("31 s idle", case_idle),
]


def test_bad_requests_leave_the_server_serving(make_board):
    b = start(make_board)
    n = devnums(b)
    for what, case in BAD_REQUESTS:
        c = Client(b)
        try:
            if case is case_third_session:
                case(c, n, b)
            else:
                case(c, n)
        except (AssertionError, Closed) as e:
            raise AssertionError(f"{what}: {e}") from e
        finally:
            c.close()
        nxt = Client(b)
        nxt.hello()
        nxt.close()
    for command in (14, 15, 17, 19):
        c = Client(b)
        c.send(command)
        assert c.ends(), command
        c.close()
    time.sleep(0.5)
    assert b.running
    # An orderly stop while a session holds d2 with a transfer pending: the
    # session lets it go before the device tree is freed.
    c = Client(b)
    assert c.open(n["d2"]).status == 0
    c.transfer(n["d2"], 0x82, 3, 512, word2=0xf1)
    c.sync()
    assert b.stop(timeout=30) == 1
    no_sanitizer_report(b)
