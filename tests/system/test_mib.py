"""The MIB through net-snmp's clients in the client namespace: whole-tree
walks that increase strictly and end, the engine's edge cases, Sets that
reach the parameter store with honest answers, and secrets that are never
shown; MIB-II against the board's own view from ip and ss.  Two boards are
shared by the module: one printer port with hp_jetadmin off (network type 1,
whose PHY speed ifSpeed shows), two ports (two simulated USB printers) with
it on."""

import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import listening, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
MIBS = Path(__file__).resolve().parent / "mibs"
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
PRIVATE = "1.3.6.1.4.1.4871.2"
SYS_CONTACT = "1.3.6.1.2.1.1.4.0"
SYS_NAME = "1.3.6.1.2.1.1.5.0"
SYS_DESCR = "1.3.6.1.2.1.1.1.0"
SYS_LOCATION = "1.3.6.1.2.1.1.6.0"
JOB_TIMEOUT = PRIVATE + ".1.27.0"  # job_rcvtmout, 0 to 65535
IP_ADDR = PRIVATE + ".4.1.0"
HP_WRITE_ONLY = "1.3.6.1.4.1.11.2.13.1.0"

# A board with a USB connector map (project 303): printers on bus 3, root ports 1 and 2.
TWO_PORTS = {"hw_project": "303", "printer_ports": "2", "device_types": "UU"}
PRINTERS = ["p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL;",
            "p2 bus=3 port=2 id=MFG:Acme;MDL:Laser 10;CMD:PJL;"]

# Printer traps of both ports' paper-empty bit to the client.
TRAPS = dict(nf_trap_pr1="on", nf_trap_ip1=CLIENT_IP, nf_trap_com1="trapone",
             nf1_trap_mask1="2", nf2_trap_mask1="2")

# One known object of every subtree that a board enables at start.
KNOWN = ["1.3.6.1.2.1.1.7.0", "1.3.6.1.2.1.10.7.2.1.1.1", "1.3.6.1.2.1.11.1.0",
         "1.3.6.1.2.1.25.3.2.1.1.1", "1.3.6.1.2.1.43.5.1.1.1.1", "1.3.6.1.4.1.11.2.4.1.1.1.1.1.1",
         "1.3.6.1.4.1.683.1.7.0", "1.3.6.1.4.1.683.2.1.0", "1.3.6.1.4.1.683.4.1.0",
         "1.3.6.1.4.1.683.6.1.0", "1.3.6.1.4.1.2699.1.2.1.1.1.0",
         "1.3.6.1.4.1.2699.1.2.1.2.1.1.4.1", "1.3.6.1.4.1.2699.1.2.1.3.1.1.3.1.1",
         "1.3.6.1.4.1.3952.43.5.1.0", PRIVATE + ".1.2.0", "1.3.6.1.2.1.2.1.0",
         "1.3.6.1.2.1.2.2.1.22.1", "1.3.6.1.2.1.4.20.1.1." + BOARD_IP, "1.3.6.1.2.1.5.26.0",
         "1.3.6.1.2.1.6.13.1.1.0.0.0.0.9100.0.0.0.0.0", "1.3.6.1.2.1.7.5.1.2.0.0.0.0.161"]
KNOWN_HP = ["1.3.6.1.4.1.11.2.3.9.1.1.1.0", "1.3.6.1.4.1.11.2.4.3.1.1.0"]


def start(workdir, settings, **options):
    """A board whose agent answers, its store holding the settings."""
    return start_board(workdir, {"ip_bootp": "off", "ip_dhcp": "off", **settings}, udp=(161,),
                       **options)


class Device:
    def __init__(self, board):
        self.board = board

    def start(self):
        """printsrv started again on the board."""
        self.board.start()
        self.board.wait_for_output(runner.BANNER, timeout=30)
        listening(self.board, (161,), udp=True)

    def run(self, tool, *args, timeout=60):
        fixed = ["-Cf"] if tool == "snmpget" else []  # no resend without the failing object
        return self.board.client_run([tool, "-v1", "-c", "wombat", "-On", "-t", "2", "-r", "1",
                                      *fixed, BOARD_IP, *args], timeout=timeout)

    def text(self, tool, *args):
        r = self.run(tool, *args)
        return r.stdout + r.stderr

    def walk(self, root=".1"):
        r = self.run("snmpwalk", root, timeout=300)
        assert r.returncode == 0 and r.stderr == "", r.stderr
        oids = re.findall(r"^\.([\d.]+) = ", r.stdout, re.M)
        return oids, r.stdout

    def request(self, pdu_type, varbinds):
        """One raw v1 request (varbinds as (oid text, value bytes)); the
        answer's error status, error index and varbinds as raw bytes."""
        body = b"".join(tlv(0x30, tlv(6, oid_bytes(o)) + v) for o, v in varbinds)
        pdu = tlv(pdu_type, b"\x02\x01\x07\x02\x01\x00\x02\x01\x00" + tlv(0x30, body))
        message = tlv(0x30, b"\x02\x01\x00" + tlv(4, b"wombat") + pdu)
        script = ("import socket, sys\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.settimeout(3)\n"
                  f"s.sendto(bytes.fromhex(sys.argv[1]), ('{BOARD_IP}', 161))\n"
                  "print(s.recv(4096).hex())\n")
        r = self.board.client_run(["/usr/bin/python3", "-c", script, message.hex()])
        assert r.returncode == 0, r.stderr
        return parse_response(bytes.fromhex(r.stdout.strip()))


