"""Zebra discovery against a peer of the configuration tools' wire format
(tests/system/udp_peer.py) in the client namespace, from a fixed source
port: the reply's fields, the hold-off, and the set-address and restart
commands, which act only for this device, without a password, with an
address that keeps it reachable."""

import json
import struct
from pathlib import Path

import pytest

from board_client import listening, start_board, stored

HERE = Path(__file__).resolve().parent
PEER = str(HERE / "udp_peer.py")
BOARD_IP = "198.51.100.2"
SEEDED = {"ip_addr": BOARD_IP, "ip_mask": "255.255.255.128", "ip_gate": "198.51.100.1",
          "ip_dhcp": "off", "ip_bootp": "off"}
PRODUCT = {"hw_project": "303"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL;"
MAC = bytes.fromhex("025053000001")
TAIL = MAC[3:]
MARKER = b"\x2e\x2c\x3a"


def discover(*tails):
    return MARKER + b"\x01" + struct.pack("<H", len(tails)) + b"".join(tails)


def set_address(address, tail=TAIL):
    return MARKER + b"\x02" + tail + bytes(map(int, address.split(".")))


def restart(tail=TAIL):
    return MARKER + b"\x03" + tail


def exchange(board, *datagrams, to=BOARD_IP, port=4201, source_port=5000, wait=1.0):
    r = board.client_run(["/usr/bin/python3", PEER, "--to", f"{to}:{port}",
                          "--port", str(source_port), "--wait", str(wait),
                          *(d.hex() for d in datagrams)], timeout=60)
    assert r.returncode == 0, r.stderr
    return [(tuple(j["from"]), bytes.fromhex(j["data"]))
            for j in map(json.loads, r.stdout.splitlines())]


def descramble(field, key):
    out, before = bytearray(), 0
    for c in field:
        out.append(c ^ key ^ before)
        before = c
    return bytes(out).rstrip(b"\0")


def communities(reply, address=BOARD_IP):
    octets = list(map(int, address.split(".")))
    return descramble(reply[212:244], octets[0]), descramble(reply[244:276], octets[3])


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    made = []

    def make(params):
        port = params.get("zebra_port", "4201")
        b = start_board(tmp_path_factory.mktemp("board"), args=(), udp=(int(port),),
                        product=PRODUCT, params={**SEEDED, **params}, usb_printers=[PRINTER])
        made.append(b)
        return b

    yield make
    for b in made:
        print(b.logs(40))
        b.close()


@pytest.fixture(scope="module")
def board(boards):
    return boards({})


def test_discovery_reply_fields(board):
    replies = exchange(board, discover(b"\xaa\xbb\xcc"))
    assert len(replies) == 1, replies
    (source, port), r = replies[0]
    assert (source, port) == (BOARD_IP, 4201)
    assert len(r) == 358 + 18
    text = lambda at, width: r[at:at + width].split(b"\0", 1)[0].decode()  # noqa: E731
    assert r[:4] == b"\x3a\x2c\x2e\x03"
    assert text(4, 8) == "303"
    assert text(12, 20) == "printsrv host board"
    assert text(32, 7) == "4 30A"
    assert text(39, 10).endswith("B") and text(39, 10)[0].isdigit()
    assert text(49, 4) == "ZBR"
    assert r[54:60] == MAC
    assert text(60, 9) == "30300001"
    assert r[70] == 0  # ip_dhcp off
    assert r[72:84] == bytes([198, 51, 100, 2, 255, 255, 255, 128, 198, 51, 100, 1])
    assert text(84, 128).startswith("PS-HOST@") and len(text(84, 128)) > len("PS-HOST@")
    assert communities(r) == (b"wombat", b"wombat")
    assert text(276, 5) == "None"
    assert r[356] == 1
    assert r[357:359] == b"\x01\x01" and text(359, 16) == "Laser 9"


def test_a_listed_device_holds_off_that_address_and_port(board):
    assert exchange(board, discover(b"\x01\x02\x03", TAIL), source_port=5100) == []
    assert exchange(board, discover(), source_port=5100) == []
    assert len(exchange(board, discover(), source_port=5101)) == 1


def test_commands_act_only_for_this_device_and_reachable_addresses(board):
    before = board.starts
    ignored = [set_address(BOARD_IP), set_address("198.51.100.3", b"\x00\x00\x02"),
               set_address("0.0.0.0"), set_address("224.1.2.3"), set_address("198.51.100.127")]
    ignored += [set_address("198.51.100.3")[:n] for n in range(7, 11)]
    ignored += [restart()[:6], restart(b"\x00\x00\x02")]
    assert exchange(board, *ignored, wait=2.0) == []
    assert board.starts == before and board.running

    exchange(board, set_address("198.51.100.3"), wait=0.2)
    board.wait_for_starts(before + 1, timeout=30)
    board.wait_for_output(r"net_start: eth0 address 198\.51\.100\.3 ", timeout=30)
    assert stored(board).get("ip_set_by") == "13"
    assert stored(board).get("ip_addr") == "198.51.100.3"

    listening(board, (4201,), udp=True)
    exchange(board, restart(), to="198.51.100.3", wait=0.2)
    board.wait_for_starts(before + 2, timeout=30)


def test_a_password_and_another_port(boards):
    b = boards({"passwd": "secret", "zebra_port": "4242"})
    before = b.starts
    for to in (BOARD_IP, "224.0.1.55"):
        replies = exchange(b, discover(), to=to, port=4242)
        assert len(replies) == 1, (to, replies)
        (_, port), r = replies[0]
        assert port == 4242
        assert communities(r) == (b"", b"")
        assert b"secret" not in r
    assert exchange(b, set_address("198.51.100.3"), restart(), port=4242, wait=2.0) == []
    assert b.starts == before and b.running
