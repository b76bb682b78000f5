"""Host Resources, the Printer MIB and the PWG Port Monitor MIB of a board whose
simulated USB printers speak PJL (pp1_pjl on), read by net-snmp's tools and by
CUPS's snmp and socket backends in the client namespace: whole walks checked
against the standard modules (mib_conformance.py), the status objects through
paper, cover, toner and jobs, the page counter, a printer that stops
answering, and Sets that are refused.  Two boards are shared by the module: one
printer, and two printers."""

import os
import re
import socket
import subprocess
import threading
import time

import pytest

import runner
from conftest import ui_text, wait_until
from board_client import snmp, start_board
from mib_conformance import Checker, parse_walk

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
ID = "MFG:Acme;MDL:Laser 9;CMD:PJL,PCL,POSTSCRIPT;"
BOARDS = {
    "one": (PRODUCT, [f"p1 bus=3 port=1 id={ID}"]),
    "two": (dict(PRODUCT, printer_ports="2", device_types="UU"),
            [f"p1 bus=3 port=1 id={ID}", "p2 bus=3 port=2 id=MFG:Acme;MDL:Laser 10;CMD:PJL,PCL;"]),
}
STORE = {"pp1_pjl": "on", "pp2_pjl": "on", "ip_bootp": "off", "ip_dhcp": "off"}
# The monitor's last start query: the printer's values are known after its reply.
LAST_QUERY = "INQUIRE KTONERCAPACITY"

HR = "1.3.6.1.2.1.25"
PRT = "1.3.6.1.2.1.43"
PRIVATE = "1.3.6.1.4.1.4871.2"
DEVICE_STATUS, PRINTER_STATUS, ERRORS = f"{HR}.3.2.1.5.1", f"{HR}.3.5.1.1.1", f"{HR}.3.5.1.2.1"
LIFE_COUNT, POWER_ON_COUNT = f"{PRT}.10.2.1.4.1.1", f"{PRT}.10.2.1.5.1.1"
CRITICAL_EVENTS, ALL_EVENTS = f"{PRT}.5.1.1.18.1", f"{PRT}.5.1.1.19.1"
INPUT_STATUS, COVER, LIGHT_ON = f"{PRT}.8.2.1.11.1.1", f"{PRT}.6.1.1.3.1.1", f"{PRT}.17.6.1.2.1.1"
TONER, WASTE = f"{PRT}.11.1.1.9.1.1", f"{PRT}.11.1.1.9.1.2"
ALERTS = f"{PRT}.18.1.1"
TYPED = ("-Oe", "-Ot", "-Ox")  # values with their types, octets in hex


def values(board, tool, *args):
    """{oid: value} of a get or walk (octets as bytes, numbers as int)."""
    r = snmp(board, tool, *args, options=TYPED)
    assert r.returncode == 0 and not r.stderr, r.stderr
    return {oid: v for oid, _, v in parse_walk(r.stdout)}


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    made = {}

    def get(name):
        if name not in made:
            product, printers = BOARDS[name]
            b = made[name] = start_board(tmp_path_factory.mktemp(name), STORE, udp=(161,),
                                         product=product, usb_printers=printers)
            for p in printers:
                name_ = p.split()[0]
                wait_until(lambda: f"pjl {LAST_QUERY}" in b.usb_log(name_), "the monitor", 60)
        return made[name]

    yield get
    for b in made.values():
        print(b.logs(40))
        b.close()


def conformance_problems(board):
    r = snmp(board, "snmpwalk", ".1", options=TYPED)
    assert r.returncode == 0 and not r.stderr, r.stderr
    walk = parse_walk(r.stdout)
    problems = Checker().check(walk)
    return walk, problems


