"""The Bonjour responder against real mDNS peers in the client namespace:
python3-zeroconf and Avahi browse and resolve the board's printers, zeroconf
claims names as a second responder, scapy sends legacy and spoofed queries,
and hostile datagrams change nothing."""

import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import module_boards, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PEER = str(Path(__file__).resolve().parent / "mdns_peer.py")
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
NAME = "Laser 9@PS-HOST"
SERVICES = {"_printer._tcp.local.": 515, "_pdl-datastream._tcp.local.": 9100,
            "_ipp._tcp.local.": 631, "_ipps._tcp.local.": 443, "_http._tcp.local.": 80}
RP = {"_printer._tcp.local.": "lp1", "_ipp._tcp.local.": "ipp/lp1",
      "_ipps._tcp.local.": "ipp/lp1"}
ANNOUNCED = r"Bonjour: announced (\S+)\.local"




def params(**pairs):
    return b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in pairs.items())


def announced_board(make, store=b"", printers=(PRINTER,), product=None):
    """A board with an address and its printers, run until it announced."""
    return start_board(make, args=["-I", BOARD_IP], ready=ANNOUNCED,
                       files={"/etc/params.dat": store + params(ip_mask="255.255.255.0")},
                       product={**PRODUCT, **(product or {})}, usb_printers=list(printers))


def peer(board, *args, timeout=180):
    """The peer's output.  Its own waits count from its "asking" line (on
    standard error), after its imports: the bound here leaves room for a
    start starved of processor time, and a peer that ran over it says
    whether it got to ask at all."""
    try:
        r = board.client_run(["/usr/bin/python3", PEER, *map(str, args)], timeout=timeout)
    except subprocess.TimeoutExpired as e:
        said = e.stderr.decode("utf-8", "replace") if isinstance(e.stderr, bytes) else e.stderr
        raise AssertionError(f"mdns_peer.py {' '.join(map(str, args))} ran over {timeout} s; "
                             f"its standard error: {(said or '')[-3000:]!r}") from None
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


def browse(board, seconds=3, types=tuple(SERVICES), until=None, timeout=120):
    """The instances a browse found; with until, browsed again until
    until(found) holds (a slow board's answers may miss one browse's
    window), within timeout."""
    if until is None:
        return json.loads(peer(board, "browse", seconds, *types))
    last = []

    def found():
        last[:] = [json.loads(peer(board, "browse", seconds, *types))]
        return last[0] if until(last[0]) else None

    return wait_until(found, lambda: f"the browse's answers; the last: {last}", timeout)


def every_service(name=NAME):
    """A browse's condition: every service of the named instance resolved."""
    return lambda found: (set(by_type(found, name)) == set(SERVICES)
                          and all(f["resolved"] for f in by_type(found, name).values()))


def by_type(found, name=NAME):
    return {f["type"]: f for f in found if f["name"].startswith(name + ".")}


