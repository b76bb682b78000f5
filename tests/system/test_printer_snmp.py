"""Printer-side SNMP end to end: an `Osva` printer on the kernel IEEE 1284.4
port (product letter "R") and in a USB 1284.4 session talks SNMP back to the
board.  Its alert and counter traps reach snmptrapd and the mail sink in the
client namespace, the board synchronises the printer's tables at attach,
and the printer's own requests are answered within its view and only while
pp1_panel is on."""

import contextlib
import email
import base64
import json
import re
import subprocess
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import start_board, stored

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
SINK = Path(__file__).with_name("smtp_sink.py")
TULM_PRINTER = "tp1 id=MFG:Tessane;MDL:Kernel Dot4 Sim;CMD:PJL,OSVA;CLS:PRINTER;"
ALERTS = "1.3.6.1.4.1.4871.4.1.1"
COUNTERS = "1.3.6.1.4.1.4871.4.2.1"
TRAP_LINE = re.compile(r"^TRAP generic=(\d+) specific=\.?(\d+) enterprise=(\S+) community=(\S*) "
                       r"vars=(.*)$", re.M)

SETTINGS = {
    "pp1_1284_4": "on",
    "nf_trap_pr1": "on", "nf_trap_ip1": CLIENT_IP, "nf_trap_com1": "printertraps",
    "nf1_trap_list1": "1",
    "nf_mail_pr1": "on", "nf_mail_addr1": "alerts@example.org", "nf_smtp_srv": CLIENT_IP,
    "nf1_mail_list1": "1",
    "nf1_mAccPCnt1": "on", "nf1_mAccPCntIdx1": "1", "nf1_mAccPCntCnt1": "100",
}


# The window of the bounds on a printer's mails and forwarded traps: about 16 s
# for the kernel-port board, not a minute; a trap flood still fits in it.
TRAP_WINDOW_TICKS = 1500


class Printer:
    """A board with its `Osva` printer and the peers in the client namespace."""

    def __init__(self, kind, workdir, settings=None):
        self.kind = kind
        self.workdir = workdir
        if kind == "tulm":
            options = dict(product={"printer_ports": "1", "device_types": "R"},
                           tulm_printer=TULM_PRINTER,
                           env={"PRINTSRV_PRINTER_TRAP_WINDOW_TICKS": str(TRAP_WINDOW_TICKS)})
        else:
            options = dict(product={"hw_project": "303", "hw_major": "1"},
                           usb_printers=["p1 bus=3 port=1 dot4=osva"])
        # Set up here; start() starts printsrv and then the peers.
        self.board = start_board(workdir, {**SETTINGS, **(settings or {})}, start=False,
                                 **options)
        self.sink_dir = workdir / "sink"
        self.sink_dir.mkdir()
        self.trap_log = workdir / "traps.log"
        self.trap_log.touch()

    def start(self):
        b = self.board
        b.start()
        b.wait_for_output(runner.BANNER, timeout=30)
        conf = self.workdir / "snmptrapd.conf"
        conf.write_text("disableAuthorization yes\n")
        fmt = "TRAP generic=%w specific=%q enterprise=%N community=%u vars=%v\\n"
        b.client_popen(["snmptrapd", "-f", "-n", "-On", "-C", "-c", str(conf), "-F", fmt,
                        "-Lf", str(self.trap_log), f"udp:{CLIENT_IP}:162"])
        self.sink = b.client_popen(["/usr/bin/python3", str(SINK), "--out", str(self.sink_dir)],
                                   stdout=subprocess.PIPE, text=True)
        assert self.sink.stdout.readline().strip() == "listening"
        wait_until(lambda: ":162 " in b.client_run(["ss", "-lun"]).stdout, "snmptrapd")

    def control(self, line):
        if self.kind == "tulm":
            self.board.tulm_control(line)
        else:
            self.board.usb_control("p1 dot4 " + line)

    def log(self):
        if self.kind == "tulm":
            return self.board.read_board_file("/sim/tulm/tp1.log", "")
        return self.board.usb_log("p1")

    def traps(self):
        """The printer traps snmptrapd logged (not the board's start trap)."""
        return [t for t in TRAP_LINE.findall(self.trap_log.read_text())
                if t[2] == ".1.3.6.1.4.1.4871"]

    def mails(self):
        out = []
        for p in sorted(self.sink_dir.glob("*.json")):
            record = json.loads(p.read_text())
            out.append((record["rcpt_tos"],
                        email.message_from_bytes(base64.b64decode(record["data"]))))
        return out

    def answers(self):
        return re.findall(r"p2h answer (tag=.*)$", self.log(), re.M)

    def request(self, words, count_before=None):
        """One request of the printer; its answer line."""
        before = len(self.answers()) if count_before is None else count_before
        self.control("request " + words)
        return wait_until(lambda: len(self.answers()) > before and self.answers()[before],
                          f"the answer to {words}")

    def synced(self):
        log = self.log()
        return all(f"snmp set {table}.3.{r} -> " in log
                   for table in (ALERTS, COUNTERS) for r in (1, 2, 3))


