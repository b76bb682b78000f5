"""The SNMP agent on a host board, spoken to by net-snmp's clients in the
client namespace: answers exactly when the communities and access rules
allow them, silence for foreign and malformed datagrams, and the cold-start,
warm-start and authentication-failure traps at snmptrapd.

The tests ask for an object that does not exist (1.3.6.1.2.1.1.1, without
".0"), so every answer is a GetResponse with noSuchName; the MIB's own
objects are tests/system/test_mib.py's."""

import functools
import re
import signal
import socket
import time

import pytest

import runner
import conftest
from board_client import start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
SECOND_IP = "198.51.100.3"  # the second trap destination, also on the client's veth
OBJECT = "1.3.6.1.2.1.1.1"
PASSWORD = "s3cret"
TRAP_LINE = re.compile(r"^TRAP generic=(\d+) specific=(\d+) enterprise=(\S+) agent=(\S+) "
                       r"community=(\S*) from=(.*) vars=(.*)$", re.M)


# Every wait of these tests gives up after 20 s.
wait_until = functools.partial(conftest.wait_until, timeout=20)


class Agent:
    """A board with an address whose store holds the given settings (BOOTP
    and DHCP off, so that the agent starts at once), and snmptrapd in the
    client namespace listening on the trap destinations; the board is made
    as start_board makes it, by make with the options."""

    def __init__(self, make, settings, listen=(CLIENT_IP, SECOND_IP), ipv6=False, **options):
        store = dict(ip_bootp="off", ip_dhcp="off", nf_trap_ip1=CLIENT_IP, nf_trap_ip2=SECOND_IP,
                     nf_trap_com1="trapone", nf_trap_com2="traptwo")
        store.update(settings)
        self.board = start_board(make, store, before=lambda b: self.trap_peer(b, listen, ipv6),
                                 udp=(161,), **options)

    def trap_peer(self, board, listen, ipv6):
        """snmptrapd on the trap destinations, before printsrv starts."""
        self.trap_log = board.workdir / "traps.log"
        board.client_run(["ip", "addr", "add", f"{SECOND_IP}/24", "dev", board.client_ifname],
                         check=True)
        if ipv6:
            board.client_run(["ip", "-6", "addr", "add", "2001:db8::1/64", "dev",
                              board.client_ifname, "nodad"], check=True)
        conf = board.workdir / "snmptrapd.conf"
        conf.write_text("disableAuthorization yes\n")
        self.trap_log.touch()
        fmt = ("TRAP generic=%w specific=%q enterprise=%N agent=%a community=%u from=%b "
               "vars=%v\\n")
        targets = ",".join(f"udp6:[{a}]:162" if ":" in a else f"udp:{a}:162" for a in listen)
        self.trapd = board.client_popen(
            ["snmptrapd", "-f", "-n", "-On", "-C", "-c", str(conf), "-F", fmt,
             "-Lf", str(self.trap_log), targets])
        wait_until(lambda: ":162 " in board.client_run(["ss", "-lun"]).stdout, "snmptrapd")

    def traps(self):
        return [m.groups() for m in TRAP_LINE.finditer(self.trap_log.read_text())]

    def snmp(self, tool, community, *args, version="1", expect_answer=True):
        """Runs snmpget or snmpset; True when the board answered."""
        cmd = [tool, f"-v{version}", "-On", "-c", community]
        if not expect_answer:
            cmd += ["-t", "1", "-r", "0"]
        else:
            cmd += ["-t", "2", "-r", "1"]
        r = self.board.client_run(cmd + [BOARD_IP, *args], timeout=30)
        text = r.stdout + r.stderr
        if "Timeout" in text:
            return False
        assert "noSuchName" in text, text  # the object asked for does not exist
        return True

    def get(self, community, **kw):
        return self.snmp("snmpget", community, OBJECT, **kw)

    def set(self, community, **kw):
        return self.snmp("snmpset", community, OBJECT, "s", "value", **kw)


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    """One agent per parameter state, started when first asked for and shared
    by the module's tests."""
    made = {}

    def get(name, settings):
        if name not in made:
            agent = Agent(tmp_path_factory.mktemp(name), settings)
            made[name] = (agent.board, agent)
        return made[name][1]

    yield get
    for b, _ in made.values():
        print(b.logs(40))
        b.close()


STATES = {
    # name: passwd, access_control, epson_monitor, nf_trap_aut1
    "open": dict(passwd="", access_control="off", epson_monitor="off", nf_trap_aut1="off"),
    "locked": dict(passwd=PASSWORD, access_control="on", epson_monitor="off", nf_trap_aut1="on"),
    "password": dict(passwd=PASSWORD, access_control="off", epson_monitor="off",
                     nf_trap_aut1="on"),
    "epson": dict(passwd="", access_control="off", epson_monitor="on", nf_trap_aut1="on"),
    "epson_password": dict(passwd=PASSWORD, access_control="off", epson_monitor="on",
                           nf_trap_aut1="on"),
}