def tlv(tag, content):
    n = len(content)
    head = bytes([n]) if n < 128 else bytes([0x81, n]) if n < 256 else bytes([0x82, n >> 8, n & 255])
    return bytes([tag]) + head + content


def oid_bytes(text):
    parts = [int(p) for p in text.strip(".").split(".")]
    out = bytearray([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        while p > 0x7F:
            p >>= 7
            chunk.insert(0, 0x80 | (p & 0x7F))
        out += bytes(chunk)
    return bytes(out)


def read_tlv(data, i):
    tag, n = data[i], data[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[i:i + k], "big")
        i += k
    return tag, data[i:i + n], i + n


def parse_response(data):
    _, message, _ = read_tlv(data, 0)
    i = read_tlv(message, 0)[2]  # version
    i = read_tlv(message, i)[2]  # community
    _, pdu, _ = read_tlv(message, i)
    fields = []
    j = 0
    for _ in range(3):
        _, v, j = read_tlv(pdu, j)
        fields.append(int.from_bytes(v, "big", signed=True))
    _, vbl, _ = read_tlv(pdu, j)
    varbinds, k = [], 0
    while k < len(vbl):
        _, vb, k = read_tlv(vbl, k)
        _, oid, m = read_tlv(vb, 0)
        varbinds.append((oid, vb[m:]))
    return fields[1], fields[2], varbinds


@pytest.fixture(scope="module")
def devices(tmp_path_factory):
    made = {}

    def get(name):
        if name not in made:
            if name == "one":
                b = start(tmp_path_factory.mktemp(name), dict(sys_contact="first contact"),
                          product={"network_type": "1"})
            else:
                b = start(tmp_path_factory.mktemp(name), dict(hp_jetadmin="on", **TRAPS),
                          product=TWO_PORTS, usb_printers=PRINTERS)
            made[name] = (b, Device(b))
        return made[name][1]

    yield get
    for b, _ in made.values():
        print(b.logs(40))
        b.close()


def as_key(oid):
    return [int(p) for p in oid.split(".")]


@pytest.mark.parametrize("name", ["one", "two"])
def test_whole_tree_walk_increases_strictly_and_ends(devices, name):
    dev = devices(name)
    oids, _ = dev.walk()
    keys = [as_key(o) for o in oids]
    assert all(a < b for a, b in zip(keys, keys[1:]))
    assert len(oids) > 400
    present = set(oids)
    for known in KNOWN + (KNOWN_HP if name == "two" else []):
        assert known in present, known
    assert (PRIVATE + ".2.2.1.1.2" in present) == (name == "two")
    assert PRIVATE + ".2.2.1.1.3" not in present
    if name == "one":
        assert not any(o.startswith("1.3.6.1.4.1.11.2.3.9") for o in oids)


# (board, tool, arguments, expected pattern in the output)
CASES = [
    ("one", "snmpgetnext", ["1.3"], r"^\.1\.3\.6\.1\.2\.1\.1\.1\.0 = STRING: \"Vyr "),
    ("one", "snmpget", ["1.3.6.1.2.1.1.1"], r"noSuchName"),
    ("one", "snmpgetnext", ["1.3.6.1.2.1.7.99"], r"^\.1\.3\.6\.1\.2\.1\.10\.7\.2\.1\.1\.1 = "
                                                  r"INTEGER: 1"),
    ("one", "snmpget", ["1.3.6.1.2.1.4.20.1.2.198.51.100.2"], r"= INTEGER: [12]$"),
    ("one", "snmpget", ["1.3.6.1.2.1.4.20.1.2.198.51.100"], r"noSuchName"),
    ("one", "snmpget", [PRIVATE + ".2.2.1.1.2"], r"noSuchName"),  # a hidden row
    ("one", "snmpset", [PRIVATE + ".2.2.1.1.2", "i", "2"], r"noSuchName"),
    ("one", "snmpgetnext", ["1.3.6.1.4.1.11"], r"^\.1\.3\.6\.1\.4\.1\.11\.2\.4\.1\."),
    ("one", "snmpset", [SYS_CONTACT, "o", "1.3.6"], r"badValue"),
    ("one", "snmpgetnext", ["1.4.1"], r"noSuchName(.|\n)*Failed object: \.1\.4\.1$"),
    # Objects of one byte (two arcs) are answered like any other.
    ("one", "snmpget", ["1.3"], r"noSuchName(.|\n)*Failed object: \.1\.3$"),
    ("one", "snmpgetnext", ["1.4"], r"noSuchName(.|\n)*Failed object: \.1\.4$"),
    ("one", "snmpgetnext", ["2.5"], r"noSuchName(.|\n)*Failed object: \.2\.5$"),
    ("one", "snmpwalk", [".1.4"], r"\AEnd of MIB$"),
    ("one", "snmpset", [SYS_CONTACT, "s", "x" * 65], r"badValue"),
    ("one", "snmpset", [SYS_CONTACT, "s", "first contact"], r"= STRING: \"first contact\""),
    # An IPsec pre-shared key that is not set (the masked form of one that is
    # is a unit test: the host board keeps the IPsec keys hidden).
    ("one", "snmpget", [PRIVATE + ".42.11.1.5.1"], r"= \"\"$"),
    # The trap community is a secret of the password's kind, in all three places.
    ("two", "snmpget", [PRIVATE + ".7.5.0"], r"= STRING: \"\*\*\*\*\*\"$"),
    ("two", "snmpget", [PRIVATE + ".7.9.1.7.1"], r"= STRING: \"\*\*\*\*\*\"$"),
    ("two", "snmpget", [PRIVATE + ".25.2.1.14.1"], r"= STRING: \"\*\*\*\*\*\"$"),
    ("two", "snmpset", [HP_WRITE_ONLY, "i", "5"], r"= INTEGER: 5"),
    ("two", "snmpget", [HP_WRITE_ONLY], r"noSuchName"),
    ("two", "snmpget", [PRIVATE + ".2.2.1.1.2"], r"= INTEGER: 2$"),
    ("two", "snmpget", ["1.3.6.1.2.1.25.3.2.1.1.2"], r"= INTEGER: 2$"),
    ("two", "snmpget", ["1.3.6.1.2.1.25.3.2.1.1.3"], r"noSuchName"),
]


@pytest.mark.parametrize("board,tool,args,pattern", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2][0]}" for c in CASES])
def test_engine_cases(devices, board, tool, args, pattern):
    out = devices(board).text(tool, *args)
    assert re.search(pattern, out, re.M), out


def test_a_refused_set_keeps_the_stored_pair(devices):
    dev = devices("one")
    assert "badValue" in dev.text("snmpset", SYS_CONTACT, "s", "y" * 65)
    store = dev.board.board_file("/etc/params.dat").read_bytes()
    assert b"y" * 65 not in store and b"first contact" in store
    # An IpAddress of three bytes into ip_addr: badValue, nothing stored.
    status, index, varbinds = dev.request(0xA3, [(IP_ADDR, tlv(0x40, b"\x0a\x00\x00"))])
    assert (status, index) == (3, 1)
    assert varbinds[0][1] == tlv(0x40, b"\x0a\x00\x00")  # as sent
    assert "198.51.100.2" in dev.text("snmpget", IP_ADDR)


# Refused Sets: (name, snmpset's objects, the error, the position of the
# object it names).  Each stores nothing, the objects before it included.
REFUSED_SETS = [
    ("the second out of range", [SYS_CONTACT, "s", "SnmpX", JOB_TIMEOUT, "i", "70000"],
     "badValue", 2),
    ("the second read-only", [SYS_LOCATION, "s", "SnmpX", SYS_DESCR, "s", "x"],
     "notWritable|readOnly", 2),
    ("a NUL inside", [SYS_CONTACT, "x", "610062"], "badValue", 1),
    ("a NUL first", [SYS_CONTACT, "x", "0061"], "badValue", 1),
    ("a NUL after a good one", [SYS_LOCATION, "s", "SnmpX", SYS_CONTACT, "x", "610062"],
     "badValue", 2),
    ("a control character", [SYS_CONTACT, "x", "610762"], "badValue", 1),
    # An on/off object takes 1 or 0: 7 is no value of it, not off.
    ("an on/off object out of range", [PRIVATE + ".1.19.0", "i", "7"], "badValue", 1),
    ("an on/off object at 2 after a good one",
     [SYS_LOCATION, "s", "SnmpX", PRIVATE + ".4.21.0", "i", "2"], "badValue", 2),
]


@pytest.mark.parametrize("name, objects, error, position", REFUSED_SETS,
                         ids=[c[0] for c in REFUSED_SETS])
def test_a_refused_set_stores_none_of_its_objects(devices, name, objects, error, position):
    dev = devices("one")
    before = dev.board.board_file("/etc/params.dat").read_bytes()
    out = dev.text("snmpset", *objects)
    failed = objects[3 * (position - 1)]
    assert re.search(error, out), out
    assert re.search(rf"Failed object: \.{re.escape(failed)}$", out, re.M), out
    assert dev.board.board_file("/etc/params.dat").read_bytes() == before
    assert "SnmpX" not in dev.text("snmpget", SYS_CONTACT, SYS_LOCATION)


def test_a_set_of_good_objects_stores_all_of_them(devices):
    dev = devices("one")
    status, index, _ = dev.request(0xA3, [(SYS_CONTACT, tlv(4, b"Desk 9")),
                                          (SYS_LOCATION, tlv(2, b"\x2a"))])
    assert (status, index) == (0, 0)
    store = dev.board.board_file("/etc/params.dat").read_bytes()
    # An INTEGER into a text row is stored as its decimal text.
    assert b"sys_contact\0Desk 9\0" in store and b"sys_location\0" + b"42\0" in store
    out = dev.text("snmpset", SYS_CONTACT, "s", "Desk 10", SYS_LOCATION, "s", "Hall")
    assert re.search(r'^\.1\.3\.6\.1\.2\.1\.1\.4\.0 = STRING: "Desk 10"$', out, re.M), out
    assert re.search(r'^\.1\.3\.6\.1\.2\.1\.1\.6\.0 = STRING: "Hall"$', out, re.M), out
    store = dev.board.board_file("/etc/params.dat").read_bytes()
    assert b"sys_contact\0Desk 10\0" in store and b"sys_location\0Hall\0" in store
    # Values as stored that make the answer too long for a datagram (sixty
    # INTEGERs stored as their text): the Set is stored whole and answered
    # with its list as sent, never tooBig after a part of it was stored.
    lowest = tlv(2, b"\x80\x00\x00\x00")
    asked = [(SYS_LOCATION, lowest)] * 60 + [(SYS_CONTACT, tlv(4, b"SnmpX"))]
    status, index, varbinds = dev.request(0xA3, asked)
    assert (status, index) == (0, 0)
    assert len(varbinds) == len(asked) and varbinds[0][1] == lowest, varbinds[:2]
    store = dev.board.board_file("/etc/params.dat").read_bytes()
    assert b"sys_contact\0SnmpX\0" in store and b"sys_location\0-2147483648\0" in store


def test_sys_name_survives_a_restart(devices):
    dev = devices("two")
    assert 'STRING: "renamed"' in dev.text("snmpset", SYS_NAME, "s", "renamed")
    board = dev.board
    starts = board.starts
    board.stop()
    dev.start()
    assert board.starts == starts + 1
    assert re.search(r'= STRING: "renamed"$', dev.text("snmpget", SYS_NAME), re.M)


def test_get_with_a_missing_object_and_too_big(devices):
    dev = devices("one")
    asked = [(SYS_DESCR, b"\x05\x00"), ("1.3.6.1.2.1.1.99.0", b"\x05\x00"),
             (SYS_NAME, b"\x05\x00")]
    status, index, varbinds = dev.request(0xA0, asked)
    assert (status, index) == (2, 2)
    # The answer carries the request's list as it came, each in its place.
    assert varbinds == [(oid_bytes(o), v) for o, v in asked]
    assert dev.text("snmpget", *[SYS_DESCR] * 25).count("tooBig") >= 1
    status, index, varbinds = dev.request(0xA0, [(SYS_DESCR, b"\x05\x00")] * 25)
    assert (status, index) == (1, 0)  # tooBig names no varbind
    assert varbinds == [(oid_bytes(SYS_DESCR), b"\x05\x00")] * 25


@pytest.mark.parametrize("tool,asked,failing,answered", [
    ("snmpget", [SYS_DESCR, "1.3.6.1.2.1.1.99.0", SYS_NAME], "1.3.6.1.2.1.1.99.0",
     [SYS_DESCR, SYS_NAME]),
    ("snmpgetnext", ["1.3.6.1.2.1.1.1", "2.5", "1.3.6.1.2.1.1.4"], "2.5", [SYS_DESCR, SYS_CONTACT]),
])
def test_clients_ask_again_for_the_objects_around_a_failing_one(devices, tool, asked, failing,
                                                                 answered):
    """net-snmp's clients name the failing object by its number in the answer
    and then ask again for the request's other objects, taken from the
    answer's list."""
    dev = devices("one")
    r = dev.board.client_run([tool, "-v1", "-c", "wombat", "-On", "-t", "2", "-r", "1", BOARD_IP,
                              *asked], timeout=60)
    out = r.stdout + r.stderr
    assert re.search(rf"Failed object: \.{re.escape(failing)}$", out, re.M), out
    for oid in answered:
        assert re.search(rf"^\.{re.escape(oid)} = STRING: ", out, re.M), out


def test_snmp_group_counters(devices):
    dev = devices("one")
    counters = {"in_pkts": "1.3.6.1.2.1.11.1.0", "bad_community": "1.3.6.1.2.1.11.4.0",
                "parse_errs": "1.3.6.1.2.1.11.6.0", "get_requests": "1.3.6.1.2.1.11.15.0"}

    def read():
        out = dev.text("snmpget", *counters.values())
        return {k: int(re.search(rf"^\.{re.escape(o)} = Counter32: (\d+)$", out, re.M).group(1))
                for k, o in counters.items()}

    before = read()
    dev.text("snmpget", SYS_DESCR)
    dev.board.client_run(["snmpget", "-v1", "-c", "public", "-t", "1", "-r", "0", BOARD_IP,
                          SYS_DESCR])
    dev.board.client_run(["/usr/bin/python3", "-c",
                          "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                          f"s.sendto(b'\\x02\\x01\\x00', ('{BOARD_IP}', 161))"])
    # The last datagram has no answer to wait for: the reads go on until it
    # is counted.  Each read is one Get more.
    reads = []
    wait_until(lambda: reads.append(read()) or reads[-1]["parse_errs"] > before["parse_errs"],
               "the datagram that is not a message counted")
    after, extra = reads[-1], len(reads) - 1
    # The first read itself is one Get; then a Get, a foreign community and
    # a datagram that is not a message.
    assert after["in_pkts"] - before["in_pkts"] == 4 + extra
    assert after["get_requests"] - before["get_requests"] == 2 + extra
    assert after["bad_community"] - before["bad_community"] == 1
    assert after["parse_errs"] - before["parse_errs"] == 1


# --- MIB-II: the board's own interfaces, addresses, routes and sockets ---------------

VALUE = re.compile(r"^\.([\d.]+) = (?:([\w-]+): )?(.*)$", re.M)


def values(dev, root):
    """The objects of a walk under root: {oid: value text}, enumerations as
    their numbers."""
    r = dev.board.client_run(["snmpwalk", "-v1", "-c", "wombat", "-On", "-Oe", "-t", "2", "-r",
                              "1", BOARD_IP, root], timeout=120)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    return {m.group(1): m.group(3).strip('"') for m in VALUE.finditer(r.stdout)
            if m.group(1).startswith(root)}


def column(table, prefix):
    """{index: value} of one column of a walk."""
    return {k[len(prefix) + 1:]: v for k, v in table.items() if k.startswith(prefix + ".")}


def mac_of(text):
    """A MAC address as net-snmp shows it (hex bytes apart by blanks or colons)."""
    return ":".join(f"{int(b, 16):02x}" for b in re.split(r"[ :]+", text.strip(" :")))


def link(board_run, name):
    out = board_run(["ip", "-o", "link", "show", name], check=True).stdout
    return (re.search(r"link/\w+ ([0-9a-f:]{17})", out).group(1),
            int(re.search(r"mtu (\d+)", out).group(1)))


def interfaces(dev):
    table = values(dev, "1.3.6.1.2.1.2.2.1")
    names = column(table, "1.3.6.1.2.1.2.2.1.2")
    return table, {name: index for index, name in names.items()}


def test_interfaces_and_addresses(devices):
    dev = devices("one")
    board = dev.board
    table, index = interfaces(dev)
    assert set(index) == {"lo", "eth0"}
    lo, eth0 = index["lo"], index["eth0"]
    if_ = "1.3.6.1.2.1.2.2.1"
    assert (table[f"{if_}.3.{lo}"], table[f"{if_}.3.{eth0}"]) == ("24", "6")
    mac, mtu = link(board.board_run, "eth0")
    assert mac_of(table[f"{if_}.6.{eth0}"]) == mac
    assert table[f"{if_}.4.{eth0}"] == str(mtu)
    assert table[f"{if_}.5.{eth0}"] == "100000000"
    assert table[f"{if_}.8.{eth0}"] == "1"  # up
    assert table[f"{if_}.22.{eth0}"] in (".0.0", "0.0", ".0")
    assert int(dev.text("snmpget", "1.3.6.1.2.1.2.1.0").rsplit(":", 1)[1]) == len(index)

    addrs = values(dev, "1.3.6.1.2.1.4.20.1")
    assert addrs["1.3.6.1.2.1.4.20.1.1." + BOARD_IP] == BOARD_IP
    assert addrs["1.3.6.1.2.1.4.20.1.2." + BOARD_IP] == str(eth0)
    assert addrs["1.3.6.1.2.1.4.20.1.3." + BOARD_IP] == "255.255.255.0"
    assert not any("127.0.0.1" in k for k in addrs)

    # A veth pair that is down, with an address: ifOperStatus 2, no ipAddrTable row.
    board.board_run(["ip", "link", "add", "mibt0", "type", "veth", "peer", "name", "mibt1"],
                    check=True)
    try:
        board.board_run(["ip", "addr", "add", "203.0.113.9/24", "dev", "mibt0"], check=True)
        table, index = interfaces(dev)
        assert {"mibt0", "mibt1"} <= set(index)
        assert table[f"{if_}.8.{index['mibt0']}"] == "2"
        assert not any(k.endswith("203.0.113.9") for k in values(dev, "1.3.6.1.2.1.4.20.1"))
    finally:
        board.board_run(["ip", "link", "del", "mibt0"])


def listeners(text):
    """(IPv4 address, port) of each listener of `ss -tln` that IPv4 reaches:
    IPv4 sockets and dual-stack ones ("*", "[::]", "[::ffff:a.b.c.d]")."""
    out = set()
    for line in text.splitlines()[1:]:
        address, port = line.split()[3].rsplit(":", 1)
        address = address.split("%")[0].strip("[]")
        if address in ("*", "::"):
            address = "0.0.0.0"
        elif address.startswith("::ffff:"):
            address = address[7:]
        if ":" not in address:
            out.add((address, int(port)))
    return out


def test_tcp_udp_and_route_tables_against_the_kernel(devices):
    dev = devices("one")
    board = dev.board
    tcp = "1.3.6.1.2.1.6.13.1"
    states = column(values(dev, tcp), tcp + ".1")
    listening = set()
    for index, state in states.items():
        parts = [int(p) for p in index.split(".")]
        if state == "2":  # listen
            assert parts[5:] == [0, 0, 0, 0, 0], index  # remote 0.0.0.0 port 0
            listening.add((".".join(map(str, parts[:4])), parts[4]))
    assert ("0.0.0.0", 9100) in listening
    assert states["0.0.0.0.9100.0.0.0.0.0"] == "2"
    # The services listen on dual-stack sockets: their IPv4 side is listed.
    assert listening == listeners(board.board_run(["ss", "-tln"], check=True).stdout)

    # A connection held open from the client to the web server.
    holder = board.client_popen(
        [sys.executable, "-c",
         "import socket, sys, time\n"
         f"s = socket.create_connection(('{BOARD_IP}', 80))\n"
         "print(s.getsockname()[1], flush=True)\n"
         "time.sleep(30)\n"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(holder.stdout.readline())
        index = f"{BOARD_IP}.80.{CLIENT_IP}.{port}"
        out = dev.text("snmpget", *(f"{tcp}.{c}.{index}" for c in (1, 3, 5)))
        assert re.search(r"= INTEGER: (established\()?5\)?$", out, re.M), out
        assert re.search(rf"\.3\.{re.escape(index)} = INTEGER: 80$", out, re.M), out
        assert re.search(rf"\.5\.{re.escape(index)} = INTEGER: {port}$", out, re.M), out
    finally:
        holder.kill()

    assert "0.0.0.0.161" in column(values(dev, "1.3.6.1.2.1.7.5.1"), "1.3.6.1.2.1.7.5.1.2")

    routes = column(values(dev, "1.3.6.1.2.1.4.21.1"), "1.3.6.1.2.1.4.21.1.1")
    kernel = set()
    for line in board.board_run(["ip", "-4", "route", "show", "table", "main"],
                                check=True).stdout.splitlines():
        dest = line.split()[0]
        kernel.add("0.0.0.0" if dest == "default" else dest.split("/")[0])
    assert set(routes.values()) == kernel
    info = dev.text("snmpget", f"1.3.6.1.2.1.4.21.1.13.{BOARD_IP.rsplit('.', 1)[0]}.0")
    assert re.search(r"= OID: \.?0\.0$", info, re.M), info


def getnext_walk(sock, root, after_first=lambda: None):
    """The objects under root, one GetNext after the other on sock;
    after_first runs once the first one is answered."""
    found, current = [], root
    while True:
        if found:
            after_first()
            after_first = lambda: None  # noqa: E731
        body = tlv(0x30, tlv(6, oid_bytes(current)) + b"\x05\x00")
        pdu = tlv(0xA1, b"\x02\x01\x07\x02\x01\x00\x02\x01\x00" + tlv(0x30, body))
        sock.send(tlv(0x30, b"\x02\x01\x00" + tlv(4, b"wombat") + pdu))
        status, _, varbinds = parse_response(sock.recv(4096))
        if status != 0:
            return found
        oid = ".".join(str(p) for p in decode_oid(varbinds[0][0]))
        if not oid.startswith(root + "."):
            return found
        found.append(oid[len(root) + 1:])
        current = oid


def decode_oid(raw):
    parts, value = [raw[0] // 40, raw[0] % 40], 0
    for b in raw[1:]:
        value = value << 7 | (b & 0x7F)
        if not b & 0x80:
            parts.append(value)
            value = 0
    return parts


def test_a_connection_opened_during_a_walk_is_in_the_next_walk(devices):
    # The steps of one walk read one snapshot of the kernel's tables; a walk
    # that starts right after it reads afresh.
    dev = devices("one")
    state = "1.3.6.1.2.1.6.13.1.1"
    out = {}

    def walks():
        try:
            walk_twice()
        except Exception as e:  # noqa: BLE001 - shown by the test's assertion
            out["error"] = repr(e)

    def walk_twice():
        runner._enter_namespace(dev.board.client_ns)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(3)
        sock.connect((BOARD_IP, 161))

        def connect():
            held.append(socket.create_connection((BOARD_IP, 80)))

        held = []
        out["during"] = getnext_walk(sock, state, after_first=connect)
        out["next"] = getnext_walk(sock, state)
        out["port"] = held[0].getsockname()[1]
        held[0].close()

    t = threading.Thread(target=walks)
    t.start()
    t.join()
    assert "error" not in out, out["error"]
    index = f"{BOARD_IP}.80.{CLIENT_IP}.{out['port']}"
    assert index in out["next"], out["next"]


def test_pings_count_and_fill_the_arp_tables(devices):
    dev = devices("one")
    board = dev.board
    echos = ["1.3.6.1.2.1.5.8.0", "1.3.6.1.2.1.5.22.0"]  # icmpInEchos, icmpOutEchoReps

    def counters():
        out = dev.text("snmpget", *echos)
        return [int(re.search(rf"^\.{re.escape(o)} = Counter32: (\d+)$", out, re.M).group(1))
                for o in echos]

    before = counters()
    board.client_run(["ping", "-c", "5", "-i", "0.2", "-W", "2", BOARD_IP], check=True)
    after = counters()
    assert [a - b for a, b in zip(after, before)] == [5, 5]

    # Both tables are indexed by the interface and the address (atTable
    # with the address's kind, 1 for internet).
    client_mac, _ = link(board.client_run, board.client_ifname)
    _, index = interfaces(dev)
    eth0 = index["eth0"]
    at = values(dev, "1.3.6.1.2.1.3.1.1")
    assert at[f"1.3.6.1.2.1.3.1.1.1.{eth0}.1.{CLIENT_IP}"] == eth0
    assert at[f"1.3.6.1.2.1.3.1.1.3.{eth0}.1.{CLIENT_IP}"] == CLIENT_IP
    assert mac_of(at[f"1.3.6.1.2.1.3.1.1.2.{eth0}.1.{CLIENT_IP}"]) == client_mac
    # snmptable takes the interface and the address from the index.
    r = board.client_run(["snmptable", "-v1", "-c", "wombat", "-M", str(MIBS), "-m", "RFC1213-MIB",
                          "-Ci", "-Cf", ";", BOARD_IP, "RFC1213-MIB::ipNetToMediaTable"],
                         timeout=60)
    rows = [line.split(";") for line in r.stdout.splitlines() if line.endswith(";dynamic")]
    assert len(rows) == 1 and r.stderr == "", r.stdout + r.stderr
    (row,) = rows
    assert row[0] == f"{eth0}.{CLIENT_IP}" and row[1] == eth0 and row[3] == CLIENT_IP, row
    assert mac_of(row[2].strip('"')) == client_mac

    # ifInOctets of eth0 between two reads of the kernel's own counter.

    def dev_octets():
        text = board.board_run(["cat", "/proc/net/dev"], check=True).stdout
        return int(re.search(r"^\s*eth0:\s*(\d+)", text, re.M).group(1)) & 0xFFFFFFFF

    low = dev_octets()
    out = dev.text("snmpget", f"1.3.6.1.2.1.2.2.1.10.{index['eth0']}")
    high = dev_octets()
    assert low <= int(re.search(r"Counter32: (\d+)$", out, re.M).group(1)) <= high


def test_mib2_sets_are_read_only_and_walks_leave_the_group(devices):
    dev = devices("one")
    _, index = interfaces(dev)
    for obj in ["1.3.6.1.2.1.2.2.1.7.1", "1.3.6.1.2.1.3.1.1.3.2.1." + CLIENT_IP, "1.3.6.1.2.1.4.2.0",
                "1.3.6.1.2.1.5.1.0", "1.3.6.1.2.1.6.5.0", "1.3.6.1.2.1.7.1.0"]:
        out = dev.text("snmpset", obj, "i", "1")
        assert "notWritable" in out or "readOnly" in out, out
    last = max(int(i) for i in index.values())
    out = dev.text("snmpgetnext", f"1.3.6.1.2.1.2.2.1.22.{last}")
    nxt = re.search(r"^\.([\d.]+) = ", out, re.M).group(1)
    assert not nxt.startswith("1.3.6.1.2.1.2."), out


# --- Printer traps: status changes through notify_poll to snmptrapd -----------------

TRAP_LINE = re.compile(r"^TRAP generic=(\d+) specific=\.?(\d+) enterprise=(\S+) community=(\S*) "
                       r"vars=(.*)$", re.M)
CONFIG_CHANGES = "1.3.6.1.2.1.43.5.1.1.1.1"


@pytest.fixture(scope="module")
def trapd(devices):
    """snmptrapd in the two-port board's client namespace; a function that
    gives the printer traps logged so far as (varbinds text)."""
    board = devices("two").board
    log = board.workdir / "traps.log"
    conf = board.workdir / "snmptrapd.conf"
    conf.write_text("disableAuthorization yes\n")
    log.touch()
    fmt = "TRAP generic=%w specific=%q enterprise=%N community=%u vars=%v\\n"
    board.client_popen(["snmptrapd", "-f", "-n", "-On", "-C", "-c", str(conf), "-F", fmt,
                        "-Lf", str(log), f"udp:{CLIENT_IP}:162"])
    wait_until(lambda: ":162 " in board.client_run(["ss", "-lun"]).stdout, "snmptrapd")

    def printer_traps():
        return [m.group(5) for m in TRAP_LINE.finditer(log.read_text())
                if m.groups()[:4] == ("6", "1", ".1.3.6.1.4.1.4871", "trapone")]
    return printer_traps


def config_changes(dev):
    out = dev.text("snmpget", CONFIG_CHANGES)
    return int(re.search(r"Counter32: (\d+)$", out, re.M).group(1))


def test_printer_status_changes_reach_snmptrapd(devices, trapd):
    dev = devices("two")
    board = dev.board
    status = PRIVATE + ".2.2.1.2"

    def expect_trap(port, value, count):
        traps = wait_until(lambda: len(trapd()) >= count and trapd(), f"trap {count}")
        time.sleep(0.5)  # and no other
        assert len(trapd()) == count, trapd()
        assert re.fullmatch(rf"\.{re.escape(status)}\.{port} = INTEGER: {value}", traps[-1]), traps

    before = config_changes(dev)
    board.usb_control("p2 paperout")
    expect_trap(2, 2, 1)
    board.usb_control("p2 paperin")
    expect_trap(2, 0, 2)
    # Port 1's status object is read through its handler.
    board.usb_control("p1 paperout")
    expect_trap(1, 2, 3)
    assert re.search(r"= INTEGER: 2$", dev.text("snmpget", f"{status}.1"), re.M)
    board.usb_control("p1 paperin")
    expect_trap(1, 0, 4)
    moved = config_changes(dev)
    assert moved >= before + 4

    # A change outside the masks: no trap, but the counter moves.
    board.usb_control("p2 offline")
    wait_until(lambda: config_changes(dev) > moved, "prtGeneralConfigChanges")
    board.usb_control("p2 online")
    time.sleep(1)
    assert len(trapd()) == 4, trapd()
