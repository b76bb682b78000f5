"""The PJL status monitor end to end: a simulated PJL printer on a USB port
with pp1_pjl on (raw, and carried by an IEEE 1284.4 session), jobs sent with
nc to port 9100, the status page through curl and the media columns through
snmpwalk in the client namespace.  The printer's log shows the queries it got;
its status codes, hostile replies and page counts come back through the
monitor."""

import os
import re
import signal
import struct
import subprocess

import pytest

import runner
from conftest import ui_text, wait_until
from board_client import start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
STORE = {"pp1_pjl": "on", "ip_bootp": "off", "ip_dhcp": "off"}
START_BATCH = ["INFO CONFIG", "INFO STATUS", "INFO PAGECOUNT", "INFO KINTRAYSTATUS",
               "INFO VARIABLES", "INFO KVARIABLES"]
SECOND_BATCH = ["USTATUS DEVICE=ON", "USTATUS PAGE=ON", "USTATUS JOB=ON", "INFO KCONFIG",
                "DINQUIRE KASSETNUM", "INQUIRE KTONERCAPACITY"]
JOB_LINE = r"tcpd: job (\d+) from \S+ (\w+), (\d+) bytes"


def start(workdir, printer, store=STORE):
    return start_board(workdir, store, ports=(9100,), product=PRODUCT, usb_printers=[printer])


def queries(board):
    return re.findall(r"^pjl (.*)$", board.usb_log("p1"), re.M)


def wait_queries(board, wanted):
    wait_until(lambda: all(q in queries(board) for q in wanted),
               f"the queries {wanted}; log:\n" + board.usb_log("p1")[-2000:], timeout=60)


@pytest.fixture(scope="module")
def usb(tmp_path_factory):
    b = start(tmp_path_factory.mktemp("pjl"), "p1 bus=3 port=1")
    try:
        wait_queries(b, START_BATCH + SECOND_BATCH)
        yield b
    finally:
        print(b.logs(40))
        b.close()


def pport(board):
    r = board.client_run(["curl", "-s", "--max-time", "20", f"http://{BOARD_IP}/status/pport_en.html"],
                         timeout=30)
    return r.stdout


def send_job(board, data):
    subprocess.run(board.client_command(["nc", "-N", BOARD_IP, "9100"]), input=data,
                   capture_output=True, timeout=90, check=True)


def listed_pages(board, job_id):
    """The page count of a job on the status page of the jobs, None while
    it is not listed."""
    page = board.client_run(["curl", "-s", "--max-time", "20",
                             f"http://{BOARD_IP}/status/jobs.html"], timeout=30).stdout
    rows = re.findall(r"<TR ALIGN=CENTER><TD>(\d+)<TD>[^<]*<TD>[^<]*<TD>.*?<TD>.*?"
                      r"<TD>\d+<TD>(\d+)<TD>", page, re.S)
    return next((int(pages) for i, pages in rows if int(i) == job_id), None)


def wait_pages_taken(board, job_id, pages):
    """Waits until the printer's job end reply has come back and the job
    counts its pages."""
    wait_until(lambda: listed_pages(board, job_id) == pages,
               lambda: f"job {job_id} with {pages} pages, listed: {listed_pages(board, job_id)}")


def saved_pages(board, job_id):
    """The page count of a job in the table that the shut-down saved."""
    table = board.board_file("/var/JobList.1").read_bytes()
    for i in range(64):
        rec = table[16 + i * 368:16 + (i + 1) * 368]
        if struct.unpack_from("<i", rec, 12)[0] == job_id:
            return struct.unpack_from("<i", rec, 344)[0]
    return None


def test_start_batch_then_the_second_after_the_configuration_reply(usb):
    got = queries(usb)
    first = [got.index(q) for q in START_BATCH]
    second = [got.index(q) for q in SECOND_BATCH]
    assert first == sorted(first) and second == sorted(second)
    assert max(first) < min(second)


