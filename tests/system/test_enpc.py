"""The ENPC responder against a peer of the configuration tools' wire format
(tests/system/enpc_peer.py, one process per board: a UDP socket sends,
scapy sniffs the raw reply frames) on a board with an Epson printer on its
USB port.  Settings, password, restart and reset act only as the password
allows; cut datagrams get no reply and change nothing."""

import json
import os
import select
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import stored_value, wait_until
from board_client import start_board, stored

HERE = Path(__file__).resolve().parent
PEER = str(HERE / "enpc_peer.py")
SEEDED = {"ip_addr": "198.51.100.2", "ip_mask": "255.255.255.128", "ip_gate": "198.51.100.1",
          "ip_dhcp": "off", "ip_bootp": "off"}
PRODUCT = {"hw_project": "303"}
DEVICE_ID = "MFG:EPSON;MDL:ET-1;CMD:ESCPL2;"
PRINTER = f"p1 bus=3 port=1 id={DEVICE_ID}"
MAC = bytes.fromhex("025053000001")
OTHER_MAC = bytes.fromhex("025053000002")
FOREIGN = "198.51.100.130"


def message(letter, klass, code, data=b"", declared=None):
    n = len(data) if declared is None else declared
    return b"EPSON" + letter.encode() + bytes([klass, 0]) + struct.pack(">HHH", code, 0, n) + data


def tcpip(flags, address=None, mask=None, gate=None, mac=MAC):
    d = b"\0" + mac + struct.pack(">H", flags)
    for a in (address, mask, gate):
        if a:
            d += bytes(map(int, a.split(".")))
    return d


def unlock(sub, password=b"", seconds=0, mac=MAC):
    return mac + bytes([sub]) + struct.pack(">HH", seconds, len(password)) + password


class Peer:
    """The board's ENPC peer (enpc_peer.py), one process for all its requests."""

    def __init__(self, board):
        self.board = board
        self.address = "198.51.100.2"
        self.proc = board.client_popen(["/usr/bin/python3", PEER], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, bufsize=0)
        self.pending = b""
        assert self.line(timeout=60) == "ready"

    def line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                pytest.fail(f"the ENPC peer gave no line within {timeout} s")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                pytest.fail(f"the ENPC peer ended with status {self.proc.wait(timeout=10)}")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def ask(self, *messages, bind="0.0.0.0", wait=1.0, gap=0.0, expect=0):
        request = {"to": self.address, "bind": bind, "port": 40000, "wait": wait, "gap": gap,
                   "expect": expect,
                   "datagrams": [m.hex() if isinstance(m, bytes) else m for m in messages]}
        self.proc.stdin.write(json.dumps(request).encode() + b"\n")
        frames = []
        while (line := self.line(timeout=60)) != "end":
            frames.append(json.loads(line))
        return frames

    def one(self, msg, expect=1, **kw):
        """The one reply's (result, data), or None.  The reply is waited for
        up to the peer's bound for expected frames (15 s), as a busy board
        may answer after the second that a look for no reply takes; a
        request that must get none says expect=0."""
        frames = self.ask(msg, expect=expect, **kw)
        assert len(frames) <= 1, frames
        if not frames:
            return None
        d = bytes.fromhex(frames[0]["data"])
        assert struct.unpack(">H", d[12:14])[0] == len(d) - 14
        return struct.unpack(">H", d[10:12])[0], d[14:]


def ready(board, starts):
    board.wait_for_starts(starts, timeout=30)
    wait_until(lambda: board.starts == starts and 3289 in board.listening_ports(udp=True),
               "the ENPC port", timeout=60)
    time.sleep(0.5)  # the network start ends after the service table opened


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("board"), args=(), product=PRODUCT, params=SEEDED,
                    usb_printers=[PRINTER])
    try:
        ready(b, 1)
        b.client_run(["ip", "addr", "add", f"{FOREIGN}/32", "dev", "veth0"], check=True)
        # The requests leave a socket of the client namespace: over the veth
        # the kernel would leave their UDP checksums for a card to fill in,
        # and the board's frame intake sees them unfinished.  Sent whole, as
        # from any other host.
        b.client_run(["ethtool", "-K", "veth0", "tx", "off"], check=True)
        yield Peer(b)
    finally:
        print(b.logs(60))
        b.close()


