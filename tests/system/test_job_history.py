"""The job history and the accounting mails on one board: jobs from nc, IPP
and curl, the status page's table (curl), "cmd: get jobhistory" through
dovecot-pop3d answered at aiosmtpd, and the history mails of task
"Accounting" to two receivers, also across a time the SMTP server is down.
The board's language is German: the mails' lines stay English.  A second
board mails the page counter of its simulated dot4=hp printer."""

import re
import shutil
import tempfile
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import listening, start_board
from ipp_wire import NAME, attr, post as ipp_post, request
from test_http_print import post as http_post
from test_mail_commands import MailBoard, parsed, text_mail, text_of
from test_mail import BOARD_IP, CLIENT_IP, Sink, pki  # noqa: F401
from test_mib import PRINTERS, TWO_PORTS
from test_raw_print import PRODUCT

PRINT_JOB = 0x0002
ACCOUNTING = {"language": "de",
              "nf_mail_pr1": "on", "nf_mail_addr1": "acct@example.com",
              "nf_mAccHist1": "on", "nf_mAccHistCnt1": "2",
              "nf_mail_pr2": "on", "nf_mail_addr2": "two@example.com",
              "nf_mAccHist2": "on", "nf_mAccHistCnt2": "3"}
ESCAPED = "<b>&x</b>"
FORGING = "x\r\n 9; completed; forged"


def history_mails(sink, to):
    out = []
    for record in sink.messages():
        if record["rcpt_tos"] != [to]:
            continue
        m = parsed(record)
        part = next(p for p in m.walk() if p.get_filename())
        out.append((m["Subject"], part.get_filename(), text_of(part)))
    return out


def job_ids(text):
    return [int(n) for n in re.findall(r"^ (\d+); ", text, re.M)]


def nc_job(board, data):
    board.client_run(["nc", "-N", BOARD_IP, "9100"], input=data, timeout=30, check=True)


@pytest.fixture(scope="module")
def board(tmp_path_factory, pki):
    b = MailBoard(tmp_path_factory.mktemp("history"), pki, ACCOUNTING,
                  [text_mail("cmd: get jobhistory", "x\n")])
    try:
        b.board.wait_for_output(r"accounting_start: task \"Accounting\" created", timeout=60)
        listening(b.board, (9100,))
        # Four jobs before the first mail poll, 20 s after the start.
        nc_job(b.board, "plain job\n")
        for name in (ESCAPED, FORGING):
            _, r = ipp_post(b.board, request(PRINT_JOB, attr(NAME, "job-name", name)) + b"j")
            assert r.status == 0
        head, _, _ = http_post(b.board, "printer/lp1", "-H", "Vyr-Jobname: report",
                               "-H", "Content-Type: application/octet-stream",
                               "--data-binary", "http job")
        assert head.startswith("HTTP/1.1 200"), head
        wait_until(lambda: len(re.findall(r"job \d+ .*completed", b.board.output())) >= 4,
                   "four jobs", timeout=30)
        yield b
    finally:
        b.close()


def test_status_page_lists_every_job_newest_first_escaped(board):
    page = board.board.client_run(["curl", "-s", "--max-time", "20",
                                   f"http://{BOARD_IP}/status/jobs.html"]).stdout
    rows = re.findall(r"<TR ALIGN=CENTER><TD>(\d+)<TD>([^<]*)<TD>([^<]*)<TD>(.*?)<TD>(.*?)"
                      r"<TD>(\d+)<TD>(\d+)<TD>([^<]*)<TD>(\d+)", page, re.S)
    assert [int(r[0]) for r in rows] == [4, 3, 2, 1], page
    # The web server's print jobs are raw TCP/IP jobs.
    assert [r[2] for r in rows] == ["TCP/IP", "IPP", "IPP", "TCP/IP"]
    assert rows[0][3].strip() == "report"
    assert rows[2][3] == "&lt;b&gt;&amp;x&lt;/b&gt;"
    assert {r[1] for r in rows} == {"abgeschlossen"}, rows
    assert all(int(r[5]) == 1 for r in rows)  # KB rounded up
    assert all(r[7] == "" for r in rows)  # no time server answered: no times
    assert all(int(r[8]) >= 1 for r in rows)
    assert "<TH>Nr." in page