def test_media_columns_walk_to_the_printers_names_and_weights(usb):
    def walk(column):
        r = usb.client_run(["snmpwalk", "-v1", "-c", "wombat", "-On", "-t", "2", "-r", "1",
                            BOARD_IP, column], timeout=60)
        assert r.returncode == 0, r.stderr
        return re.findall(r"^\.([\d.]+) = (.*)$", r.stdout, re.M)

    names = "1.3.6.1.4.1.3952.43.21.1.1.2"
    weights = "1.3.6.1.4.1.3952.43.21.1.1.3"
    assert walk(names) == [(names + ".1.1", 'STRING: "PLAIN"'), (names + ".1.2", 'STRING: "THICK"')]
    assert walk(weights) == [(weights + ".1.1", "INTEGER: 2"), (weights + ".1.2", "INTEGER: 1")]
    trays = "1.3.6.1.4.1.3952.43.8.1.1.4"
    assert walk(trays) == [(trays + ".1.1", "INTEGER: 1"), (trays + ".1.2", "INTEGER: 2")]


def status_labels(page):
    row = re.search(r"<TR><TD>" + re.escape(ui_text("en", 107)) + r"(.*?)</TR>", page, re.S)
    return row.group(1) if row else ""


def test_status_codes_show_on_the_status_page(usb):
    usb.usb_control("p1 pjlstatus 40021 FALSE COVER OPEN")
    wait_until(lambda: ui_text("en", 46) in status_labels(pport(usb)), "cover open")
    labels = status_labels(pport(usb))
    for text_id in (38, 49, 46):  # 0x4000 service call, 0x0080 offline, 0x0008 cover open
        assert ui_text("en", text_id) in labels
    assert ui_text("en", 47) not in labels
    usb.usb_control("p1 pjlstatus2 40038 TONER LOW")  # the second code adds 0x0004
    wait_until(lambda: ui_text("en", 47) in status_labels(pport(usb)), "toner low")
    usb.usb_control("p1 pjlstatus2 0")
    usb.usb_control("p1 pjlstatus 10001 TRUE READY/TRAY 1")
    wait_until(lambda: "[READY/TRAY 1]" in pport(usb), "the display text")
    assert ui_text("en", 36) in status_labels(pport(usb))


def test_offline_and_paper_out_show_black_then_red(usb):
    # Status 0x0082: "Offline" in black, then "Paper empty" in red.
    usb.usb_control("p1 pjlstatus 16012 FALSE PAPER OUT")
    wait_until(lambda: ui_text("en", 45) in status_labels(pport(usb)), "paper out")
    assert status_labels(pport(usb)) == (f'<TD VALIGN=TOP> {ui_text("en", 49)}<BR>'
                                         f'<FONT COLOR="RED"> {ui_text("en", 45)} </FONT><BR>')
    usb.usb_control("p1 pjlstatus 10001 TRUE READY")
    wait_until(lambda: ui_text("en", 36) in status_labels(pport(usb)), "ready again")


@pytest.mark.parametrize("hostile", [
    "@PJL " + "x" * 9000,
    r"@PJL DINQUIRE KASSETNUM\f",
    r"@PJL INFO CONFIG\r\nDISPLAY CHARACTER SIZE=5000\r\n\f@PJL USTATUS DEVICE\r\nCODE=10001\r\n"
    r"DISPLAY=\"" + "D" * 3000 + r"\"\r\nONLINE=TRUE\r\n\f",
], ids=["9000 bytes without form feed", "short DINQUIRE", "display beyond its field"])
def test_hostile_replies_leave_a_monitor_that_still_works(usb, hostile):
    # Read apart from the reply that follows: the board has taken every
    # byte of it from the printer (an escape such as \f is one byte).
    mark = len(usb.usb_log("p1"))
    size = len(re.sub(r"\\x[0-9a-fA-F]{2}|\\.", "?", hostile))
    usb.usb_control("p1 back " + hostile)
    wait_until(lambda: sum(int(n) for n in re.findall(r"^bulk in \d+ -> (\d+)$",
                                                      usb.usb_log("p1")[mark:], re.M)) >= size,
               "the hostile reply read")
    marker = f"AFTER/{len(hostile)}"
    usb.usb_control(f"p1 pjlstatus 10001 TRUE {marker}")
    wait_until(lambda: f"[{marker}]" in pport(usb), "the status reply after the hostile one")