def body(message):
    return message.get_payload(decode=True).decode("utf-8", "replace")


@contextlib.contextmanager
def started(p, what):
    """The printer's board started and synchronised (what: the wait's name);
    its log's tail shown and the board closed at the end."""
    try:
        p.start()
        wait_until(p.synced, what, 90)
        yield p
    finally:
        print(p.board.logs(60))
        p.board.close()


@pytest.fixture(scope="module", params=["tulm", "usb"])
def printer(request, tmp_path_factory):
    p = Printer(request.param, tmp_path_factory.mktemp(request.param))
    with started(p, "the synchronisation of the alert table"):
        yield p


def test_the_start_names_the_ports_with_printer_tasks(printer):
    assert "snmp_start_port_tasks: printer SNMP tasks for ports 1" in printer.board.output()
    if printer.kind == "tulm":
        # pp1_1284_4 only switches the tasks on the kernel port: no session.
        assert "Dot4Session" not in printer.board.output()


def test_the_sync_tells_the_printer_its_listed_rows(printer):
    log = printer.log()
    assert f"snmp set {ALERTS}.3.1 -> {ALERTS}.3.1 = 1" in log
    assert f"snmp set {ALERTS}.3.2 -> {ALERTS}.3.2 = 0" in log
    assert f"snmp set {ALERTS}.3.3 -> {ALERTS}.3.3 = 0" in log
    assert f"snmp set {COUNTERS}.3.1 -> {COUNTERS}.3.1 = 1" in log
    assert f"snmp set {COUNTERS}.3.2 -> {COUNTERS}.3.2 = 0" in log


def test_a_listed_alert_reaches_snmptrapd_the_sink_and_the_status_page(printer):
    traps_before, mails_before = len(printer.traps()), len(printer.mails())
    printer.control("mib fault cover on")
    trap = wait_until(lambda: len(printer.traps()) > traps_before and printer.traps()[-1],
                      "the forwarded trap")
    generic, specific, enterprise, community, varbinds = trap
    assert (generic, specific, enterprise, community) == ("6", "3", ".1.3.6.1.4.1.4871",
                                                          "printertraps")
    assert f".{ALERTS}.1.1 = INTEGER: 1" in varbinds
    assert f".{ALERTS}.2.1 = INTEGER: 1" in varbinds
    assert 'STRING: "Cover open"' in varbinds
    wait_until(lambda: len(printer.mails()) > mails_before, "the alert mail")
    [(to, message)] = printer.mails()[mails_before:]
    assert to == ["alerts@example.org"]
    assert "(X) Cover open" in body(message)
    page = printer.board.client_run(["curl", "-s", "--max-time", "20",
                                     f"http://{BOARD_IP}/status/pport_en.html"]).stdout
    assert '<font color="red"> Cover open </font>' in page

    printer.control("mib fault cover off")
    wait_until(lambda: len(printer.mails()) > mails_before + 1, "the mail of the cleared alert")
    assert "( ) Cover open" in body(printer.mails()[-1][1])