@pytest.mark.parametrize("name", ["one", "two"])
def test_the_whole_walk_conforms(boards, name):
    board = boards(name)
    if name == "two":  # alerts on the second printer: toner low
        board.usb_control("p2 pjlstatus 10006 TRUE")
        wait_until(lambda: f"{ALERTS}.7.2.1" in values(board, "snmpwalk", ALERTS), "an alert")
    walk, problems = conformance_problems(board)
    assert problems == []
    got = {oid: v for oid, _, v in walk}
    printers = len(BOARDS[name][1])
    for device in range(1, printers + 1):
        for oid in (f"1.3.6.1.2.1.1.3.0", f"{HR}.2.3.1.5.{device}", f"{HR}.3.2.1.3.{device}",
                    f"{HR}.3.5.1.2.{device}", f"{PRT}.9.2.1.7.{device}.1",
                    f"{PRT}.11.1.1.9.{device}.2", f"{PRT}.10.2.1.4.{device}.1"):
            assert oid in got, oid
        assert got[f"{PRT}.15.1.1.2.{device}.1"] == 5  # PJL
        assert got[f"{PRT}.15.1.1.2.{device}.2"] == 3  # PCL
        trays = [o for o in got if o.startswith(f"{PRT}.8.2.1.2.{device}.")]
        assert len(trays) == 2, trays
        assert got[f"{PRT}.14.1.1.7.{device}.1"] != 0  # the interface the channel uses
    assert f"{HR}.3.2.1.1.{printers + 1}" not in got
    if name == "two":
        assert got[f"{ALERTS}.7.2.1"] == 1104 and f"{ALERTS}.7.1.1" not in got
        assert got[f"{HR}.3.2.1.3.2"] == b"Acme Laser 10"
        board.usb_control("p2 pjlstatus 10001 TRUE")


def state(board):
    got = values(board, "snmpget", DEVICE_STATUS, PRINTER_STATUS, ERRORS, INPUT_STATUS, COVER,
                 LIGHT_ON, CRITICAL_EVENTS, ALL_EVENTS, TONER, WASTE)
    alerts = values(board, "snmpwalk", ALERTS)
    got["alerts"] = [alerts[o] for o in sorted(alerts, key=lambda o: int(o.rsplit(".", 1)[1]))
                     if o.startswith(f"{ALERTS}.7.1.")]
    got["severities"] = [v for o, v in alerts.items() if o.startswith(f"{ALERTS}.2.1.")]
    return got


# (control lines, then the values wanted; "events" the growth of the
# critical and the all-events counters since the step before)
STATES = [
    ("idle", [], {DEVICE_STATUS: 2, PRINTER_STATUS: 3, ERRORS: b"\0\0", "alerts": [],
                  LIGHT_ON: 1, COVER: 4}),
    ("paper out", ["paperout"], {DEVICE_STATUS: 5, PRINTER_STATUS: 1, ERRORS: b"\x40\0",
                                 "alerts": [808], "severities": [3], INPUT_STATUS: 16,
                                 "events": (1, 1)}),
    ("paper in", ["paperin"], {DEVICE_STATUS: 2, PRINTER_STATUS: 3, ERRORS: b"\0\0",
                               "alerts": [], INPUT_STATUS: 0, LIGHT_ON: 1}),
    ("cover open, off-line", ["pjlstatus 40021 FALSE"],
     {DEVICE_STATUS: 5, ERRORS: b"\x0b\0", "alerts": [3, 30], COVER: 3, LIGHT_ON: 0,
      "events": (2, 2)}),
    ("off-line with paper out", ["pjlstatus 41000 FALSE"],
     {DEVICE_STATUS: 5, PRINTER_STATUS: 1, ERRORS: b"\x42\0", "alerts": [808], COVER: 4}),
    ("ready", ["pjlstatus 10001 TRUE"], {DEVICE_STATUS: 2, "alerts": [], LIGHT_ON: 1}),
    ("toner low", ["toner LOW NOTFULL", "pjlstatus 10006 TRUE"],
     {DEVICE_STATUS: 3, PRINTER_STATUS: 3, ERRORS: b"\x20\0", "alerts": [1104],
      "severities": [4], TONER: 5, WASTE: -3, LIGHT_ON: 1, "events": (0, 1)}),
    ("toner full again", ["toner FULL FULL", "pjlstatus 10001 TRUE"],
     {DEVICE_STATUS: 2, "alerts": [], TONER: 100, WASTE: 0}),
]


