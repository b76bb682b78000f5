"""The SLP responder against an SLPv1 peer (tests/system/udp_peer.py, with
requests built here after RFC 2165) in the client namespace; tshark decodes
the replies on its own.  Malformed and unsafe requests get no reply and
change nothing."""

import json
import re
import struct
import subprocess
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import module_boards, start_board, store_image

HERE = Path(__file__).resolve().parent
PEER = str(HERE / "udp_peer.py")
BOARD_IP = "198.51.100.2"
FOREIGN = "198.51.100.130"  # a host of another subnet, on the client's veth0
SEEDED = {"ip_addr": BOARD_IP, "ip_mask": "255.255.255.128", "ip_gate": "198.51.100.1",
          "ip_dhcp": "off", "ip_bootp": "off"}
PRODUCT = {"hw_project": "303"}
TYPE = "service:x-vyrps:"


def request(predicate, xid=0x1234, version=1, function=1, previous=b"", lang=b"en"):
    """A service request: header (dialect 0, the language, encoding 3), the
    previous-responder list, the predicate."""
    body = struct.pack(">H", len(previous)) + previous
    body += struct.pack(">H", len(predicate)) + predicate.encode()
    n = 12 + len(body)
    return struct.pack(">BBHBB2sHH", version, function, n, 0, 0, lang, 3, xid) + body


def where(items=""):
    return f"{TYPE}//{items}/"


def exchange(board, *datagrams, to=BOARD_IP, bind="0.0.0.0", wait=1.0, gap=0.0):
    """Sends the datagrams from one socket; the replies as (source, bytes)."""
    r = board.client_run(["/usr/bin/python3", PEER, "--to", f"{to}:427", "--bind", bind,
                          "--wait", str(wait), "--gap", str(gap),
                          *(d.hex() for d in datagrams)], timeout=60)
    assert r.returncode == 0, r.stderr
    return [(tuple(j["from"]), bytes.fromhex(j["data"]))
            for j in map(json.loads, r.stdout.splitlines())]


def url(reply):
    return reply[20:].decode()


def expected_url(address, tail=""):
    return (f"{TYPE}//{address};x-vyr-name=PS-HOST;x-vyr-mode=prot;x-vyr-ver={version()};"
            f"x-vyr-nettype=ETHER;x-vyr-swid=1;x-vyr-product=printsrv host board;"
            f"x-vyr-project=012f:1.0{tail}")


def version():
    """The release word of the program's source, as "major.minor.build"."""
    text = (HERE.parents[1] / "core" / "product.cpp").read_text()
    m = re.search(r"SOFTWARE_RELEASE = \(([0-9]+)u << 24\) \| \(([0-9]+)u << 16\) \| ([0-9]+)u;",
                  text)
    return ".".join(m.groups())


def board_ipv4(board):
    return board.board_run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout


def start(make, params):
    return start_board(make, args=(), udp=(427,), product=PRODUCT, params={**SEEDED, **params})


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        yield make


@pytest.fixture(scope="module")
def board(boards):
    b = start(boards, {})
    b.client_run(["ip", "addr", "add", f"{FOREIGN}/32", "dev", "veth0"], check=True)
    return b


def test_a_plain_request_gets_one_reply_by_multicast_and_unicast(board, tmp_path):
    req = request(where(), xid=0xBEEF, lang=b"de")
    for to in ("224.0.1.22", BOARD_IP):
        replies = exchange(board, req, to=to)
        assert len(replies) == 1, replies
        (source, port), r = replies[0]
        assert (source, port) == (BOARD_IP, 427)
        u = expected_url(BOARD_IP)
        assert url(r) == u
        assert r[:20] == struct.pack(">BBHB7sHHHH", 1, 2, len(u) + 20, 0, req[5:12], 0, 1,
                                     10800, len(u))
    # tshark's own SLPv1 dissector reads the reply alike, without a warning.
    from scapy.layers.inet import IP, UDP  # not scapy.all: every layer costs processor time
    from scapy.layers.l2 import Ether
    from scapy.utils import wrpcap
    pcap = tmp_path / "reply.pcap"
    wrpcap(str(pcap), [Ether() / IP(src=BOARD_IP, dst="198.51.100.1") /
                       UDP(sport=427, dport=40000) / r])
    out = subprocess.run(["tshark", "-r", str(pcap), "-Y", "srvloc", "-T", "fields",
                          "-e", "srvloc.version", "-e", "srvloc.function",
                          "-e", "srvloc.url.lifetime", "-e", "srvloc.url.url",
                          "-e", "_ws.expert"], capture_output=True, text=True, timeout=60)
    assert out.stdout.rstrip("\n").split("\t") == ["1", "2", "10800",
                                              expected_url(BOARD_IP), ""], out


def test_malformed_and_foreign_requests_get_no_reply(board):
    good = request(where(), xid=7)
    long_predicate = where() + " " * (1025 - len(where()))
    cut = request(where())
    bad = [
        request("service:printer://"),
        request(where(), version=2),
        request(where(), function=3),
        good[:12],
        request(long_predicate),
        good[:12] + b"\xff\xff" + good[14:],          # previous responders 65535
        cut[:-3],                                     # the predicate runs past the end
        request(where("X-VYR-NAME==PS-OTHER")),
    ]
    replies = exchange(board, *bad, good)
    assert [struct.unpack(">H", r[10:12])[0] for _, r in replies] == [7]