def test_an_alert_in_no_list_gives_no_trap_and_no_mail(printer):
    traps_before, mails_before = len(printer.traps()), len(printer.mails())
    printer.control("mib fault toner on")
    time.sleep(2)
    assert len(printer.traps()) == traps_before
    assert len(printer.mails()) == mails_before
    printer.control("mib fault toner off")


def test_a_counter_mails_once_its_step_has_passed(printer):
    mails_before = len(printer.mails())
    # The printer tells of each count in a trap of its own, in order: a mail
    # of the first would come before the second's.
    printer.control("mib counter 1 50")  # below the step of 100 from the synchronised 0
    printer.control("mib counter 1 130")
    wait_until(lambda: len(printer.mails()) > mails_before, "the page-count mail")
    [(_, message)] = printer.mails()[mails_before:]
    assert "Pages: 130" in message["Subject"]
    assert re.search(r"^Pages:\s+130 pages", body(message), re.M)


def test_the_print_channel_row_shows_the_direct_jobs_peer(printer):
    if printer.kind != "tulm":
        pytest.skip("the connection tables are the kernel port's")
    r = printer.board.client_run(["nc", "-N", BOARD_IP, "9100"], input="a job\n", timeout=60)
    assert r.returncode == 0, r.stderr

    def row(column):
        out = printer.board.client_run(["snmpget", "-v1", "-c", "wombat", "-On", "-t", "5",
                                        BOARD_IP, f"1.3.6.1.4.1.4871.3.21.1.{column}.1"]).stdout
        m = re.search(r" = (\w+): (\S+)$", out, re.M)
        return m.groups() if m else None
    wait_until(lambda: row(2) == ("IpAddress", CLIENT_IP), "the peer's address")
    kind, port = row(3)
    assert kind == "INTEGER" and 1024 <= int(port) <= 65535
    kind, idle = row(6)
    assert kind == "INTEGER" and int(idle) >= 0


# --- The printer's own requests (kernel port, product letter "R") -------------------------

MAC = "1.3.6.1.4.1.4871.3.1.3.0"
PASSWD = "1.3.6.1.4.1.4871.3.1.18.0"
IP_ADDR = "1.3.6.1.4.1.4871.3.4.1.0"


@pytest.mark.parametrize("words", [f"get {MAC}", f"set {IP_ADDR} ip 198.51.100.77"],
                         ids=["get", "set"])
def test_with_the_panel_off_the_printer_reads_and_changes_nothing(printer, words):
    answer = printer.request(words)
    assert re.search(r"^tag=162 id=\d+ status=2 index=1 ", answer), answer
    assert "77" not in stored(printer.board).get("ip_addr", "")


@pytest.fixture(scope="module")
def tulm(tmp_path_factory):
    """A kernel-port board whose store has pp1_panel on (it applies at the start) and a
    device password."""
    p = Printer("tulm", tmp_path_factory.mktemp("requests"), {"pp1_panel": "on", "passwd": "s3cret"})
    with started(p, "the printer's tasks"):
        yield p


@pytest.mark.parametrize("words,expect", [
    (f"get {MAC}", r"status=0 index=0 " + re.escape(MAC) + r"=STRING:"),
    ("get 1.3.6.1.4.1.4871.2.2.1.2.1", r"status=2 index=1"),
    ("getnext 1.3.6.1.4.1.4871.3.99", r"status=2 index=1"),
    (f"get {PASSWD}", re.escape(PASSWD) + r"=STRING:\*\*\*\*\*$"),
], ids=["panel on", "under 4871.2", "getnext past 4871.3", "password masked"])
def test_printer_requests_with_the_panel_on(tulm, words, expect):
    answer = tulm.request(words)
    assert answer.startswith("tag=162 "), answer
    assert re.search(expect, answer), answer
    assert "s3cret" not in tulm.log()