def test_status_objects_follow_the_printer(boards):
    board = boards("one")
    last = state(board)
    for name, lines, wanted in STATES:
        for line in lines:
            board.usb_control("p1 " + line)

        def reached():
            got = state(board)
            ok = all(got[k] == v for k, v in wanted.items() if k != "events")
            return got if ok else None
        got = wait_until(reached, f"the state '{name}': {wanted}", timeout=20)
        if "events" in wanted:
            critical, every = wanted["events"]
            assert (got[CRITICAL_EVENTS] - last[CRITICAL_EVENTS],
                    got[ALL_EVENTS] - last[ALL_EVENTS]) == (critical, every), name
        last = got


def send_job(board, data):
    return subprocess.Popen(board.client_command(["nc", "-N", BOARD_IP, "9100"]),
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def test_a_job_prints_and_counts_its_pages(boards):
    board = boards("one")
    before = values(board, "snmpget", LIFE_COUNT, POWER_ON_COUNT)
    board.usb_control("p1 write hold")
    job = send_job(board, None)
    try:
        job.stdin.write(b"one\ftwo\fthree\f")
        job.stdin.close()
        wait_until(lambda: values(board, "snmpget", PRINTER_STATUS)[PRINTER_STATUS] == 4,
                   "printing")
        assert values(board, "snmpget", DEVICE_STATUS)[DEVICE_STATUS] == 2
    finally:
        board.usb_control("p1 write release")
        job.wait(timeout=60)
    after = wait_until(lambda: (lambda v: v if v[LIFE_COUNT] == before[LIFE_COUNT] + 3 else None)(
        values(board, "snmpget", LIFE_COUNT, POWER_ON_COUNT)), "the pages counted")
    assert after[POWER_ON_COUNT] == before[POWER_ON_COUNT] + 3
    wait_until(lambda: values(board, "snmpget", PRINTER_STATUS)[PRINTER_STATUS] == 3, "idle")
    page = board.client_run(["curl", "-s", "--max-time", "20",
                             f"http://{BOARD_IP}/status/pport_en.html"], timeout=30).stdout
    assert "64 KByte" in page
    assert re.search(rf"\b{after[LIFE_COUNT]}\b", page.split(ui_text("en", 119), 1)[1])


def cups_dir(board):
    d = board.workdir / "cups"
    d.mkdir(exist_ok=True)
    (d / "snmp.conf").write_text("Community wombat\n")
    # A queue's PPD that asks for the supplies over SNMP.
    (d / "printer.ppd").write_text(
        '*PPD-Adobe: "4.3"\n*FormatVersion: "4.3"\n*FileVersion: "1.0"\n'
        '*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: "ACME.PPD"\n'
        '*Manufacturer: "Acme"\n*Product: "(Laser 9)"\n*ModelName: "Acme Laser 9"\n'
        '*ShortNickName: "Acme Laser 9"\n*NickName: "Acme Laser 9"\n'
        '*PSVersion: "(3010.000) 0"\n*cupsSNMPSupplies: True\n')
    (d / "cache").mkdir(exist_ok=True)
    return d


def test_cups_snmp_backend_lists_the_printer(boards):
    board = boards("one")
    d = cups_dir(board)
    r = board.client_run(["env", f"CUPS_SERVERROOT={d}", f"CUPS_CACHEDIR={d}/cache",
                          "/usr/lib/cups/backend-available/snmp", BOARD_IP], timeout=60)
    assert r.returncode == 0, r.stderr
    assert f'network socket://{BOARD_IP} "Acme Laser 9" "Acme Laser 9" "{ID}" ""' in r.stdout


# The socket backend as cupsd runs it: the job on standard input, the back
# channel on descriptor 3, the side channel on 4.
BACKEND = r"""
import os, socket, subprocess, sys
side, side_peer = socket.socketpair()
back_r, back_w = os.pipe()
def descriptors():
    s, w = os.dup(side_peer.fileno()), os.dup(back_w)
    os.dup2(w, 3)
    os.dup2(s, 4)
p = subprocess.Popen(["/usr/lib/cups/backend-available/socket", "1", "user", "title", "1", ""],
                     stdin=sys.stdin, preexec_fn=descriptors, close_fds=False)
sys.exit(p.wait())
"""


def test_cups_socket_backend_reports_supplies_and_states(boards):
    board = boards("one")
    d = cups_dir(board)
    env = ["env", f"CUPS_SERVERROOT={d}", f"CUPS_CACHEDIR={d}/cache", f"PPD={d}/printer.ppd",
           f"DEVICE_URI=socket://{BOARD_IP}"]
    p = board.client_popen([*env, "/usr/bin/python3", "-c", BACKEND], stdin=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(p.stderr.readline, "")), daemon=True)
    reader.start()

    def says(pattern, since=0):
        wait_until(lambda: any(re.search(pattern, line) for line in list(lines)[since:]),
                   f"{pattern} in {''.join(lines[since:])}", 30)

    try:
        says(r"^ATTR: marker-levels=100,")
        # A STATE line adds (+) or takes away (-) reasons; the printer's error
        # bits give the media and door reasons, the toner's level its own.
        for controls, pattern in [(["paperout"], r"^STATE: \+.*\bmedia-empty-warning"),
                                  (["paperin"], r"^STATE: -.*\bmedia-empty-warning"),
                                  (["pjlstatus 40021 TRUE"], r"^STATE: \+.*\bdoor-open-report"),
                                  (["toner LOW NOTFULL", "pjlstatus 10006 TRUE"],
                                   r"^STATE: \+.*\btoner-low-report")]:
            since = len(lines)
            for control in controls:
                board.usb_control("p1 " + control)
            says(pattern, since)
        board.usb_control("p1 toner FULL NOTFULL")
        board.usb_control("p1 pjlstatus 10001 TRUE")
        p.stdin.write("page\f")
        p.stdin.close()
        assert p.wait(timeout=90) == 0, "".join(lines)
    finally:
        if p.poll() is None:
            p.kill()
    reader.join(timeout=5)
    assert any(line.startswith("ATTR: marker-levels=") for line in lines)


