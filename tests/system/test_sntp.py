"""SNTP time: the board's clock follows a time server through the board's
clock seam alone, and times show in the chosen zone.

chronyd (unpacked by scripts/install-deps.sh into /opt/printsrv-test/chrony,
never installed) serves this machine's time in the client namespace without
ever touching the clock (-x); dnsmasq names it ntp.printsrv.test.  The host
board writes each clock set to sim/clock.log; the machine's own clock never
moves.  tests/system/sntp_peer.py answers with odd replies first, then with a
time a day ahead, over IPv6.
"""

import base64
import email
import email.utils
import json
import re
import subprocess
import time
from datetime import datetime
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

import runner
from conftest import wait_until
from board_client import SENDMAIL_PORT, listening, sendmail, start_board
from dnsmasq_peer import BOARD_IP, CLIENT_IP, Dnsmasq
from test_raw_print import PRINTER, PRODUCT

CHRONYD = "/opt/printsrv-test/chrony/usr/sbin/chronyd"
HERE = Path(__file__).resolve().parent
SINK = HERE / "smtp_sink.py"
ODD_PEER = HERE / "sntp_peer.py"
DATE_ROW = re.compile(r"<TR><TD> Date and time<TD> ([^<\n]*)")


def clock_offset():
    """This machine's realtime clock minus its monotonic clock: a step of
    the machine's clock changes it."""
    return time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_MONOTONIC)


def assert_between(value, before, after, what):
    """value, a time of the board's, stems from an event that came after the
    machine time before and before the machine time after: it lies between
    them, widened by a shown time's whole seconds and by the wait of the server's answer: the board sets the
    server's transmit time when it takes the answer, so on a loaded machine
    its clock runs behind by as long as the answer waited (over two seconds
    on two busy processors).  A zone or a day wrong is still far outside."""
    assert before - 10 <= value <= after + 1, (what, before, value, after)


def clock_sets(board):
    text = board.read_board_file("/sim/clock.log", default="")
    if isinstance(text, bytes):
        text = text.decode()
    return [float(m) for m in re.findall(r"^set (\d+\.\d{6})$", text, re.M)]


def page_time(board):
    """The "Date and time" of status/general_en.html."""
    r = board.client_run(["curl", "-s", "--max-time", "20",
                          f"http://{BOARD_IP}/status/general_en.html"])
    m = DATE_ROW.search(r.stdout)
    assert m, r.stdout[-2000:]
    return m.group(1)


def parse_page_time(text):
    """"2024-01-01T01:00:00+0100 CET" as a time (the zone's name aside)."""
    return datetime.strptime(text.rsplit(" ", 1)[0], "%Y-%m-%dT%H:%M:%S%z")


SETTINGS = {"ip_bootp": "off", "ip_dhcp": "off", "dns_primary": CLIENT_IP, "sntp": "on",
            "sntp_server": "ntp.printsrv.test", "time_zone": "CET/CEST (EU)",
            "nf_smtp_srv": CLIENT_IP}


def start_chronyd(board):
    """chronyd in the board's client namespace, serving this machine's time
    at stratum 8; it never touches the clock (-x) and ends after 600 s."""
    d = board.workdir
    conf = d / "chrony.conf"
    conf.write_text(f"local stratum 8\nallow 198.51.100.0/24\ncmdport 0\nbindcmdaddress /\n"
                    f"pidfile {d / 'chronyd.pid'}\n")
    board.client_popen([CHRONYD, "-d", "-x", "-u", "root", "-t", "600", "-f", str(conf)],
                       stdout=subprocess.DEVNULL, stderr=open(d / "chronyd.log", "w"))
    wait_until(lambda: ":123 " in board.client_run(["ss", "-lun"]).stdout, "chronyd")


class Timed:
    """The shared board: dnsmasq, chronyd and aiosmtpd, then printsrv."""

    def __init__(self, workdir):
        self.machine_offset = clock_offset()
        self.mails = workdir / "mails"
        self.board = start_board(
            workdir / "board", files={"/etc/host_test_services": f"sendmail {SENDMAIL_PORT} 4\n"},
            before=self.start_peers, ready=r"host test service test_sendmail on port",
            params=SETTINGS, product=PRODUCT, usb_printers=[PRINTER])

    def start_peers(self, b):
        """dnsmasq, chronyd and the mail sink, before printsrv starts."""
        self.dns = Dnsmasq(b)
        start_chronyd(b)
        self.started = time.time()
        self.mails.mkdir()
        sink = b.client_popen(["/usr/bin/python3", str(SINK), "--out", str(self.mails)],
                              stdout=subprocess.PIPE, text=True)
        assert sink.stdout.readline().strip() == "listening"