def test_three_page_job_gets_its_page_count(usb):
    send_job(usb, b"page one\fpage two\fpage three\f")
    wait_until(lambda: re.search(r"^pjl EOJ", usb.usb_log("p1"), re.M), "the job's end")
    job_id = int(wait_until(lambda: re.search(JOB_LINE, usb.output()), "the job line").group(1))
    wait_pages_taken(usb, job_id, 3)
    os.kill(usb.pid, signal.SIGINT)  # a restart: the shut-down saves the table
    usb.wait_for_starts(2, timeout=30)
    assert saved_pages(usb, job_id) == 3


def test_page_count_on_a_printer_behind_an_hp_session(tmp_path):
    b = start(tmp_path / "hp", "p1 bus=3 port=1 dot4=hp", dict(STORE, pp1_1284_4="on"))
    try:
        wait_until(lambda: "dot4: port 0: session up" in b.output(), "the session", timeout=60)
        wait_queries(b, ["INFO CONFIG"] + SECOND_BATCH[1:])
        assert "USTATUS DEVICE=ON" not in queries(b)  # asked only on a raw link
        send_job(b, b"one\ftwo\fthree\f")
        wait_until(lambda: re.search(r"^pjl EOJ", b.usb_log("p1"), re.M), "the job's end")
        job_id = int(wait_until(lambda: re.search(JOB_LINE, b.output()), "the job line").group(1))
        wait_pages_taken(b, job_id, 3)
        os.kill(b.pid, signal.SIGINT)
        b.wait_for_starts(2, timeout=30)
        assert saved_pages(b, job_id) == 3
    finally:
        print(b.logs(40))
        b.close()


def pport_row(page, label_id):
    """The cells of the printer port page's row with UI text label_id, or None."""
    row = re.search(r"<TR><TD(?: VALIGN=TOP)?>" + re.escape(ui_text("en", label_id)) +
                    r"<TD>(.*?)</TR>", page, re.S)
    return row.group(1) if row else None


def test_a_kvex_printer_shows_its_trays_toner_and_media(tmp_path):
    b = start(tmp_path / "kvex", "p1 bus=3 port=1 mfg=KVEX")
    try:
        wait_queries(b, START_BATCH + SECOND_BATCH)
        page = wait_until(lambda: (lambda p: p if "SIM-ENGINE 5" in p else None)(pport(b)),
                          "the engine version")
        assert '<TR HEIGHT="0"  BGCOLOR="grey">  <TD COLSPAN="2"> </TR>' in page
        assert pport_row(page, 116) == " SIM-ENGINE 5 "
        assert pport_row(page, 117) == " SIM-ASSET "
        assert pport_row(page, 123) == "1 TRAY1 A4 PLAIN 250<BR>2 TRAY2 LETTER THICK 500<BR>"
        assert pport_row(page, 124) == "1 TRAY1 A4 PLAIN OK<BR>2 TRAY2 LETTER THICK EMPTY<BR>"
        assert pport_row(page, 125) == "UPPER FACE DOWN"
        assert pport_row(page, 126) == "A4, LETTER"
        assert pport_row(page, 127) == "100 %"
        assert pport_row(page, 128) == "Not full"
        assert pport_row(page, 129) == "PLAIN[LIGHT] THICK[HEAVY] "
        assert pport_row(page, 118) is None  # the short engine row is the Nuv edition's
        # New levels and an asset text with markup, as the printer replies them.
        b.usb_control(r"p1 back @PJL INFO KCONFIG\r\nBLACK TONER LEVEL=LOW\r\n"
                      r"WASTE TONER LEVEL=FULL\r\n\f@PJL DINQUIRE KASSETNUM\r\n<b>A&1</b>\r\n\f")
        page = wait_until(lambda: (lambda p: p if pport_row(p, 127) == "5 %" else None)(pport(b)),
                          "the new toner level")
        assert pport_row(page, 128) == "Full"
        assert pport_row(page, 117) == " &lt;b&gt;A&amp;1&lt;/b&gt; "
    finally:
        print(b.logs(40))
        b.close()