def test_two_pdus_in_one_write_are_both_answered(tulm):
    before = len(tulm.answers())
    one = "a0 13 02 01 31 02 01 00 02 01 00 30 08 30 06 06 02 2b 06 05 00"
    two = one.replace("02 01 31", "02 01 32")
    tulm.control("p2h " + one + " " + two)
    wait_until(lambda: len(tulm.answers()) >= before + 2, "both answers")
    ids = [re.search(r"id=(\d+)", a)[1] for a in tulm.answers()[before:before + 2]]
    assert ids == ["49", "50"]


def test_an_oversized_pdu_reopens_the_channel(tulm):
    before = tulm.log().count("open snmp-p2h")
    tulm.control("p2h a0 82 08 01 " + "00 " * 2045)
    wait_until(lambda: tulm.log().count("open snmp-p2h") > before, "the channel reopened", 30)
    answer = tulm.request(f"get {MAC}")
    assert "status=0" in answer, answer


def test_unplug_ends_both_tasks_and_traps_flow_after_the_replug(tulm):
    tulm.control("unplug")
    wait_until(lambda: "Kernel Dot4 Sim" not in tulm.board.client_run(
        ["curl", "-s", "--max-time", "20", f"http://{BOARD_IP}/status/pport_en.html"]).stdout,
        "the printer detached", 60)
    opens = tulm.log().count("open trap-p2h")
    tulm.control("plug")
    wait_until(lambda: tulm.log().count("open trap-p2h") > opens, "the trap channel again", 90)
    traps_before = len(tulm.traps())
    time.sleep(1)
    tulm.control("mib fault cover on")
    wait_until(lambda: len(tulm.traps()) > traps_before, "a trap after the replug", 30)
    tulm.control("mib fault cover off")


def test_a_trap_flood_stays_within_the_bounds(tulm):
    mails_before, traps_before = len(tulm.mails()), len(tulm.traps())
    mark = tulm.board.mark()
    tulm.control("trap flood 500")  # 500 traps at one a tick
    # The window that held the rest of the flood back says so when it ends.
    tulm.board.wait_for_output(r"printer traps: port 1: \d+ mails and \d+ forwarded traps held",
                               timeout=60, since=mark)
    mails = len(tulm.mails()) - mails_before
    traps = len(tulm.traps()) - traps_before
    assert 1 <= mails <= 10, mails
    assert 1 <= traps <= 30, traps
    # snmpget still answers within its 1 s time-out, without a retry, and the
    # cache follows the last trap.
    r = tulm.board.client_run(["snmpget", "-v1", "-c", "wombat", "-t", "1", "-r", "0", BOARD_IP,
                               "1.3.6.1.2.1.1.3.0"])
    assert r.returncode == 0, r.stderr
    page = tulm.board.client_run(["curl", "-s", "--max-time", "20",
                                  f"http://{BOARD_IP}/status/pport_en.html"]).stdout
    # 500 toggles leave the cover as it was: closed.
    assert "Cover open" not in page


def test_printer_sets_the_address_with_the_panel_on(tulm):
    # Last of the module: the stored address is not the board's any more.
    answer = tulm.request(f"set {IP_ADDR} ip 198.51.100.77")
    assert re.search(r"status=0 index=0 " + re.escape(IP_ADDR) + "=IP:", answer), answer
    def address():
        text = stored(tulm.board).get("ip_addr", "")
        return [int(x) for x in text.split(".")] if text.count(".") == 3 else None
    wait_until(lambda: address() == [198, 51, 100, 77], "ip_addr stored")
    assert stored(tulm.board).get("ip_set_by") == "5"
