"""The network on a host board: eth0 brought up in the board namespace, the
address, mask, broadcast and gateway applied from the store (seen with
ip -n), link changes followed, a start without link, and the raw frame
intake fed hostile frames by scapy in the client namespace.

The raw frame layer's counters and the datagrams that reach its ENPC intake
are read through the host-board test service "netcounters" (see
app/host/test_services.cpp), which also shows that the main loop still
serves connections.
"""

import re
import subprocess
import textwrap

import pytest

import runner
from conftest import wait_until
from board_client import start_board, store_image, stored

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
COUNTERS_PORT = 7100
READY = r"net_init_task: network ready on eth0"
WATCHING = r"NetPlugger: watching the links"
COUNTERS_OPEN = rf"host test service test_netcounters on port {COUNTERS_PORT}"


def wait_stored(board, key, value, timeout=10):
    """Waits until the newest stored value of key is value (the storing
    tasks run after the change)."""
    wait_until(lambda: stored(board).get(key) == value,
               lambda: f"{key} stored as {stored(board).get(key)!r}", timeout)


def start(make_board, pairs=(), args=(), before=None, env=None, **options):
    """A board whose store holds pairs and whose test service reports the
    counters; before(board) runs after the board root and namespaces exist."""
    return start_board(make_board, store_image(pairs), args=args, before=before, ready=None,
                       files={"/etc/host_test_services": f"netcounters {COUNTERS_PORT} 8\n"},
                       env=env, **options)


def ip(board, *args):
    return board.board_run(["ip", *args], check=True).stdout


def counters(board):
    """The raw frame layer's counters, read over TCP from the client side."""
    r = board.client_run(["nc", "-N", "-w", "10", BOARD_IP, str(COUNTERS_PORT)], input="",
                         timeout=30)
    assert r.returncode == 0, r.stderr
    out = {}
    for line in r.stdout.splitlines():
        name, *values = line.split()
        out[name] = [int(v) for v in values] if len(values) > 1 else int(values[0])
    assert "rx_frames" in out, r.stdout
    return out