def test_no_request_waits_for_a_silent_printer(boards):
    board = boards("one")
    board.usb_control("p1 pjl off")
    try:
        time.sleep(1.5)  # the tray status is old by now and asked anew
        # Each of the walk's answers comes within its 1 s time-out, without a retry.
        r = snmp(board, "snmpwalk", f"{PRT}.8.2.1", options=TYPED, wait=1, retries=0)
        assert r.returncode == 0 and "Timeout" not in r.stderr, r.stderr
        assert f".{PRT}.8.2.1.10.1.1 = INTEGER:" in r.stdout
    finally:
        board.usb_control("p1 pjl on")


def set_(board, oid, kind, value, community="wombat"):
    r = snmp(board, "snmpset", oid, kind, value, community=community, options=TYPED)
    return r.stdout + r.stderr


def test_sets_are_answered_as_they_went(boards):
    board = boards("two")
    jobs = values(board, "snmpget", f"{PRIVATE}.22.1.0")
    assert jobs[f"{PRIVATE}.22.1.0"] == 0
    assert "badValue" in snmp(board, "snmpget", f"{PRIVATE}.22.2.1.1.1", options=TYPED).stderr
    store = board.board_file("/etc/params.dat")
    refused = [(f"{PRIVATE}.3.2.1.10.1", "i", "3"),     # a print mode no edition offers
               (f"{PRIVATE}.3.2.1.4.1", "i", "0"),      # lp1_prt_port 0
               (f"{PRIVATE}.3.2.1.4.1", "i", "3"),      # a port the board lacks
               ("1.3.6.1.4.1.3952.43.4.2.0", "s", 'A"B'),  # an asset text with a quote
               (f"{PRIVATE}.1.18.0", "s", "p" * 17)]      # a password longer than 16
    for oid, kind, value in refused:
        before = store.read_bytes()
        assert "badValue" in set_(board, oid, kind, value), (oid, value)
        assert store.read_bytes() == before
    assert "KASSETNUM=" not in board.usb_log("p1")
    # The password: never shown, and the Port Monitor MIB stops naming the community.
    assert "= Hex-STRING: 2A 2A 2A 2A 2A" in set_(board, f"{PRIVATE}.1.18.0", "s", "secret")
    ppm = "1.3.6.1.4.1.2699.1.2.1.2.1.1.7.1"
    assert values(board, "snmpget", ppm)[ppm] == b"*****"
    # The restart action answers first, then the device restarts.
    starts = board.starts
    out = set_(board, f"{PRIVATE}.8.1.0", "i", "10", community="secret")
    assert "INTEGER: 254" in out, out
    board.wait_for_starts(starts + 1, timeout=60)