def test_the_jobhistory_command_mails_the_text_in_english(board):
    def reply():
        for record in board.sink.messages():
            m = parsed(record)
            if m["Subject"] == "Re: cmd: get jobhistory":
                return m
        return None
    m = wait_until(reply, "the jobhistory reply", timeout=90)
    part = next(p for p in m.walk() if p.get_filename())
    assert re.fullmatch(r"jobhistory_.+_lastId_\d+\.txt", part.get_filename())
    text = part.get_payload(decode=True).decode()
    lines = text.split("\r\n")
    assert lines[0] == (" No.; Status; Protocol; Name; Sender; Size[Kbyte]; Pages; "
                        "Creation time; Duration[seconds]"), text
    assert "\n" not in text.replace("\r\n", "")
    assert f"; IPP; {ESCAPED}; " in text
    assert "; IPP; x.. 9, completed, forged; " in text
    assert re.search(r"^ 1; completed; TCP/IP; [^;]*; [^;]*; 1; 0; ; \d+\r$", text, re.M), text


def listed_once(mails, count, ids):
    """The mails list the jobs ids each once, newest first in each, every mail
    at least count of them, its subject and attachment naming them."""
    seen = []
    for subject, filename, text in mails:
        listed = job_ids(text)
        m = re.fullmatch(r"Auftragsverlauf:(.+) jobs:(\d+) Rcpt:(\d) lastId:(\d+)", subject)
        assert m, subject
        assert int(m[2]) == len(listed) >= count and int(m[4]) == listed[0], (subject, listed)
        assert filename == f"jobhistory_{m[1]}_{m[3]}_jobs_{len(listed)}_lastId_{listed[0]}.txt"
        assert listed == sorted(listed, reverse=True)
        seen += listed
    assert sorted(seen) == ids, mails


def test_accounting_mails_each_finished_job_once_per_receiver(board):
    # Receiver 1 mails after every 2 finished jobs, receiver 2 after 3 (a
    # check may find more than that finished).
    one = wait_until(lambda: sum(len(job_ids(t)) for _, _, t in
                                 history_mails(board.sink, "acct@example.com")) >= 4 and
                     history_mails(board.sink, "acct@example.com"), "receiver 1's mails",
                     timeout=60)
    listed_once(one, 2, [1, 2, 3, 4])
    two = wait_until(lambda: history_mails(board.sink, "two@example.com"), "receiver 2")
    listed_once(two[:1], 3, sorted(job_ids(two[0][2])))
    assert 3 in job_ids(two[0][2])
    # With the SMTP server down nothing comes; once it is back the same jobs do.
    board.sink.stop()
    shutil.rmtree(board.sink.out, ignore_errors=True)
    mark = board.board.mark()
    nc_job(board.board, "five\n")
    nc_job(board.board, "six\n")
    board.board.wait_for_output(r"history mail to receiver 1 was not sent", timeout=30,
                                since=mark)
    board.sink = Sink(board.board, Path(tempfile.mkdtemp(prefix="printsrv-sink-")))
    again = wait_until(lambda: history_mails(board.sink, "acct@example.com"),
                       "the mail after the server's return", timeout=60)
    assert len(again) == 1, again
    listed_once(again, 2, [5, 6])