def register(board, name, type_, port, host, address, cooperating=False):
    args = ["/usr/bin/python3", PEER, "register", name, type_, str(port), host, address]
    p = board.client_popen(args + (["cooperating"] if cooperating else []),
                           stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.strip() == "registered", line
    return p


def stored_pairs(board):
    data = board.board_file("/etc/params.dat").read_bytes().rstrip(b"\xff").split(b"\0")
    return list(zip(data[0::2], data[1::2]))


# --- One board for the browsing and query tests -------------------------------------------

@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """A board with the Acme Laser 9, whose gateway is the client (so that a
    reply to an off-link sender would come to veth0)."""
    with module_boards(tmp_path_factory) as make:
        yield announced_board(make, store=params(ip_gate="198.51.100.1"))


def test_browse_resolves_every_service_with_its_txt_record(shared):
    found = by_type(browse(shared, until=every_service()))
    assert set(found) == set(SERVICES), found
    for type_, port in SERVICES.items():
        f = found[type_]
        assert f["resolved"], f
        assert f["server"] == "PS-HOST.local."
        assert f["addresses"] == [BOARD_IP]
        assert f["port"] == port
        if type_ == "_http._tcp.local.":
            assert f["text"] == "00"  # one empty string
            continue
        txt = f["txt"]
        expected = {"txtvers": "1", "qtotal": "1", "pdl": "raw", "ty": "Acme Laser 9",
                    "product": "(Laser 9)", "usb_MFG": "Acme", "usb_MDL": "Laser 9",
                    "priority": str(10 * (list(SERVICES).index(type_) + 1)),
                    "adminurl": "http://PS-HOST.local.", "Transparent": "T", "Binary": "T"}
        if type_ in RP:
            expected["rp"] = RP[type_]
        assert txt == expected, (type_, txt)


AVAHI_CONF = """[server]
allow-interfaces=veth0
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
publish-addresses=no
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
"""

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


@pytest.fixture
def avahi(shared, tmp_path):
    """avahi-daemon in the client namespace on a D-Bus system bus of its
    own; both are stopped by their pids at the end.  Its pid file lives on a
    tmpfs of the namespace command's own mount namespace."""
    bus = tmp_path / "bus"
    (tmp_path / "bus.conf").write_text(BUS_CONF.format(socket=bus))
    (tmp_path / "avahi.conf").write_text(AVAHI_CONF)
    env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={bus}"}
    dbus = shared.client_popen(["dbus-daemon", "--nofork", f"--config-file={tmp_path}/bus.conf"],
                               env=env)
    wait_until(bus.exists, "the private system bus")
    daemon = shared.client_popen(
        ["sh", "-c", "mount -t tmpfs none /run/avahi-daemon 2>/dev/null || "
                     "{ mkdir -p /run/avahi-daemon && mount -t tmpfs none /run/avahi-daemon; }; "
                     f"exec avahi-daemon --no-drop-root --no-chroot -f {tmp_path}/avahi.conf"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_until(lambda: shared.client_run(["avahi-browse", "-tp", "_ipp._tcp"], env=env,
                                             timeout=20).returncode == 0,
                   "avahi-daemon on the bus", timeout=20)
        yield env
    finally:
        for p in (daemon, dbus):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(timeout=5)


def avahi_unescape(label):
    """avahi-browse -p writes dots, blanks and the like as decimal \\DDD."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), label)


def test_avahi_browse_resolves_the_same_services(shared, avahi):
    types = [t.replace(".local.", "") for t in SERVICES]
    resolved = {}

    def browse_the_rest():
        for t in types:
            if t in resolved:
                continue
            r = shared.client_run(["avahi-browse", "-rtp", t], env=avahi, timeout=30)
            for line in r.stdout.splitlines():
                f = line.split(";")
                if f[0] == "=" and avahi_unescape(f[3]) == NAME:
                    resolved[t] = f
        return len(resolved) == len(types)

    wait_until(browse_the_rest, lambda: f"every service resolved, not only {sorted(resolved)}",
               60)
    assert set(resolved) == set(types), resolved
    for t, f in resolved.items():
        assert f[1] == "veth0" and f[2] == "IPv4"
        assert f[6] == "PS-HOST.local" and f[7] == BOARD_IP
        assert int(f[8]) == SERVICES[t + ".local."]
        txt = f[9]
        if t == "_http._tcp":
            assert txt in ("", '""'), txt
        else:
            for item in ("txtvers=1", "pdl=raw", "ty=Acme Laser 9", "usb_MDL=Laser 9",
                         "adminurl=http://PS-HOST.local.", "Binary=T"):
                assert f'"{item}"' in txt, (t, txt)


def test_legacy_query_gets_a_unicast_reply_and_the_multicast_answer(shared):
    out = json.loads(peer(shared, "legacy", NAME + "._ipp._tcp.local.", "SRV"))
    u = out["unicast"]
    assert u, out
    assert u["from"] == [BOARD_IP, 5353]
    assert u["id"] == 0x4C2B and u["qr"] == 1 and u["aa"] == 1
    assert u["questions"] == [{"name": NAME + "._ipp._tcp.local.", "type": 33}]
    srv = [a for a in u["answers"] if a["type"] == 33]
    assert srv and srv[0]["port"] == 631 and srv[0]["target"] == "PS-HOST.local."
    # A legacy querier caches like any DNS client: no record for longer than 10 s.
    assert all(a["ttl"] <= 10 for a in u["answers"]), u
    assert any(a["type"] == 33 for m in out["multicast"] for a in m["answers"]), out


def test_dig_asking_twice_at_once_gets_two_answers_each_to_its_own_question(shared):
    # Two plain DNS queries back to back: the first one's browse answer still
    # waits to go out by multicast when the second is answered.
    script = (f"dig +short +tries=1 +time=3 @{BOARD_IP} -p 5353 _ipps._tcp.local PTR & "
              f"dig +short +tries=1 +time=3 @{BOARD_IP} -p 5353 _ipp._tcp.local PTR; wait")
    for _ in range(3):
        r = shared.client_run(["/bin/sh", "-c", script], timeout=30)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.split()
        assert len(lines) == 2 and all(line.startswith("Laser") for line in lines), r.stdout
        assert sorted(line.rsplit(".", 4)[1] for line in lines) == ["_ipp", "_ipps"], r.stdout


def test_dig_with_ad_and_cd_set_gets_an_answer_with_both_clear(shared):
    # Responses carry AD and CD zero whatever the query held (RFC 6762, 18.11, 18.12).
    r = shared.client_run(["dig", "+tries=1", "+time=3", "+adflag", "+cdflag", "-p", "5353",
                           f"@{BOARD_IP}", "PS-HOST.local", "A"], timeout=30)
    assert r.returncode == 0, r.stderr
    flags = re.search(r";; flags: ([a-z ]*);", r.stdout)
    assert flags, r.stdout
    assert flags.group(1).split() == ["qr", "aa", "rd"], r.stdout
    assert re.search(r"PS-HOST\.local\.\s+\d+\s+IN\s+A\s+" + re.escape(BOARD_IP), r.stdout), r.stdout


def test_service_types_are_enumerated(shared):
    found = wait_until(lambda: (lambda t: t if sorted(t) == sorted(SERVICES) else None)(
        peer(shared, "types", 3).split()), "every service type", 120)
    assert sorted(found) == sorted(SERVICES), found
    out = json.loads(peer(shared, "legacy", "_services._dns-sd._udp.local.", "PTR"))
    answers = out["unicast"]["answers"]
    assert sorted(a["data"] for a in answers) == sorted(SERVICES), out
    assert all(a["ttl"] <= 10 for a in answers), answers


def test_avahi_browse_all_finds_every_type(shared, avahi):
    # -a browses the types that the service type enumeration names (-k: as they stand).
    # -t ends once avahi-daemon thinks it has all for now: on a busy machine
    # the board's later answers may come after that, so the browse is asked
    # again (the daemon's cache then holds what came late) until the deadline.
    expected = {t.replace(".local.", "") for t in SERVICES}
    found = set()

    def browse_all():
        r = shared.client_run(["avahi-browse", "-atpk"], env=avahi, timeout=30)
        found.update(f[4] for f in (line.split(";") for line in r.stdout.splitlines())
                     if f[0] == "+" and avahi_unescape(f[3]) == NAME)
        return found >= expected

    wait_until(browse_all, lambda: f"every type browsed, not only {sorted(found)}", 60)
    assert found == expected, found


def test_off_link_senders_get_nothing_back(shared):
    out = json.loads(peer(shared, "spoof", NAME + "._ipp._tcp.local.", "SRV", "203.0.113.7"))
    assert out["spoofed"] == 0 and out["to_spoofed"] == 0, out
    assert out["client"] > 0, out  # the same query from the client is answered


def malformed_datagrams():
    header = bytes.fromhex("0000 0000")
    q = bytes.fromhex("0001 0000 0000 0000")
    ipp = b"\x04_ipp\x04_tcp\x05local\x00"
    loop = header + q + b"\x01a\xc0\x0c" + bytes.fromhex("000c0001")        # points at itself
    forward = header + q + b"\xc0\x20" + bytes.fromhex("000c0001") + ipp     # points ahead
    srv = (b"\x0fLaser 9@PS-HOST" + ipp + bytes.fromhex("0021 8001 00000078 0040")
           + bytes.fromhex("0000 0000 0277") + b"\x05other")                 # cut short
    truncated = header + bytes.fromhex("0000 0001 0000 0000") + srv
    counts = header + bytes.fromhex("0065 0000 0000 0000") + (ipp + bytes.fromhex("000c0001")) * 101
    big = header + q + ipp + bytes.fromhex("000c0001") + b"\x00" * (9000 - 12 - len(ipp) - 4)
    return [loop, forward, truncated, counts, big[:9000]]


def test_malformed_datagrams_change_nothing(shared):
    mark = shared.mark()
    peer(shared, "send", *(d.hex() for d in malformed_datagrams()))
    # The board takes the browse's questions after the datagrams sent before
    # them: once they are answered, whatever those did is in the log.
    found = by_type(browse(shared, seconds=2, until=every_service()))
    assert set(found) == set(SERVICES)
    assert all(f["resolved"] and f["server"] == "PS-HOST.local." for f in found.values())
    log = shared.output(since=mark)
    assert "conflict" not in log and "Bonjour: network change" not in log, log


def test_restart_says_goodbye_and_a_link_change_announces_again(shared):
    types = list(SERVICES)
    watch = shared.client_popen(["/usr/bin/python3", PEER, "watch", "40", *types],
                                stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(l.strip() for l in watch.stdout),
                              daemon=True)
    reader.start()

    def seen(kind):
        return {l.split(" ", 1)[1] for l in list(lines) if l.startswith(kind + " ")}

    wait_until(lambda: len(seen("add")) == len(types), "every instance")
    starts = shared.starts
    shared.signal(signal.SIGINT)
    wait_until(lambda: len(seen("remove")) == len(types), "every instance removed")
    shared.wait_for_starts(starts + 1, timeout=30)
    mark = shared.mark()
    shared.wait_for_output(ANNOUNCED, timeout=60, since=mark)
    watch.terminate()

    mark = shared.mark()
    shared.client_run(["ip", "link", "set", "veth0", "down"], check=True)
    shared.wait_for_output(rf"Link NOT-RUNNING {runner.BOARD_IFNAME} ", timeout=30, since=mark)
    shared.client_run(["ip", "link", "set", "veth0", "up"], check=True)
    shared.wait_for_output(r"Bonjour: network change", timeout=30, since=mark)
    shared.wait_for_output(ANNOUNCED, timeout=30, since=mark)


# --- Boards of their own -------------------------------------------------------------------

def test_postscript_printer_two_ports_and_a_printer_plugged_in_later(make_board):
    b = announced_board(make_board, printers=(
        "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PostScript,PDF;",
        "p2 bus=3 port=2 plugged=no id=MFG:Acme;MDL:Jet 2;CMD:PJL,PCL;"),
        product={"printer_ports": "2", "device_types": "UU", "usb_ports_phy": "2"})
    found = browse(b, until=every_service(NAME + "_USB1"))
    first = by_type(found, NAME + "_USB1")
    assert set(first) == set(SERVICES), found
    assert first["_ipp._tcp.local."]["txt"]["pdl"] == (
        "application/postscript,application/vnd.hp-PCL,application/vnd.hp-PCLXL,application/pdf")
    assert not by_type(found, "Jet 2@PS-HOST_USB2")
    b.usb_control("p2 plug")
    wait_until(lambda: re.search(r"^claim 0$", b.usb_log("p2"), re.M), "the second printer")
    second = by_type(browse(b, until=every_service("Jet 2@PS-HOST_USB2")), "Jet 2@PS-HOST_USB2")
    assert set(second) == set(SERVICES)
    assert second["_ipp._tcp.local."]["txt"]["rp"] == "ipp/lp2"


def test_a_board_without_printer_announces_only_its_web_server(make_board):
    b = make_board(product=PRODUCT, usb_printers=[], board_addr=None, args=["-I", BOARD_IP])
    b.start()
    b.wait_for_output(ANNOUNCED, timeout=60)
    # The names waited for a printer first: 40 tries 50 ticks apart, by the
    # board's own up time (its agent's sysUpTime, read after the announcement).
    r = b.client_run(["snmpget", "-v1", "-c", "wombat", "-Oqvt", "-t", "2", "-r", "3", BOARD_IP,
                      "1.3.6.1.2.1.1.3.0"], timeout=60)
    assert r.returncode == 0 and int(r.stdout) >= 2000, (r.stdout, r.stderr)
    found = browse(b)
    assert [(f["type"], f["name"]) for f in found] == [
        ("_http._tcp.local.", "PS-HOST._http._tcp.local.")], found


def test_configured_name_held_elsewhere_is_renamed_and_stored_once(make_board):
    """Port 1 has the configured name; port 2 (no printer) keeps its default
    name, which is never stored."""
    b = make_board(product={**PRODUCT, "printer_ports": "2", "device_types": "UU",
                            "usb_ports_phy": "2"},
                   usb_printers=[PRINTER], board_addr=None, args=["-I", BOARD_IP])
    b.setup()
    register(b, "Office", "_printer._tcp.local.", 515, "other.local.", "198.51.100.1")
    b.board_file("/etc/params.dat").write_bytes(params(pp1_rdzv_name="Office"))
    b.start()
    b.wait_for_output(ANNOUNCED, timeout=60)
    found = browse(b, until=every_service("Office (2)"))
    ours = by_type(found, "Office (2)")
    assert set(ours) == set(SERVICES), found
    assert all(f["server"] == "PS-HOST.local." for f in ours.values())
    pairs = [v for k, v in stored_pairs(b) if k == b"pp1_rdzv_name"]
    assert pairs == [b"Office", b"Office (2)"], pairs
    assert not [k for k, v in stored_pairs(b) if k == b"pp2_rdzv_name"]


def test_a_default_name_claimed_elsewhere_is_kept_and_not_stored(make_board):
    b = announced_board(make_board)
    mark = b.mark()
    register(b, NAME, "_printer._tcp.local.", 515, "other.local.", "198.51.100.1",
             cooperating=True)
    time.sleep(3)
    log = b.output(since=mark)
    assert "conflict, " not in log and "stored as" not in log, log
    assert not [k for k, v in stored_pairs(b) if k == b"pp1_rdzv_name"]
    found = by_type(browse(b), NAME)
    assert found["_ipp._tcp.local."]["server"] == "PS-HOST.local."


def test_a_host_name_taken_later_moves_the_board_to_a_numbered_name(make_board):
    b = announced_board(make_board)
    mark = b.mark()
    register(b, "Other", "_http._tcp.local.", 8080, "PS-HOST.local.", "198.51.100.200")
    b.wait_for_output(r"Bonjour: announced PS-HOST-2\.local", timeout=30, since=mark)
    found = by_type(browse(b, until=every_service()), NAME)
    assert set(found) == set(SERVICES), found
    for f in found.values():
        assert f["server"] == "PS-HOST-2.local." and f["addresses"] == [BOARD_IP], f
    assert found["_ipp._tcp.local."]["txt"]["adminurl"] == "http://PS-HOST-2.local."
