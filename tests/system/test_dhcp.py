"""The DHCP and BOOTP client against dnsmasq in the client namespace, and
against a scapy server for replies no sound server sends.

dnsmasq runs with a configuration of its own (no DNS, leases 198.51.100.50
to .60 for 120 s), its lease file, log and pid file in the test's directory;
nothing of the package's own service is used.  The boards start without -I,
from a store that sets ip_dhcp, ip_bootp and ip_zconf."""

import json
import re
import subprocess
import textwrap
import threading
import time
from pathlib import Path

import pytest

import runner
from conftest import store_pairs, stored_value, wait_until
from board_client import start_board, store_image

CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
BOARD_MAC = runner.DEFAULT_PRODUCT["ethaddr0"]
READY = r"net_init_task: network ready on eth0"
LEASED = r"ip_setaddr\((198\.051\.100\.0[56]\d)\) by:assigned via DHCP store:0"
USABLE_LED = r"led lines=0x\w+ pattern=51 repeat=65535 mode=1 period=100"  # 0x33: usable

DNSMASQ_CONF = """\
port=0
interface=veth0
bind-interfaces
dhcp-range=198.51.100.50,198.51.100.60,255.255.255.0,120
dhcp-authoritative
no-ping
log-dhcp
user=root
dhcp-leasefile={dir}/leases
pid-file={dir}/dnsmasq.pid
log-facility={dir}/dnsmasq.log
dhcp-option=option:router,198.51.100.1
dhcp-option=option:dns-server,203.0.113.53
dhcp-option=option:domain-name,example.com
dhcp-option=option:ntp-server,203.0.113.123
dhcp-option=option:smtp-server,203.0.113.25
dhcp-option=option:time-offset,3600
"""


def unpadded(dotted):
    return ".".join(str(int(part)) for part in dotted.split("."))


class Dnsmasq:
    """dnsmasq in the client namespace, started by the test."""

    def __init__(self, board, directory, extra=""):
        self.board, self.dir = board, Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        conf = self.dir / "dnsmasq.conf"
        conf.write_text(DNSMASQ_CONF.format(dir=self.dir) + extra)
        self.log = self.dir / "dnsmasq.log"
        self.log.touch()
        self.proc = board.client_popen(["dnsmasq", "-k", "-C", str(conf)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: (self.dir / "dnsmasq.pid").exists() or self.proc.poll() is not None,
                   "dnsmasq's start", timeout=30)
        assert self.proc.poll() is None, self.proc.stderr.read()

    def text(self):
        return self.log.read_text(errors="replace")

    def wait_for(self, pattern, since=0, timeout=60):
        return wait_until(lambda: re.search(pattern, self.text()[since:], re.M),
                          f"dnsmasq: {pattern}", timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def start(make_board, store, before=None, **options):
    """A board without an address, its store a whole sector holding the
    pairs, started and not waited for; before(board) makes the server,
    returned with it."""
    made = {"server": None}
    b = start_board(make_board, store_image(store), args=(), ready=None,
                    before=before and (lambda b: made.update(server=before(b))), **options)
    return b, made["server"]


def board_address(board):
    out = board.board_run(["ip", "-4", "-o", "addr", "show", "eth0"], check=True).stdout
    m = re.search(r"inet (\S+)", out)
    return m.group(1) if m else None


# A printer on the board lets Bonjour make its names at once (without one it
# waits for them for 20 s before it announces).
PRINTER = dict(product={"hw_project": "303", "hw_major": "1"},
               usb_printers=["p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"])
DHCP_ONLY = {"ip_dhcp": "on", "ip_bootp": "off", "ip_zconf": "on", "sntp_server": ""}


# --- dnsmasq --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def leased(tmp_path_factory):
    """A board that took its lease from dnsmasq; the tests that follow use it
    in order (a link change, a restart)."""
    work = tmp_path_factory.mktemp("leased")
    made = {}
    board = start_board(work / "board", store_image(DHCP_ONLY), args=(), ready=LEASED,
                        before=lambda b: made.update(server=Dnsmasq(b, work / "dnsmasq")),
                        **PRINTER)
    server = made["server"]
    m = re.search(LEASED, board.output(), re.M)
    yield board, server, unpadded(m.group(1))
    print(f"{board.logs(80)}\n--- dnsmasq ---\n{server.text()[-3000:]}")
    server.stop()
    board.close()


def test_a_lease_sets_address_route_and_settings(leased):
    board, server, address = leased
    # The lease's log line comes first; the address, the route and the
    # settings follow it, the kind of address last.
    wait_until(lambda: stored_value(board, "ip_set_by") == "3", "ip_set_by 3 stored")
    assert f"inet {address}/24 brd 198.51.100.255 scope global eth0" in board.board_run(
        ["ip", "-4", "addr", "show", "eth0"], check=True).stdout
    routes = board.board_run(["ip", "-4", "route"], check=True).stdout
    assert re.search(rf"^default via {CLIENT_IP} dev eth0", routes, re.M), routes
    assert stored_value(board, "ip_bootp_addr") == address
    assert stored_value(board, "dns_primary") == "203.0.113.53"
    assert stored_value(board, "dns_domain") == "example.com"
    assert stored_value(board, "nf_smtp_srv") == "203.0.113.25"
    assert stored_value(board, "sntp_tzone") == "1"
    assert stored_value(board, "sntp_server") == "203.0.113.123"
    # The services answer at the new address; the LED says it is usable.
    r = board.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          f"http://{address}/"], timeout=30)
    assert r.stdout in ("200", "301", "302", "401"), (r.stdout, r.stderr)
    assert re.search(USABLE_LED, board.read_board_file("/sim/gpio.log"))
    # Bonjour follows the new address.
    board.wait_for_output(rf"Bonjour: announced PS-HOST\.local", timeout=60)
    peer = Path(__file__).resolve().parent / "mdns_peer.py"
    # The peer asks for 20 s at most; its start on a starved processor may
    # take long beside that (the Bonjour tests leave it 180 s too).
    r = board.client_run(["/usr/bin/python3", str(peer), "resolve", "PS-HOST.local."], timeout=180)
    assert r.returncode == 0 and json.loads(r.stdout) == [address], (r.stdout, r.stderr)