@pytest.fixture(scope="module")
def timed(tmp_path_factory):
    t = Timed(tmp_path_factory.mktemp("timed"))
    yield t
    print(t.board.logs(60))
    t.board.close()
    assert "ERROR: AddressSanitizer" not in t.board.output()


def test_the_clock_follows_the_server_through_the_seam(timed):
    b = timed.board
    sets = wait_until(lambda: clock_sets(b), "a clock set", 30)
    # The server's transmit time, fraction and all: chronyd serves this
    # machine's clock, so the time set lies between the server's start and now.
    assert timed.started - 0.01 <= sets[0] <= time.time() + 0.01, (timed.started, sets[0])
    assert timed.dns.queries("ntp.printsrv.test") >= 1
    # The machine's clock never moved, and printsrv may not move it.
    assert abs(clock_offset() - timed.machine_offset) < 0.2
    status = Path(f"/proc/{b.pid}/status").read_text()
    for field in ("CapBnd", "CapEff", "CapPrm"):
        value = int(re.search(rf"^{field}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        assert not value & (1 << 25), f"{field} holds CAP_SYS_TIME"


def test_the_status_page_shows_local_time(timed):
    wait_until(lambda: clock_sets(timed.board), "a clock set", 30)
    before = time.time()
    shown = parse_page_time(page_time(timed.board))
    assert_between(shown.timestamp(), before, time.time(), "the page's time")
    berlin = datetime.now(ZoneInfo("Europe/Berlin"))
    assert shown.utcoffset() == berlin.utcoffset()
    assert page_time(timed.board).endswith(berlin.strftime("%z %Z"))


def test_jobs_show_their_local_creation_time(timed):
    # The job's seconds count from the program's start, not the machine's.
    b = timed.board
    wait_until(lambda: clock_sets(b), "a clock set", 30)
    listening(b, (9100,))
    before = time.time()
    b.client_run(["nc", "-N", BOARD_IP, "9100"], input="timed job\n", timeout=30, check=True)
    b.wait_for_output(r"tcpd: job \d+ from .* completed", timeout=30)
    after = time.time()
    page = b.client_run(["curl", "-s", "--max-time", "20",
                         f"http://{BOARD_IP}/status/jobs.html"]).stdout
    m = re.search(r"<TR ALIGN=CENTER><TD>\d+<TD>[^<]*<TD>TCP/IP<TD>.*?<TD>(\d{4}-[^<]+)<TD>",
                  page)
    assert m, page[-2000:]
    assert_between(parse_page_time(m.group(1)).timestamp(), before, after, m.group(1))


def test_mails_carry_a_date_line(timed):
    wait_until(lambda: clock_sets(timed.board), "a clock set", 30)
    before = time.time()
    assert sendmail(timed.board, subject="dated") == "sent"
    after = time.time()
    record = json.loads(sorted(timed.mails.glob("*.json"))[-1].read_text())
    mail = email.message_from_bytes(base64.b64decode(record["data"]))
    date = email.utils.parsedate_to_datetime(mail["Date"])
    assert_between(date.timestamp(), before, after, mail["Date"])
    assert re.search(r"[+-]\d{4} \(CES?T\)$", mail["Date"]), mail["Date"]


def job_rows(board):
    """(id, state, creation time) of every row of status/jobs_en.html."""
    page = board.client_run(["curl", "-s", "--max-time", "20",
                             f"http://{BOARD_IP}/status/jobs_en.html"]).stdout
    return [(int(m[0]), m[1], m[2]) for m in re.findall(
        r"<TR ALIGN=CENTER><TD>(\d+)<TD>([^<]*)<TD>[^<]*<TD>.*?<TD>.*?<TD>\d+<TD>\d+<TD>([^<]*)<TD>",
        page, re.S)]


def test_after_a_restart_earlier_jobs_show_no_time_and_a_cut_job_stays_ended(timed):
    # Last of the shared board's tests: it restarts the board.
    b = timed.board
    wait_until(lambda: job_rows(b) and all(t for _, _, t in job_rows(b)), "a timed job")
    b.usb_control("p1 write hold")
    nc = b.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    nc.stdin.write(b"cut" * 40000)
    nc.stdin.flush()
    wait_until(lambda: any(s == "processing" for _, s, _ in job_rows(b)), "the held job")
    before = job_rows(b)
    sets = len(clock_sets(b))
    b.stop()
    nc.kill()
    nc.wait()
    mark = b.mark()
    b.start()
    b.wait_for_output(runner.BANNER, since=mark, timeout=30)
    wait_until(lambda: len(clock_sets(b)) > sets, "the clock set after the restart", 30)
    after = {i: (s, t) for i, s, t in job_rows(b)}
    assert all(after[i][1] == "" for i, _, _ in before), after
    cut = next(i for i, s, _ in before if s == "processing")
    assert after[cut][0] == "cancelled"  # the stop ended it; it is not taken up again
    listening(b, (9100,))
    b.client_run(["nc", "-N", BOARD_IP, "9100"], input="after\n", timeout=30, check=True)
    newest = wait_until(lambda: [r for r in job_rows(b) if r[0] > cut and r[1] == "completed"],
                        "the job after the restart")
    assert newest[0][2], newest


def test_zones(make_board):
    """A zone is chosen at the start: four boards, started side by side."""
    cases = [
        (dict(time_zone="CST UTC+8:00"), "+0800 CST"),
        (dict(time_zone="CST"), "-0600 CST"),  # the bare name keeps its first row
        (dict(time_zone="", sntp_tzone="5"), None),  # CET/CEST (EU)
        (dict(time_zone="Mars/Olympus"), "+0000 UTC"),
    ]
    boards = []
    for settings, _ in cases:
        b = make_board(board_addr=None, args=["-I", BOARD_IP],
                       params={**SETTINGS, "sntp_server": CLIENT_IP, **settings})
        b.setup()
        start_chronyd(b)
        b.start()
        boards.append(b)
    for b, (settings, shown) in zip(boards, cases):
        wait_until(lambda: clock_sets(b), "a clock set", 60)
        text = page_time(b)
        expected = shown or datetime.now(ZoneInfo("Europe/Berlin")).strftime("%z %Z")
        assert text.endswith(expected), (settings, text)


def test_odd_replies_then_a_day_ahead_over_ipv6(make_board):
    # The board's own settle wait: with the tests' short one the first query
    # can go out while the new IPv6 address is still in its duplicate check.
    b = make_board(board_addr=None, args=["-I", BOARD_IP], net_settle_ticks=None, params={
        "ip_bootp": "off", "ip_dhcp": "off", "sntp": "on", "sntp_server": "2001:db8::1",
        "time_zone": "GMT", "ipv6": "on", "ipv6_addr": "2001:db8::2", "ipv6_plen": "64",
        "ipv6_auto": "off"})
    b.setup()
    b.client_run(["ip", "-6", "addr", "add", "2001:db8::1/64", "dev", b.client_ifname, "nodad"],
                 check=True)
    log = b.workdir / "sntp_peer.log"
    log.touch()
    peer = b.client_popen(["/usr/bin/python3", str(ODD_PEER), "2001:db8::1", str(log)],
                          stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == "listening"
    before = clock_offset()
    started = time.time()
    b.start()
    sets = wait_until(lambda: clock_sets(b), "a clock set", 60)
    lines = log.read_text().splitlines()
    assert [line for line in lines if line.startswith("reply")][:3] == [
        "reply bad", "reply bad", "reply good"]
    # Every request came over IPv6 (from the board's global or link-local address).
    assert all(":" in line.split()[1] for line in lines if line.startswith("request"))
    assert len(sets) == 1
    assert_between(sets[0] - 86400, started, time.time(), "the clock set")
    shown_from = time.time()
    shown = parse_page_time(page_time(b)).timestamp()
    assert_between(shown - 86400, shown_from, time.time(), "the page's time")
    assert abs(clock_offset() - before) < 0.2


def test_a_late_reply_leaves_the_next_exchange_in_step(make_board):
    """The answer to the first request comes after the board stopped waiting
    for it, just before the answer to the second: the late one is refused
    and the second request's own answer sets the clock, at once."""
    b = make_board(board_addr=None, args=["-I", BOARD_IP], params={
        "ip_bootp": "off", "ip_dhcp": "off", "sntp": "on", "sntp_server": CLIENT_IP,
        "time_zone": "GMT"})
    b.setup()
    log = b.workdir / "sntp_peer.log"
    log.touch()
    peer = b.client_popen(["/usr/bin/python3", str(ODD_PEER), CLIENT_IP, str(log), "--bad", "0",
                           "--late", "1"], stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == "listening"
    started = time.time()
    b.start()
    sets = wait_until(lambda: clock_sets(b), "a clock set", 30)
    replies = [line for line in log.read_text().splitlines() if line.startswith("reply")]
    assert replies[:2] == ["reply late", "reply good"]
    assert len(sets) == 1
    assert_between(sets[0] - 86400, started, time.time(), "the clock set")