def scapy(board, body, timeout=120):
    """Runs a scapy script in the client namespace.  It sends on veth0 with
    complete checksums computed by scapy (no offload is involved in frames
    sent from a packet socket)."""
    script = textwrap.dedent("""
        from scapy.arch import get_if_hwaddr
        from scapy.config import conf
        from scapy.layers.inet import IP, UDP
        from scapy.layers.l2 import Ether
        from scapy.packet import Raw
        from scapy.sendrecv import sendp
        conf.verb = 0
        BOARD_MAC = "%s"
        BOARD_IP = "%s"
        CLIENT_IP = "%s"
        MY_MAC = get_if_hwaddr("veth0")
        def eth(dst=BOARD_MAC):
            return Ether(src=MY_MAC, dst=dst)
    """) % (runner.DEFAULT_PRODUCT["ethaddr0"], BOARD_IP, CLIENT_IP) + textwrap.dedent(body)
    r = board.client_run(["/usr/bin/python3", "-c", script], timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout


# --- Addresses from the store ----------------------------------------------------

def test_address_mask_broadcast_and_gateway_from_the_store(make_board):
    b = start(make_board, [("ip_addr", BOARD_IP), ("ip_mask", "255.255.255.128"),
                           ("ip_gate", CLIENT_IP)])
    b.wait_for_output(READY, timeout=60)
    assert f"inet {BOARD_IP}/25 brd 198.51.100.127 scope global eth0" in ip(
        b, "-4", "addr", "show", "eth0")
    assert f"default via {CLIENT_IP} dev eth0" in ip(b, "-4", "route")
    link = ip(b, "link", "show", "eth0")
    assert re.search(r"<BROADCAST,MULTICAST,UP,LOWER_UP>", link), link
    # Services open once the network start is done and the address is set.
    b.wait_for_output(COUNTERS_OPEN, timeout=30)
    assert counters(b)["rx_free"] == 48
    wait_stored(b, "ip_addr", BOARD_IP)


def test_eth0_settles_for_the_full_wait_before_any_service_answers(make_board):
    # The board's own settle wait (400 ticks), not the tests' short one.  The
    # agent (no BOOTP or DHCP wait before it) is asked from the start on: its
    # first answer carries the board's up time, which is past the wait.
    b = start(make_board, [("ip_addr", BOARD_IP), ("ip_mask", "255.255.255.0"),
                           ("ip_bootp", "off"), ("ip_dhcp", "off")], net_settle_ticks=None)

    def up_time():
        r = b.client_run(["snmpget", "-v1", "-c", "wombat", "-Oqvt", "-t", "0.3", "-r", "0",
                          BOARD_IP, "1.3.6.1.2.1.1.3.0"], timeout=30)
        return r.returncode == 0 and int(r.stdout.strip())

    first = wait_until(up_time, "the agent's first answer", timeout=60)
    assert first >= 400, first


# The parts the network start reaches that log a line, in its order (the
# root certificate's relink between the first two says nothing when there
# is nothing to relink).
START_ORDER = ["net_start: eth0 address",
               "snmp_start_port_tasks:",
               "accounting_start:", "net_init_task: network ready"]


def test_the_network_start_runs_its_parts_in_order(make_board):
    b = start(make_board, [("ip_addr", BOARD_IP), ("ip_mask", "255.255.255.0"),
                           ("ip_dhcp", "on")])
    b.wait_for_output(READY, timeout=60)
    out = b.output()
    where = [out.find(part) for part in START_ORDER]
    assert -1 not in where, dict(zip(START_ORDER, where))
    assert where == sorted(where), dict(zip(START_ORDER, where))
    # With no accounting mails set, task "Accounting" ends at once.
    b.wait_for_output("Accounting: no accounting mails are set, the task ends", timeout=30)


def test_ipv6_settings_from_the_store(make_board):
    b = start(make_board, [("ip_addr", BOARD_IP), ("ip_mask", "255.255.255.0"),
                           ("ipv6_auto", "off"), ("ipv6_addr", "2001:db8::2"),
                           ("ipv6_plen", "64"), ("ipv6_gate", "2001:db8:1::1")])
    b.wait_for_output(READY, timeout=60)
    assert "inet6 2001:db8::2/64 scope global" in ip(b, "-6", "addr", "show", "eth0")
    assert "2001:db8:1::/64 dev eth0 metric 1" in ip(b, "-6", "route")
    for control in ("autoconf", "accept_ra"):
        r = b.board_run(["cat", f"/proc/sys/net/ipv6/conf/eth0/{control}"], check=True)
        assert r.stdout == "0\n", control


def test_a_zero_mask_gives_the_class_default(make_board):
    b = start(make_board, [("ip_addr", "10.1.2.3")])
    b.wait_for_output(READY, timeout=60)
    assert "inet 10.1.2.3/8 brd 10.255.255.255 scope global eth0" in ip(
        b, "-4", "addr", "show", "eth0")
    assert "default" not in ip(b, "-4", "route")  # no gateway set
    b.wait_for_output(r"net_start: eth0 address 10\.1\.2\.3 mask 255\.0\.0\.0", timeout=10)


def test_a_link_local_address_routes_through_the_device(make_board):
    b = start(make_board, [("ip_addr", "169.254.10.20"), ("ip_mask", "255.255.0.0"),
                           ("ip_gate", CLIENT_IP), ("ip_zconf", "off")])
    b.wait_for_output(READY, timeout=60)
    assert "inet 169.254.10.20/16 brd 169.254.255.255" in ip(b, "-4", "addr", "show", "eth0")
    routes = ip(b, "-4", "route")
    assert re.search(r"^default dev eth0 scope link", routes, re.M), routes
    assert "via" not in routes
    wait_stored(b, "ip_gate", "0.0.0.0")


def test_the_address_given_at_start_is_stored_with_its_kind(make_board):
    b = start(make_board, args=["-I", BOARD_IP])
    b.wait_for_output(READY, timeout=60)
    assert f"inet {BOARD_IP}/24 brd 198.51.100.255" in ip(b, "-4", "addr", "show", "eth0")
    b.wait_for_output(r"ip_setaddr\(198\.051\.100\.002\) by:assigned via printer panel store:1")
    wait_stored(b, "ip_addr", BOARD_IP)
    wait_stored(b, "ip_set_by", "5")
    wait_stored(b, "ip_mask", "255.255.255.0")


def test_without_an_address_the_link_local_candidate_is_applied(make_board):
    # Also with ZeroConf off: the candidate of the board's MAC address.
    b = start(make_board, [("ip_zconf", "off"), ("ip_dhcp", "off"), ("ip_bootp", "off")])
    b.wait_for_output(READY, timeout=60)
    b.wait_for_output(r"net_start: eth0 address 169\.254\.188\.49 mask 255\.255\.0\.0", timeout=10)
    assert "inet 169.254.188.49/16" in ip(b, "-4", "addr", "show", "eth0")
    b.wait_for_output(COUNTERS_OPEN, timeout=30)


# --- Link ----------------------------------------------------------------------------

def test_link_changes_are_followed(make_board):
    b = start(make_board, [("ip_addr", BOARD_IP), ("ip_mask", "255.255.255.0")])
    b.wait_for_output(WATCHING, timeout=60)
    mark = b.mark()
    b.client_run(["ip", "link", "set", "veth0", "down"], check=True)
    b.wait_for_output(r"msg_handler: RTM_NEWLINK: Link NOT-RUNNING eth0 Up", since=mark)
    mark = b.mark()
    b.client_run(["ip", "link", "set", "veth0", "up"], check=True)
    b.wait_for_output(r"msg_handler: RTM_NEWLINK: Link RUNNING eth0 Up", since=mark)
    # Each change sets the LEDs again: the address is usable.
    b.wait_for_output(COUNTERS_OPEN, timeout=30)
    log = b.read_board_file("/sim/gpio.log")
    assert log.count("led lines=0x1 pattern=51 repeat=65535 mode=1 period=100") >= 3, log
    assert counters(b)["rx_frames"] > 0


def test_a_start_without_link_reaches_the_network_start(make_board):
    def no_link(board):
        board.client_run(["ip", "link", "set", "veth0", "down"], check=True)
        # The kernel drops eth0's RUNNING flag a moment after its peer went
        # down (its link watch runs later): the board must start without it.
        wait_until(lambda: "NO-CARRIER" in ip(board, "-o", "link", "show", "eth0"),
                   "eth0 without carrier")

    # The board waits 1500 ticks for the link; this one 200 (the host board's setting).
    b = start(make_board, [("ip_addr", BOARD_IP), ("ip_mask", "255.255.255.0")], before=no_link,
              env={"PRINTSRV_NET_LINK_WAIT_TICKS": "200"})
    b.wait_for_output(r"net_init_task: no link on eth0 after 200 ticks; going on", timeout=60)
    b.wait_for_output(WATCHING, timeout=10)
    assert f"inet {BOARD_IP}/24" in ip(b, "-4", "addr", "show", "eth0")
    mark = b.mark()
    b.client_run(["ip", "link", "set", "veth0", "up"], check=True)
    b.wait_for_output(r"Link RUNNING eth0 Up", since=mark)
    b.wait_for_output(COUNTERS_OPEN, timeout=30)
    assert counters(b)["rx_free"] == 48


# --- Hostile frames ----------------------------------------------------------------------

@pytest.fixture
def served(make_board):
    """A board with its address whose counter service is open; eth0 and
    veth0 take frames up to 3000 bytes, so that oversize frames reach it."""
    def big_mtu(board):
        board.client_run(["ip", "link", "set", "veth0", "mtu", "3000"], check=True)
        board.board_run(["ip", "link", "set", "eth0", "mtu", "3000"], check=True)

    b = start(make_board, [("ip_addr", BOARD_IP), ("ip_mask", "255.255.255.0")],
              before=big_mtu)
    b.wait_for_output(COUNTERS_OPEN, timeout=60)
    return b


def test_crafted_datagrams_reach_the_intake_only_when_sound(served):
    before = counters(served)
    scapy(served, """
        def udp(**ip_fields):
            return IP(src=CLIENT_IP, dst=BOARD_IP, **ip_fields)

        good = eth() / udp() / UDP(sport=40000, dport=3289) / Raw(b"sound datagram")
        raw = bytes(good)
        wrong_sum = bytearray(raw)
        wrong_sum[14 + 20 + 6] ^= 0x5a
        frames = [
            good,
            eth() / udp() / UDP(sport=40000, dport=3289, chksum=0) / Raw(b"no sum"),
            Ether(bytes(wrong_sum)),
            eth() / udp(ihl=4) / UDP(sport=40000, dport=3289) / Raw(b"x" * 8),
            eth() / udp(ihl=15) / UDP(sport=40000, dport=3289) / Raw(b"x"),
            eth() / udp(ihl=0) / UDP(sport=40000, dport=3289) / Raw(b"x"),
            eth() / udp(len=1400) / UDP(sport=40000, dport=3289) / Raw(b"x" * 8),
            eth() / udp(len=12) / UDP(sport=40000, dport=3289) / Raw(b"x" * 8),
            eth() / udp() / UDP(sport=40000, dport=3289, len=900) / Raw(b"x" * 8),
            eth() / udp() / UDP(sport=40000, dport=3289, len=4) / Raw(b"x" * 8),
            eth() / udp(flags="MF") / UDP(sport=40000, dport=3289) / Raw(b"x" * 8),
            eth() / udp(ttl=0) / UDP(sport=40000, dport=3289) / Raw(b"x" * 8),
            eth() / IP(src=CLIENT_IP, dst="198.51.100.77") / UDP(sport=40000, dport=3289) / Raw(b"x"),
            eth() / udp() / UDP(sport=40000, dport=3289) / Raw(b"y" * 2100),
            eth() / udp() / UDP(sport=40000, dport=3289) / Raw(b"z" * (1518 - 42)),
        ]
        sendp(frames, iface="veth0")
    """)
    after = counters(served)
    assert after["enpc"][0] - before["enpc"][0] == 3
    assert after["enpc"][1] - before["enpc"][1] == len("sound datagram") + len("no sum") + 1476
    assert after["rx_oversize"] - before["rx_oversize"] == 1
    assert after["rx_errors"] - before["rx_errors"] == 1
    assert after["rx_free"] == 48
    assert served.running


def test_a_burst_cannot_hold_the_main_loop(served):
    before = counters(served)
    scapy(served, """
        frame = eth("ff:ff:ff:ff:ff:ff") / IP(src=CLIENT_IP, dst="255.255.255.255") \\
            / UDP(sport=40000, dport=9) / Raw(b"b" * 200)
        sendp([frame] * 2000, iface="veth0")
    """)
    after = counters(served)  # the loop still serves connections
    assert after["rx_broadcast"] - before["rx_broadcast"] > 0
    assert after["rx_free"] == 48  # every buffer came back
    assert served.running