def test_a_link_change_while_bound_asks_again(leased):
    board, server, address = leased
    since = len(server.text())
    mark = board.mark()
    board.client_run(["ip", "link", "set", "veth0", "down"], check=True)
    board.wait_for_output(rf"Link NOT-RUNNING {runner.BOARD_IFNAME} ", timeout=30, since=mark)
    board.client_run(["ip", "link", "set", "veth0", "up"], check=True)
    server.wait_for(rf"DHCPDISCOVER\(veth0\) (\S+ )?{BOARD_MAC}", since=since)
    server.wait_for(rf"DHCPACK\(veth0\) {re.escape(address)} {BOARD_MAC}", since=since)


def test_a_restart_asks_for_the_remembered_address_without_a_discover(leased):
    board, server, address = leased
    board.stop()
    # From here on only the new process speaks (the old one renewed its
    # lease with requests of its own).
    since = len(server.text())
    mark = board.mark()
    board.start()
    board.wait_for_output(READY, timeout=60)
    server.wait_for(rf"DHCPREQUEST\(veth0\) {re.escape(address)} {BOARD_MAC}", since=since)
    server.wait_for(rf"DHCPACK\(veth0\) {re.escape(address)} {BOARD_MAC}", since=since)
    text = server.text()[since:]
    first = re.search(r"DHCP(DISCOVER|REQUEST)\(veth0\)", text)
    assert first and first.group(1) == "REQUEST", text
    if "DHCPDISCOVER" in text:
        # The client starts over on any link message (the kernel also reports
        # changes of an interface's flags, and on a loaded machine one can
        # come while the first request waits): only such a message may bring it.
        assert "msg_handler: RTM_NEWLINK" in board.output(since=mark), text
    wait_until(lambda: board_address(board) == f"{address}/24", "the same address")