def test_the_reply_frame(peer):
    frames = peer.ask(message("Q", 0, 0x0000), expect=1)
    assert len(frames) == 1, frames
    f = frames[0]
    client_mac = json.loads(peer.board.client_run(["ip", "-j", "link", "show", "veth0"],
                                                  check=True).stdout)[0]["address"]
    assert (f["eth_dst"], f["eth_src"], f["eth_type"]) == (client_mac, "02:50:53:00:00:01", 0x800)
    assert (f["ip_src"], f["ip_dst"], f["ttl"], f["ip_chksum_ok"]) == (
        "198.51.100.2", "198.51.100.1", 64, True)
    d = bytes.fromhex(f["data"])
    assert (f["sport"], f["dport"], f["udp_chksum"]) == (3289, 40000, 0)
    assert f["udp_len"] == 8 + len(d) and f["ip_len"] == 28 + len(d)
    assert d[:8] == b"EPSONq\0\0"
    assert d[10:12] == b"\xe0\x00" and d[14:26] == b"EP000001ENPC" and d[54:60] == MAC


def test_codes_printer_queries_and_stale_bytes(peer):
    assert peer.one(message("Q", 0, 0x0001)) == (0, bytes([0, 0, 1, 0, 2, 0, 0xFF, 0xFF]))
    assert peer.one(message("Q", 1, 0x0040)) == (0, b"EPSON" + bytes(8))
    assert peer.one(message("Q", 0, 0x0123)) == (0xFFFF, b"")
    assert peer.one(message("Q", 3, 0x0000), expect=0) is None
    result, data = peer.one(message("Q", 2, 0x0000))
    assert result == 0 and data[5:5 + len(DEVICE_ID)] == DEVICE_ID.encode()
    assert data[:5] == bytes([1, 0, 0]) + struct.pack(">H", len(DEVICE_ID) + 2)
    assert data.endswith(b"ET-1\0")
    result, data = peer.one(message("Q", 0, 0x0007))
    expected = bytearray(28)
    expected[0:6] = MAC
    expected[6:10] = b"\xff" * 4
    expected[13], expected[17], expected[23], expected[27] = 1, 0x15, 7, 7
    assert (result, data) == (0, bytes(expected))
    # The host board's USB port reports no Epson printer state.
    assert peer.one(message("Q", 2, 0x0011, b"\0\0\0")) == (0x00F0, b"")


def test_cut_sets_are_dropped_and_change_nothing(peer):
    full = message("S", 0, 0x0010, tcpip(0x8004, "198.51.100.3", "255.255.255.0", "198.51.100.1"))
    cut = [full[:-1], message("S", 0, 0x0010, tcpip(0x0004)[:8]),
           message("S", 0, 0x0100, unlock(0xFF, b"x")[:-1], declared=12),
           message("S", 0, 0x0010, tcpip(0x8004, "198.51.100.3"), declared=21)]
    assert peer.ask(*cut) == []
    assert stored_value(peer.board, "ip_dhcp") == "off"
    assert stored_value(peer.board, "ip_addr") == "198.51.100.2"


def test_another_subnet(peer):
    assert peer.ask(message("Q", 0, 0x0001), bind=FOREIGN) == []
    frames = peer.ask(*[message("S", 0, 0x0010, tcpip(0))] * 5, bind=FOREIGN, gap=0.05)
    assert len(frames) == 1, frames