def test_page_counter_mails_follow_the_printers_count(tmp_path):
    """A dot4=hp printer's life count: the first check mails, two more pages
    mail again, and a port without a printer mails nothing."""
    # The board's accounting task checks every 10 s; this one every 0.2 s.
    made = {}
    b = start_board(tmp_path / "board",
                    {"pp1_1284_4": "on", "ip_bootp": "off", "ip_dhcp": "off",
                     "nf_smtp_srv": CLIENT_IP, "sys_name": "desk", "nf_mail_pr1": "on",
                     "nf_mail_addr1": "pages@example.com", "nf1_mAccPCnt1": "on",
                     "nf1_mAccPCntCnt1": "2"},
                    before=lambda b: made.update(sink=Sink(b, tmp_path / "mails")),
                    ready=r"dot4: port 0: session up", product=PRODUCT,
                    usb_printers=["p1 bus=3 port=1 dot4=hp"],
                    env={"PRINTSRV_ACCT_CHECK_TICKS": "20"})
    sink = made["sink"]
    try:
        b.usb_control("p1 dot4 mib pages 5")

        def subjects():
            return [parsed(r)["Subject"] for r in sink.messages()]
        first = wait_until(subjects, "the first page counter mail", timeout=60)
        assert re.fullmatch(r"Page counter .*@desk pages:5", first[0]), first
        b.usb_control("p1 dot4 mib pages 7")
        again = wait_until(lambda: len(subjects()) >= 2 and subjects(), "the second mail",
                           timeout=60)
        assert again[1].endswith("@desk pages:7"), again
        b.usb_control("p1 unplug")
        b.usb_control("p1 dot4 mib pages 20")
        time.sleep(1)  # five of the task's checks: nothing comes
        assert len(subjects()) == 2, subjects()
    finally:
        if sink:
            sink.stop()
        print(b.logs(40))
        b.close()


def test_two_ports_an_lpr_job_and_a_held_job_mailed_once_it_ends(tmp_path):
    """On a board with two USB printer ports the table has its port column;
    LPRng's lpr gives an LPR job; a job the printer holds is not mailed while
    it runs and comes, finished, in a later mail."""
    made = {}
    b = start_board(tmp_path / "board",
                    {"ip_bootp": "off", "ip_dhcp": "off", "nf_smtp_srv": CLIENT_IP,
                     "lp2_prt_port": "2", "nf_mail_pr1": "on", "nf_mail_addr1": "acct@example.com",
                     "nf_mAccHist1": "on", "nf_mAccHistCnt1": "1"},
                    before=lambda b: made.update(sink=Sink(b, tmp_path / "mails")),
                    ready=r"accounting_start: task \"Accounting\" created", ports=(9100,),
                    product=TWO_PORTS, usb_printers=PRINTERS)
    sink = made["sink"]
    conf = tmp_path / "lprng"
    conf.mkdir()
    try:
        b.usb_control("p1 write hold")
        held = b.client_popen(["sh", "-c",
                               f"head -c 3000000 /dev/zero | nc -N -w 60 {BOARD_IP} 9100"])
        b.wait_for_output(r"job 1 processing-stopped", timeout=30)
        doc = tmp_path / "doc.txt"
        doc.write_text("lpr job\n")
        r = b.client_run(runner.lprng_command(conf, "lpr", f"-Plp2@{BOARD_IP}", str(doc)),
                         timeout=60)
        assert r.returncode == 0, r
        mails = wait_until(lambda: history_mails(sink, "acct@example.com"), "the first mail",
                           timeout=60)
        assert job_ids(mails[0][2]) == [2], mails  # the held job runs: not listed
        assert mails[0][2].splitlines()[0].startswith(" No.; Status; Port; Protocol;")
        assert re.search(r"^ 2; completed; [^;]+; LPR; [^;]*doc\.txt; ", mails[0][2], re.M), mails

        page = b.client_run(["curl", "-s", "--max-time", "20",
                             f"http://{BOARD_IP}/status/jobs.html"]).stdout
        rows = re.findall(r"<TR ALIGN=CENTER><TD>(\d+)<TD>([^<]*)<TD>([^<]*)<TD>([^<]*)<TD>",
                          page)
        assert [(int(r[0]), r[3]) for r in rows] == [(2, "LPR"), (1, "TCP/IP")], page
        assert rows[0][2] != rows[1][2] and all(r[2] for r in rows), rows  # the ports' names
        assert "<TH>Printer Port" in page

        b.usb_control("p1 write release")
        assert held.wait(timeout=60) == 0
        later = wait_until(lambda: len(history_mails(sink, "acct@example.com")) >= 2 and
                           history_mails(sink, "acct@example.com"), "the held job's mail",
                           timeout=60)
        assert [job_ids(t) for _, _, t in later] == [[2], [1]], later
        assert re.search(r"^ 1; completed; [^;]+; TCP/IP; ", later[1][2], re.M), later
    finally:
        if sink:
            sink.stop()
        print(b.logs(60))
        b.close()