# (state, community, operation, answered)
ACCESS = [
    ("open", "wombat", "get", True),
    ("open", "wombat", "set", True),  # no password: every accepted community may Set
    ("open", "tarnvisk", "get", True),
    ("open", "public", "get", False),
    ("open", "", "get", False),
    ("open", "wombat3", "get", True),
    ("open", "wombat.3", "get", True),
    ("open", "wombat_3", "get", True),
    ("open", "wombat._3", "get", True),
    ("open", "wombat9", "get", False),
    ("open", "wombat33", "get", False),
    ("open", "wombat-3", "get", False),
    ("open", "gladu", "get", False),
    ("open", "wombatwombatwomba", "get", False),  # 17 characters: a parse error
    ("locked", "wombat", "get", False),
    ("locked", "wombat", "set", False),
    ("locked", "tarnvisk", "get", False),
    ("locked", PASSWORD, "get", True),
    ("locked", PASSWORD, "set", True),
    ("locked", PASSWORD + "3", "get", True),
    ("locked", PASSWORD + ".3", "set", True),
    ("locked", PASSWORD + "_3", "get", True),
    ("locked", PASSWORD + "._3", "get", True),
    ("locked", PASSWORD + "9", "get", False),
    ("locked", PASSWORD + "33", "get", False),
    ("locked", PASSWORD + "-3", "get", False),
    ("locked", "wombatwombatwomba", "get", False),
    ("password", "wombat", "get", True),  # access_control off: reads stay open
    ("password", "wombat", "set", False),  # a password closes Set to the fixed communities
    ("password", PASSWORD, "set", True),
    ("password", "gladu", "get", False),
    ("epson", "gladu", "get", True),
    ("epson", "gladu", "set", True),
    ("epson_password", "gladu", "get", False),
    ("epson_password", "gladu", "set", False),
    ("epson_password", "wombat", "get", True),
]


@pytest.mark.parametrize("state,community,op,answered", ACCESS,
                         ids=[f"{s}-{c or 'empty'}-{o}" for s, c, o, _ in ACCESS])
def test_access(boards, state, community, op, answered):
    agent = boards(state, STATES[state])
    auth_before = [t for t in agent.traps() if t[0] == "4"]
    got = getattr(agent, op)(community, expect_answer=answered)
    assert got == answered
    auth_traps = STATES[state]["nf_trap_aut1"] == "on" and not answered and len(community) <= 16
    if auth_traps:
        wait_until(lambda: len([t for t in agent.traps() if t[0] == "4"]) > len(auth_before),
                   "the authenticationFailure trap")
    else:
        time.sleep(0.3)
    auth = [t for t in agent.traps() if t[0] == "4"][len(auth_before):]
    assert len(auth) == (1 if auth_traps else 0), auth
    for t in auth:  # to destination 1 only: nf_trap_aut2 is off
        assert t[2] == ".1.3.6.1.2.1.11" and t[3] == BOARD_IP and t[4] == "trapone", t


def send_datagrams(agent, *datagrams, wait=1.0):
    """Sends each datagram to port 161 from the client namespace; the
    answers (bytes, or None for silence) in order."""
    script = (
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        f"s.settimeout({wait})\n"
        "for h in sys.argv[1:]:\n"
        f"    s.sendto(bytes.fromhex(h), ('{BOARD_IP}', 161))\n"
        "    try:\n"
        "        print(s.recv(4096).hex())\n"
        "    except socket.timeout:\n"
        "        print('none')\n")
    r = agent.board.client_run(["/usr/bin/python3", "-c", script, *(d.hex() for d in datagrams)],
                               timeout=60)
    assert r.returncode == 0, r.stderr
    return [None if line == "none" else bytes.fromhex(line) for line in r.stdout.split()]


def tlv(tag, content):
    n = len(content)
    head = bytes([n]) if n < 128 else bytes([0x81, n]) if n < 256 else bytes([0x82, n >> 8, n & 255])
    return bytes([tag]) + head + content


def get_request(community=b"wombat", request_id=b"\x01", pdu_tail=None):
    oid = bytes([0x2B, 6, 1, 2, 1, 1, 1])
    varbinds = tlv(0x30, tlv(0x30, tlv(6, oid) + b"\x05\x00"))
    pdu = tlv(0xA0, tlv(2, request_id) + b"\x02\x01\x00\x02\x01\x00" + (pdu_tail or varbinds))
    return tlv(0x30, b"\x02\x01\x00" + tlv(4, community) + pdu)