def test_address_settings(peer):
    board = peer.board
    assert peer.one(message("S", 0, 0x0010, tcpip(
        0x8000, "198.51.100.3", "255.255.255.128", "198.51.100.1", mac=OTHER_MAC))) == (0x2000, b"")
    assert peer.one(message("S", 0, 0x0010, tcpip(
        0x8000, "198.51.100.3", "255.0.255.0", "198.51.100.1"))) == (0x1000, b"")
    result, data = peer.one(message("S", 0, 0x0010, tcpip(
        0x8000, "198.51.100.3", "255.255.255.128", "198.51.100.1")))
    assert result == 0 and data[0] == 0 and data[9:13] == bytes([198, 51, 100, 3])
    wait_until(lambda: "198.51.100.3/25" in board.board_run(
        ["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout, "the new address")
    wait_until(lambda: stored_value(board, "ip_set_by") == "10", "ip_set_by 10 stored")
    peer.address = "198.51.100.3"
    # The current address again: only the mask and gateway are stored.
    result, _ = peer.one(message("S", 0, 0x0010, tcpip(
        0x8000, "198.51.100.3", "255.255.255.0", "198.51.100.1")))
    assert result == 0
    wait_until(lambda: stored_value(board, "ip_mask") == "255.255.255.0", "the mask stored")
    assert stored_value(board, "ip_set_by") == "10"
    assert "198.51.100.3/24" in board.board_run(["ip", "-4", "-o", "addr"]).stdout


def test_password_window_restart_and_reset(peer):
    board = peer.board
    starts = board.starts
    set_msg = message("S", 0, 0x0010, tcpip(0))
    assert peer.one(message("S", 0, 0x0100, unlock(0x01, b"x" * 17)))[0] == 0x1000
    time.sleep(1)
    assert board.starts == starts and board.running
    assert peer.one(message("S", 0, 0x0100, unlock(0x01, b"secret")))[0] == 0
    ready(board, starts + 1)
    assert stored_value(board, "passwd") == "secret"
    assert peer.one(set_msg)[0] == 0x2000
    frames = peer.ask(message("S", 0, 0x0100, unlock(0xF0, b"wrong", 2)),
                      message("S", 0, 0x0100, unlock(0xF0, b"secret", 2)), expect=2)
    assert [bytes.fromhex(f["data"])[10:12] for f in frames] == [b"\x10\x00"] * 2
    time.sleep(1.1)
    # The window, opened for 2 s: for this host only, and only for those seconds.
    frames = peer.ask(message("S", 0, 0x0100, unlock(0xF0, b"secret", 2)), set_msg,
                      f"{FOREIGN}={set_msg.hex()}", gap=0.1, wait=0.3, expect=3)
    data = [bytes.fromhex(f["data"]) for f in frames]
    assert [(f["ip_dst"], d[10:12]) for f, d in zip(frames, data)] == [
        ("198.51.100.1", b"\0\0"), ("198.51.100.1", b"\0\0"), (FOREIGN, b"\x20\0")]
    assert data[0][14 + 6] == 0xF0
    time.sleep(2)
    assert peer.one(set_msg)[0] == 0x2000

    # Restart and factory reset, each after its reply.
    assert peer.one(message("S", 0, 0x0100, unlock(0xFF, b"secret")), wait=0.2)[0] == 0
    ready(board, starts + 2)
    time.sleep(1)
    assert peer.one(message("S", 0, 0x0100, unlock(0xFE, b"secret")), wait=0.2)[0] == 0
    board.wait_for_starts(starts + 3, timeout=30)
    # The reset cleared what was stored; the new run, without an address,
    # may already have stored the link-local address it took.
    assert stored_value(board, "passwd") is None
    assert (stored_value(board, "ip_addr") or "169.254.").startswith("169.254."), stored(board)


def test_a_board_without_an_epson_printer_answers_nothing(tmp_path):
    b = start_board(tmp_path / "board", args=(), product=PRODUCT, params=SEEDED,
                    usb_printers=["p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL;"])
    try:
        ready(b, 1)
        b.client_run(["ethtool", "-K", "veth0", "tx", "off"], check=True)
        assert Peer(b).ask(message("Q", 0, 0x0000), message("Q", 0, 0x0001)) == []
    finally:
        b.close()