def test_a_name_is_matched_and_an_address_alone_changes_nothing(board):
    before = board_ipv4(board)
    replies = exchange(board, request(where("X-VYR-NAME==ps-host"), xid=1),
                       request(where("X-VYR-IP==198.51.100.3"), xid=2))
    assert [(struct.unpack(">H", r[10:12])[0], url(r)) for _, r in replies] == [
        (1, expected_url(BOARD_IP)), (2, expected_url(BOARD_IP))]
    assert board_ipv4(board) == before


@pytest.mark.parametrize("items", [
    "X-VYR-IP==0.0.0.0",
    "X-VYR-IP==224.1.2.3",
    "X-VYR-IP==198.51.100.127",
    "X-VYR-IP==198.51.100.3,X-VYR-IPMASK==255.0.255.0",
    "X-VYR-IP==198.51.100.3,X-VYR-IPGATE==10.0.0.1",
])
def test_values_that_would_cut_the_device_off_change_nothing(board, items):
    before = board_ipv4(board)
    replies = exchange(board, request(where("X-VYR-NAME==PS-HOST," + items)))
    assert [url(r) for _, r in replies] == [expected_url(BOARD_IP)]
    assert board_ipv4(board) == before


def test_another_subnet_is_answered_once_a_second(board):
    replies = exchange(board, *[request(where(), xid=i) for i in range(10)], bind=FOREIGN,
                       gap=0.05)
    assert len(replies) == 1, replies


def test_a_password_keeps_the_address_and_limits_the_url(boards):
    b = start(boards, {"passwd": "secret", "access_control": "on"})
    before = board_ipv4(b)
    replies = exchange(b, request(where("X-VYR-NAME==PS-HOST,X-VYR-IP==198.51.100.3")))
    assert [url(r) for _, r in replies] == [expected_url(BOARD_IP, ";x-limited-access")]
    assert board_ipv4(b) == before


def test_the_name_sets_address_mask_and_gateway(board):
    # Last in the module: the shared board moves to .3.
    board.wait_for_output(r"Bonjour: announced", timeout=60)
    mark = board.mark()
    replies = exchange(board, request(where(
        "X-VYR-NAME==PS-HOST,X-VYR-IP==198.51.100.3,X-VYR-IPMASK==255.255.255.192,"
        "X-VYR-IPGATE==198.51.100.1")))
    assert [url(r) for _, r in replies] == [expected_url("198.51.100.3")]
    wait_until(lambda: "198.51.100.3/26" in board_ipv4(board), "the new address")
    # The gateway is set after the mask; the kind is stored after both.
    wait_until(lambda: b"ip_set_by\x009\x00" in board.board_file("/etc/params.dat").read_bytes(),
               "ip_set_by 9 stored")
    assert "default via 198.51.100.1" in board.board_run(["ip", "-4", "route"]).stdout
    r = board.client_run(["snmpget", "-v1", "-c", "wombat", "-t", "2", "-r", "2",
                          "198.51.100.3", "1.3.6.1.2.1.1.5.0"], timeout=30)
    assert r.returncode == 0 and "Timeout" not in r.stderr, r.stdout + r.stderr
    # As after a lease, Bonjour says goodbye and announces the new address.
    board.wait_for_output(r"^Bonjour: new address\n(?:.*\n)*?Bonjour: announced", timeout=30,
                          since=mark)


def test_a_lease_change_moves_the_responder_to_the_new_address(tmp_path):
    """The DHCP client's new lease reopens the responder's socket: it answers
    from the new address."""
    from test_dhcp import DHCP_ONLY, LEASED, Dnsmasq, unpadded

    made = {}
    b = start_board(tmp_path / "board", store_image(DHCP_ONLY), args=(), ready=LEASED,
                    before=lambda b: made.update(server=Dnsmasq(b, tmp_path / "dhcp1")),
                    product=PRODUCT)
    server = made["server"]
    try:
        first = unpadded(re.search(LEASED, b.output(), re.M).group(1))
        # The responder may still be reopening its socket for the lease.
        wait_until(lambda: [url(r) for _, r in exchange(b, request(where()), to="224.0.1.22",
                                                        wait=0.5)]
                   == [expected_url(first)], "the reply from the leased address")
        # Another server that gives the board another address; the link
        # change makes the client ask again.
        server.stop()
        mac = runner.DEFAULT_PRODUCT["ethaddr0"]
        server = Dnsmasq(b, tmp_path / "dhcp2", extra=f"dhcp-host={mac},198.51.100.70\n")
        mark = b.mark()
        b.client_run(["ip", "link", "set", "veth0", "down"], check=True)
        time.sleep(0.5)
        b.client_run(["ip", "link", "set", "veth0", "up"], check=True)
        b.wait_for_output(r"ip_setaddr\(198\.051\.100\.070\) by:assigned via DHCP", timeout=60,
                          since=mark)
        wait_until(lambda: [url(r) for _, r in exchange(b, request(where()), to="224.0.1.22",
                                                        wait=0.5)]
                   == [expected_url("198.51.100.70")], "the reply from the new address")
    finally:
        if server:
            server.stop()
        print(b.logs(40))
        b.close()