VALID = get_request()
MALFORMED = {
    "outer length short": b"\x30" + bytes([len(VALID) - 3]) + VALID[2:],
    "outer length long": b"\x30" + bytes([len(VALID) - 1]) + VALID[2:],
    "trailing byte": VALID + b"\x00",
    "cut in the varbind": VALID[:-3],
    "cut in the community": VALID[:9],
    "varbind list runs past the end": get_request(pdu_tail=b"\x30\x7f\x30\x05\x06\x03\x2b\x06\x01"),
    "community length runs past the end": b"\x30\x09\x02\x01\x00\x04\x7f" + b"wom",
    "indefinite length": b"\x30\x80" + VALID[2:],
    "five length bytes": b"\x30\x85\x00\x00\x00\x00" + bytes([len(VALID) - 2]) + VALID[2:],
    "four length bytes, huge": b"\x30\x84\xff\xff\xff\xf0" + VALID[2:],
    "request id of five significant bytes": get_request(request_id=b"\x01\x00\x00\x00\x00"),
    "not a sequence": b"\x02\x01\x00",
    "empty oid": tlv(0x30, b"\x02\x01\x00" + tlv(4, b"wombat") + tlv(
        0xA0, b"\x02\x01\x01\x02\x01\x00\x02\x01\x00" + tlv(0x30, tlv(0x30, b"\x06\x00\x05\x00")))),
}


def response_fields(data):
    """request id and error status of a GetResponse (short forms only)."""
    assert data[0] == 0x30
    i = 2 if data[1] < 0x80 else 2 + (data[1] & 0x7F)
    i += 3  # version
    i += 2 + data[i + 1]  # community
    assert data[i] == 0xA2
    i += 2 if data[i + 1] < 0x80 else 2 + (data[i + 1] & 0x7F)
    rid = int.from_bytes(data[i + 2:i + 2 + data[i + 1]], "big")
    i += 2 + data[i + 1]
    return rid, data[i + 2]


def test_foreign_and_malformed_datagrams_are_dropped(boards):
    agent = boards("open", STATES["open"])
    assert not agent.snmp("snmpget", "wombat", OBJECT, version="2c", expect_answer=False)
    names = list(MALFORMED)
    sent = []
    for name in names:
        sent += [MALFORMED[name], VALID]
    answers = send_datagrams(agent, *sent)
    for k, name in enumerate(names):
        assert answers[2 * k] is None, name
        valid = answers[2 * k + 1]
        assert valid is not None, f"no answer after {name}"
        assert response_fields(valid) == (1, 2), name  # request id 1, noSuchName
    assert agent.board.running


def test_generic_traps_reach_both_destinations(boards):
    agent = boards("traps", dict(passwd="", nf_trap_aut1="off"))
    expected = {(".1.3.6.1.2.1.11", BOARD_IP, "trapone"), (".1.3.6.1.2.1.11", BOARD_IP, "traptwo")}

    def of_kind(generic):
        return [t for t in agent.traps() if t[0] == generic]

    cold = wait_until(lambda: len(of_kind("0")) >= 2 and of_kind("0"), "the coldStart traps")
    assert {(t[2], t[3], t[4]) for t in cold} == expected
    assert len(cold) == 2 and all(t[1] == "0" for t in cold)
    froms = " ".join(t[5] for t in cold)
    assert f"->[{CLIENT_IP}]" in froms and f"->[{SECOND_IP}]" in froms, froms
    assert all(f"[{BOARD_IP}]:161" in t[5] for t in cold), froms  # from the agent's socket

    board = agent.board
    starts = board.starts
    board.signal(signal.SIGINT)  # a restart: the runner starts it again
    board.wait_for_starts(starts + 1, timeout=30)
    warm = wait_until(lambda: len(of_kind("1")) >= 2 and of_kind("1"), "the warmStart traps")
    assert {(t[2], t[3], t[4]) for t in warm} == expected
    assert len(warm) == 2 and len(of_kind("0")) == 2


def test_the_first_request_after_the_port_opens_is_answered(boards):
    # With DHCP on, the start traps wait for the address to settle (5 s);
    # the requests do not: the port opens when the agent answers.
    agent = boards("dhcp", dict(ip_dhcp="on"))
    assert agent.get("wombat", expect_answer=False)  # one try, one second
    wait_until(lambda: len([t for t in agent.traps() if t[0] == "0"]) == 2, "the coldStart traps")


def test_no_trap_without_a_destination(make_board):
    agent = Agent(make_board,
                  dict(nf_trap_ip1="", nf_trap_ip2="", nf_trap_aut1="on", nf_trap_aut2="on"))
    assert agent.get("wombat")
    assert not agent.get("public", expect_answer=False)
    time.sleep(0.5)
    assert agent.traps() == []


def test_trap_to_an_ipv6_destination(make_board):
    # The board's own settle wait: with the tests' short one the start trap
    # can go out while the new IPv6 address is still in its duplicate check,
    # and the trap was missed in a loaded run.
    agent = Agent(make_board, dict(ipv6="on", ipv6_addr="2001:db8::2", ipv6_plen="64",
                                   ipv6_auto="off", nf_trap_ip1="2001:db8::1", nf_trap_ip2=""),
                  listen=("2001:db8::1",), ipv6=True, net_settle_ticks=None)
    cold = wait_until(lambda: [t for t in agent.traps() if t[0] == "0"], "the coldStart trap",
                      timeout=30)
    assert len(cold) == 1
    assert cold[0][4] == "trapone" and cold[0][5].startswith("UDP/IPv6:"), cold