def test_a_remembered_address_outside_the_range_is_naked_then_leased(make_board, tmp_path):
    store = dict(DHCP_ONLY, ip_set_by="3", ip_addr="198.51.100.99", ip_mask="255.255.255.0",
                 ip_bootp_addr="198.51.100.99")
    b, server = start(make_board, store, lambda b: Dnsmasq(b, tmp_path / "dnsmasq"))
    try:
        server.wait_for(r"DHCPNAK\(veth0\) 198\.51\.100\.99")
        b.wait_for_output(r"ip_setaddr\(169\.254\.\d+\.\d+\) by:assigned via ZeroConf store:1",
                          timeout=60)
        b.wait_for_output(LEASED, timeout=60)
        kinds = [v for k, v in store_pairs(b) if k == "ip_set_by"]
        wait_until(lambda: [v for k, v in store_pairs(b) if k == "ip_set_by"][-1:] == ["3"],
                   "ip_set_by 3 stored again")
        kinds = [v for k, v in store_pairs(b) if k == "ip_set_by"]
        assert kinds[-2:] == ["6", "3"], kinds
    finally:
        server.stop()


def test_an_address_in_use_is_declined(make_board, tmp_path):
    def with_holder(b):
        b.client_run(["ip", "addr", "add", "198.51.100.77/24", "dev", "veth0"], check=True)
        return Dnsmasq(b, tmp_path / "dnsmasq", extra=f"dhcp-host={BOARD_MAC},198.51.100.77\n")

    b, server = start(make_board, DHCP_ONLY, with_holder)
    # Other hosts' ARP traffic must not hide the answer for the address.
    noise = b.client_popen(["arping", "-q", "-I", "veth0", "-i", "0.05", "-w", "60",
                            "198.51.100.3"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server.wait_for(rf"DHCPDECLINE\(veth0\) 198\.51\.100\.77 {BOARD_MAC}", timeout=60)
        m = b.wait_for_output(LEASED, timeout=60)
        assert unpadded(m.group(1)) != "198.51.100.77"
        b.wait_for_output(r"dhcp: 198\.51\.100\.77 is in use; declined")
    finally:
        noise.terminate()
        server.stop()


def test_bootp_gives_the_address_once(make_board, tmp_path):
    store = dict(DHCP_ONLY, ip_dhcp="off", ip_bootp="on")
    b, server = start(make_board, store,
                      lambda b: Dnsmasq(b, tmp_path / "dnsmasq", extra="bootp-dynamic\n"))
    try:
        m = b.wait_for_output(r"ip_setaddr\((198\.051\.100\.0[56]\d)\) by:assigned via BOOTP "
                              r"store:0", timeout=60)
        b.wait_for_output(r"bootp: done", timeout=30)
        wait_until(lambda: stored_value(b, "ip_set_by") == "2", "ip_set_by 2 stored")
        assert board_address(b) == unpadded(m.group(1)) + "/24"
    finally:
        server.stop()


# --- A server of odd replies ------------------------------------------------------------

# Runs in the client namespace: answers each DISCOVER and REQUEST of the
# board by the case's rules until its standard input ends, and prints one
# JSON line per message it saw from the board (its type, ciaddr, the address
# it asks for, the time since start).
SERVER = textwrap.dedent("""
    import json, socket, sys, threading, time
    # The layers it needs, not scapy.all: every layer costs processor time
    # at each of the cases' starts.
    from scapy.arch import get_if_hwaddr
    from scapy.config import conf
    from scapy.layers.dhcp import BOOTP, DHCP
    from scapy.layers.inet import IP, UDP, IPOption_RR
    from scapy.layers.l2 import Ether
    from scapy.sendrecv import sendp
    conf.verb = 0
    case, offered = sys.argv[1], sys.argv[2]
    MAC = get_if_hwaddr("veth0")
    LEASE = {"lease_1": 1, "timers": 4, "t1_zero": 4, "nak_renewing": 4, "foreign_nak": 1,
             "spoofed_nak": 1}.get(case, 60)
    TIMERS = {"timers": [("renewal_time", 3), ("rebinding_time", 2)],
              "t1_zero": [("renewal_time", 0)]}.get(case, [])
    STRANGER = "198.51.100.31"
    acks = 0

    def options(kind, server="198.51.100.1"):
        global acks
        o = [("message-type", kind), ("server_id", server),
             ("subnet_mask", "255.255.255.0"), ("router", "198.51.100.1")]
        if case == "host_name":
            o.append(("hostname", b"<b>x"))
        if case == "lease_1" and kind == "ack":
            acks += 1
            o.append(("hostname", f"host-{acks}".encode()))
        if case == "odd_lengths":
            o.append((6, b"\\xc0\\x00\\x02\\x35\\x01"))  # one address and a stray byte
        return o + [("lease_time", LEASE)] + TIMERS

    def answer(p, start):
        d = dict(o for o in p[DHCP].options if isinstance(o, tuple))
        kind = {1: "discover", 3: "request"}.get(d.get("message-type"))
        print(json.dumps({"type": kind, "ciaddr": p[BOOTP].ciaddr, "xid": p[BOOTP].xid,
                          "asks": d.get("requested_addr"), "at": time.monotonic() - start}),
              flush=True)
        if kind is None:
            return
        xid, chaddr = p[BOOTP].xid, p[BOOTP].chaddr
        reply = "offer" if kind == "discover" else "ack"
        if case == "nak_renewing" and kind == "request" and p[BOOTP].ciaddr != "0.0.0.0":
            reply = "nak"
        if case == "nak" and kind == "request":
            reply = "nak"
        ip = IP(src="198.51.100.1", dst="255.255.255.255")
        if case == "ip_options":
            ip.options = [IPOption_RR(routers=["203.0.113.1"])]
        frames = [(BOOTP(op=2, xid=xid, yiaddr=offered, siaddr="198.51.100.1",
                         chaddr=chaddr, flags=0x8000), options(reply))]
        if case == "strangers":
            # Ahead of the board's own reply: another xid, and the right xid
            # for another client's MAC, each with an address of its own.
            frames[:0] = [(BOOTP(op=2, xid=xid ^ 1, yiaddr=STRANGER, chaddr=chaddr, flags=0x8000),
                           options(reply)),
                          (BOOTP(op=2, xid=xid, yiaddr=STRANGER, flags=0x8000,
                                 chaddr=bytes.fromhex("020000000099") + bytes(10)),
                           options(reply))]
        if case == "foreign_nak" and kind == "request":
            # Ahead of the server's ACK, another host's NAK with the right xid.
            frames[:0] = [(BOOTP(op=2, xid=xid, chaddr=chaddr, flags=0x8000),
                           [("message-type", "nak"), ("server_id", STRANGER)])]
        if case == "spoofed_nak" and kind == "request":
            # Ahead of the server's ACK, another host's NAK with the right xid
            # and the server's own id, from the other host's address.
            frames[:0] = [(BOOTP(op=2, xid=xid, chaddr=chaddr, flags=0x8000),
                           [("message-type", "nak"), ("server_id", "198.51.100.1")],
                           IP(src=STRANGER, dst="255.255.255.255"))]
        for bootp, opts, *other_ip in frames:
            body = bytes(bootp / DHCP(options=opts + ["end"]))
            if case == "odd_lengths":
                body = body[:-1] + b"\\x0f\\x20abc"  # a domain name cut short, no end option
            sendp(Ether(src=MAC, dst="ff:ff:ff:ff:ff:ff") / (other_ip or [ip])[0]
                  / UDP(sport=67, dport=68) / body, iface="veth0")

    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 67))
    s.settimeout(0.1)
    print("listening", flush=True)
    start = time.monotonic()
    while not done.is_set():
        try:
            data = s.recv(2048)
        except socket.timeout:
            continue
        answer(BOOTP(data), start)
""")


@pytest.fixture(scope="module")
def odd(tmp_path_factory):
    """One board for the odd replies: each case takes it back to INIT with a
    link change and serves it until its check holds."""
    work = tmp_path_factory.mktemp("odd")
    board = start_board(work / "board", store_image(DHCP_ONLY), args=(), ready=READY)
    yield board
    print(board.logs(80))
    board.close()


class OddServer:
    """The server of a case in the client namespace, started while the link
    is down (a link going down would end its capture); the link change as it
    comes up sends the board's client back to INIT."""

    def __init__(self, board, case, offered):
        board.client_run(["ip", "link", "set", "veth0", "down"], check=True)
        self.proc = board.client_popen(["/usr/bin/python3", "-c", SERVER, case, offered],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "listening"
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        board.client_run(["ip", "link", "set", "veth0", "up"], check=True)

    def _read(self):
        for line in self.proc.stdout:
            self.seen.append(json.loads(line))

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def took_address(board, mark, seen):
    """The case's own address was applied."""
    return re.search(r"ip_setaddr\(198\.051\.100\.04\d\) by:assigned via DHCP", board.output(mark))


def requests(seen):
    """Of the board's REQUESTs: the time of the first that takes an offer
    (ciaddr 0) and those of the renewals that follow it."""
    first = next((s["at"] for s in seen if s["type"] == "request" and s["ciaddr"] == "0.0.0.0"),
                 None)
    renewals = [s["at"] for s in seen if s["type"] == "request" and s["ciaddr"] != "0.0.0.0"]
    return first, renewals


def renewed_twice(board, mark, seen):
    return len(requests(seen)[1]) >= 2


# Leases shorter than 20 s are held 20 s and renewed after 10 s at the soonest.
LEASE_MIN, T1_MIN = 20, 10


def renewed_within(lease):
    """Renewals come within the lease (at least LEASE_MIN): the first one
    after the REQUEST that took it and the 2 s of the address check, each
    further one after the one before, but none sooner than T1_MIN after
    the one before.  The server's clock measures, so a loaded machine gets a
    second and a half of slack; a client that never renews, only at its
    lease's end, or many times a second, still fails."""
    held = max(lease, LEASE_MIN)

    def check(board, mark, seen):
        first, renewals = requests(seen)
        slack = 1.5
        gaps = [b - a for a, b in zip([first] + renewals, renewals)]
        return (first is not None and gaps[0] <= 2 + held + slack
                and all(T1_MIN - 0.5 <= gap <= held + slack for gap in gaps[1:])), gaps
    return check


def names_stored_once(board, mark, seen):
    """A new host name in every ACK: the first is stored, the next ones
    wait for their minute in RAM."""
    return [v for k, v in store_pairs(board) if k == "sys_name"] == ["host-1"]


def renewed_rarely_with_names_stored_once(board, mark, seen):
    ok, gaps = renewed_within(1)(board, mark, seen)
    return ok and names_stored_once(board, mark, seen), gaps


def no_link_local(board, mark, seen):
    """Another host's NAK ended nothing: the lease was taken and kept."""
    return "via ZeroConf" not in board.output(mark) and took_address(board, mark, seen)


def request_in_the_offers_exchange(board, mark, seen):
    """The REQUEST that takes the offer carries the xid of the DISCOVER that
    the offer answered."""
    discovers = [s["xid"] for s in seen if s["type"] == "discover"]
    taking = [s["xid"] for s in seen if s["type"] == "request" and s["ciaddr"] == "0.0.0.0"]
    return bool(taking) and set(taking) <= set(discovers), seen


def naks_backed_off(board, mark, seen):
    """Three DISCOVERs: the second at least 10 s after the first NAK, the
    third at least 20 s after the second NAK, with one REQUEST between."""
    discovers = [s["at"] for s in seen if s["type"] == "discover"]
    requests_seen = [s["at"] for s in seen if s["type"] == "request"]
    return (len(discovers) >= 3 and discovers[1] - discovers[0] >= 10 - 0.5
            and discovers[2] - discovers[1] >= 20 - 0.5
            and len([r for r in requests_seen if r < discovers[2]]) == 2), (discovers,
                                                                             requests_seen)


def odd_lengths_taken(board, mark, seen):
    # The settings are stored before the address is applied.
    return stored_value(board, "dns_primary") is None and stored_value(board, "dns_domain") is None


def strangers_passed_over(board, mark, seen):
    return all(s["asks"] != "198.51.100.31" for s in seen if s["type"] == "request")


def markup_name_refused(board, mark, seen):
    return (stored_value(board, "sys_name") is None
            and "dhcp: option 12 is no host name; sys_name kept" in board.output(mark))


# Each case: what to wait for (with the messages the server saw), then what
# must hold once it is there.
ODD_CASES = {
    # Option 6 one byte too long, a domain option cut short, no end option:
    # the rest is taken, the two are not.
    "odd_lengths": (took_address, odd_lengths_taken),
    # IP options in front of the UDP header.
    "ip_options": (took_address, None),
    # Another xid, another client's MAC: their offers are not asked for.
    "strangers": (took_address, strangers_passed_over),
    # A host name that is markup is not taken.
    "host_name": (took_address, markup_name_refused),
    # A one-second lease (with a new host name in every ACK), T1 after T2, T1
    # of 0: each is renewed within the lease, none many times a second.
    "lease_1": (renewed_twice, renewed_rarely_with_names_stored_once),
    "timers": (renewed_twice, renewed_within(4)),
    "t1_zero": (renewed_twice, renewed_within(4)),
    # Another host's NAK ahead of each ACK (the right xid, another server id).
    "foreign_nak": (renewed_twice, no_link_local),
    # The same with the server's own id, sent from another address.
    "spoofed_nak": (renewed_twice, no_link_local),
    # The REQUEST for an offer goes on with the exchange of its DISCOVER.
    "xid": (took_address, request_in_the_offers_exchange),
    # A server that offers and then refuses every REQUEST: the board waits
    # 10 s, then 20 s, before it asks again.
    "nak": (lambda board, mark, seen: len([s for s in seen if s["type"] == "discover"]) >= 3,
            naks_backed_off),
}


@pytest.mark.parametrize("case", list(ODD_CASES))
def test_odd_replies(odd, case):
    until, check = ODD_CASES[case]
    mark = odd.mark()
    # Each case offers an address of its own, so that taking it shows.
    server = OddServer(odd, case, f"198.51.100.{40 + list(ODD_CASES).index(case)}")
    try:
        wait_until(lambda: until(odd, mark, server.seen), f"the {case} case's event", timeout=60)
    finally:
        server.stop()
    result = check(odd, mark, server.seen) if check else True
    if isinstance(result, tuple):
        result, detail = result
    else:
        detail = None
    assert result, (detail, server.seen, odd.output(mark)[-3000:])
    assert "ERROR: AddressSanitizer" not in odd.output(mark)
    assert odd.running


@pytest.mark.parametrize("bogus", ["127.0.0.1", "255.255.255.255", "0.0.0.5", "224.0.0.1"])
def test_an_address_the_board_cannot_use_is_not_asked_for(odd, bogus):
    mark = odd.mark()
    server = OddServer(odd, "plain", bogus)
    try:
        odd.wait_for_output(rf"dhcp: {re.escape(bogus)}/255\.255\.255\.0 refused", since=mark,
                            timeout=60)
        wait_until(lambda: any(s["type"] == "discover" for s in server.seen), "a DISCOVER")
    finally:
        server.stop()
    assert not any(s["type"] == "request" for s in server.seen), server.seen
    padded = ".".join(f"{int(part):03d}" for part in bogus.split("."))
    assert f"ip_setaddr({padded})" not in odd.output(mark)
    assert odd.running


def test_a_nak_while_renewing_falls_back_to_a_link_local_address(odd):
    mark = odd.mark()
    server = OddServer(odd, "nak_renewing", "198.51.100.49")
    try:
        odd.wait_for_output(r"ip_setaddr\(169\.254\.\d+\.\d+\) by:assigned via ZeroConf",
                            since=mark, timeout=60)
    finally:
        server.stop()
    assert any(s["type"] == "request" and s["ciaddr"] == "198.51.100.49" for s in server.seen), \
        server.seen
