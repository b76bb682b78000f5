"""IEEE 1284.4 sessions end to end: a simulated USB printer with a 1284.4
peer (HP, Epson and Osva variants), pp1_1284_4 on, jobs sent with nc to port
9100.  The session comes up, print data travels on print channels under the
credit rules, and every way a session ends leaves a printer that prints."""

import os
import re
import subprocess
import time

import pytest

import runner
from conftest import wait_until
from board_client import jobs, send, start_board, wait_usb_log

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
# lp1 frames every job, so the printed bytes show the logical printer's framing.
FRAMING = b"lp1_job_start\0<start>\0lp1_job_end\0<end>\0"
SESSION_ON = b"pp1_1284_4\0on\0"

# Per variant: the Init revision, the lookup lines and the channel form.
VARIANTS = {
    "hp": (r"< init rev 0x20", [r"< get_service_name 1 -> HP-MESSAGE",
                                r"< get_service_name 2 -> PRINT"], r"standard form"),
    "epson": (r"< init rev 0x10", [r"< get_socket_id EPSON-MIB -> 3",
                                   r"< get_socket_id EPSON-DATA -> 64"], r"epson form"),
    "osva": (r"< init rev 0x20", [r"< get_socket_id OSVA-SNMP-H2P -> 18",
                                  r"< get_socket_id OSVA-PRINT -> 16"], r"standard form"),
}


def count(board, pattern):
    return len(re.findall(pattern, board.usb_log("p1"), re.M))


def start(make_board, variant, store=FRAMING + SESSION_ON, extra=""):
    return start_board(make_board, store, ports=(9100,), product=PRODUCT,
                       usb_printers=[f"p1 bus=3 port=1 dot4={variant} {extra}"])


def session_up(board, times=1):
    wait_until(lambda: board.output().count("dot4: port 0: session up") >= times,
               lambda: "the session; log tail:\n" + board.usb_log("p1")[-3000:], timeout=60)


@pytest.mark.parametrize("variant", sorted(VARIANTS))
def test_session_carries_jobs_byte_exact_on_their_own_print_channels(make_board, variant):
    init, lookups, form = VARIANTS[variant]
    board = start(make_board, variant)
    session_up(board)
    log = board.usb_log("p1")
    assert re.search(init, log)
    for line in lookups:
        assert re.search(line, log), line
    assert re.search(r"< open \d+/\d+ \S+ " + form, log)

    first = os.urandom(200_000) + b"\x1b%-12345X\0\xff"
    second = b"second job\f" * 3000
    for data in (first, second):
        r = send(board, data)
        assert r.returncode == 0, r.stderr
    wait_until(lambda: len(jobs(board)) == 2, "both jobs")
    assert [j[1:] for j in jobs(board)] == [("completed", len(first)), ("completed", len(second))]
    assert board.usb_received("p1") == b"<start>" + first + b"<end><start>" + second + b"<end>"
    assert count(board, r"credit violation") == 0
    # Each job opened and closed its own print channel (the start did so once
    # too); the management channel was opened once and stays open.
    print_socket = {"hp": 2, "epson": 64, "osva": 16}[variant]
    assert count(board, rf"< open \d+/{print_socket} ") == 3
    assert count(board, rf"< close \d+/{print_socket}$") == 3
    management = {"hp": 1, "epson": 3, "osva": 18}[variant]
    assert count(board, rf"< open \d+/{management} ") == 1
    assert count(board, rf"< close \d+/{management}$") == 0
    wait_usb_log(board, "p1", r"< keepalive credit")


def feed_job(board, first, rest_after=None):
    """A job whose client sends `first` now and the rest when told; returns
    (process, send_rest)."""
    proc = board.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    proc.stdin.write(first)
    proc.stdin.flush()

    def send_rest(rest=b""):
        try:
            proc.stdin.write(rest)
            proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass
    return proc, send_rest


def test_job_waits_while_credit_is_withheld_and_completes_when_it_returns(make_board):
    board = start(make_board, "hp")
    session_up(board)
    first, rest = os.urandom(300_000), os.urandom(700_000)
    proc, send_rest = feed_job(board, first)
    wait_until(lambda: len(board.usb_received("p1")) > 100_000, "the job's first data")
    board.usb_control("p1 dot4 credit hold")
    send_rest(rest)
    wait_usb_log(board, "p1", r"< credit_request \d+/2 standard form -> 0")
    time.sleep(1)  # without credit the rest would have gone through in this time
    assert jobs(board) == []
    board.usb_control("p1 dot4 credit give")
    wait_until(lambda: jobs(board), "the job's end", timeout=60)
    proc.wait(30)
    assert jobs(board) == [(1, "completed", len(first) + len(rest))]
    assert board.usb_received("p1") == b"<start>" + first + rest + b"<end>"
    assert count(board, r"credit violation") == 0


# How a running session ends, and what the board says then.
ENDS = {
    "exit": ("p1 dot4 exit", r"the printer ended the session"),
    "error 5": ("p1 dot4 error 5", r"session error 5"),
    "silent printer": ("p1 dot4 silent on", r"keep-alive failed"),
    "unplug": ("p1 unplug", None),
}


@pytest.mark.parametrize("end", sorted(ENDS))
def test_session_end_aborts_the_cut_job_and_the_next_job_prints(make_board, end):
    command, said = ENDS[end]
    board = start(make_board, "hp")
    session_up(board)
    board.usb_control("p1 dot4 credit hold")  # the job waits for credit meanwhile
    proc, send_rest = feed_job(board, os.urandom(100_000))
    wait_usb_log(board, "p1", r"< credit_request \d+/2 standard form -> 0")
    board.usb_control(command)
    if said:
        board.wait_for_output(said, timeout=30)
    wait_until(lambda: jobs(board), "the cut job's end", timeout=40)
    # Cut off, never reported as printed: the pumps cancel a job whose
    # printer went away and abort one whose write failed.
    assert jobs(board)[0][1] in ("aborted", "canceled")
    send_rest()
    proc.kill()
    board.usb_control("p1 dot4 credit give")
    if end == "unplug":
        board.usb_control("p1 plug")
    session_up(board, times=2)
    before = len(board.usb_received("p1"))
    data = b"after the end\f" * 2000
    assert send(board, data).returncode == 0
    wait_until(lambda: len(jobs(board)) == 2, "the next job")
    assert jobs(board)[1][1:] == ("completed", len(data))
    assert board.usb_received("p1")[before:] == b"<start>" + data + b"<end>"


@pytest.mark.parametrize("case", ["no services", "pp1_1284_4 off"])
def test_printer_without_a_session_prints_raw(make_board, case):
    store = FRAMING + (b"pp1_1284_4\0off\0" if case == "pp1_1284_4 off" else SESSION_ON)
    board = start(make_board, "hp", store=store)
    if case == "no services":
        session_up(board)
        board.usb_control("p1 dot4 services none")
        board.usb_control("p1 replug")
        board.wait_for_output(r"dot4: port 0: no session", timeout=60)
        wait_until(lambda: count(board, r"^claim 0$") >= 3, "the raw restart")
    else:
        wait_until(lambda: count(board, r"^claim 0$") >= 1, "the printer's claim")
    before = len(board.usb_received("p1"))
    data = b"raw job\f" * 5000
    assert send(board, data).returncode == 0
    wait_until(lambda: jobs(board), "the job")
    assert jobs(board) == [(1, "completed", len(data))]
    assert board.usb_received("p1")[before:] == b"<start>" + data + b"<end>"
    if case == "pp1_1284_4 off":
        assert count(board, r"dot4 session begins") == 0


@pytest.mark.parametrize("close", [False, True])
def test_printer_opened_echo_channel_gets_its_text_back(make_board, close):
    board = start(make_board, "hp")
    session_up(board)
    board.usb_control("p1 dot4 echo 1024" + (" close" if close else ""))
    wait_usb_log(board, "p1", r"^dot4 echo complete$")
    assert count(board, r"^dot4 echo mismatch$") == 0
    if close:
        # The printer closed while its data was queued: the reply came after
        # the echo task had read everything.
        wait_usb_log(board, "p1", r"< reply 0x82 result 0")
        log = board.usb_log("p1")
        assert log.index("dot4 echo complete") < log.rindex("< reply 0x82 result 0")


def test_osva_printer_web_page_comes_through_the_http_channel(make_board):
    board = start(make_board, "osva")
    session_up(board)
    # Twice: each pass-through opens the HTTP channel and closes it again.
    for _ in range(2):
        r = subprocess.run(board.client_command([
            "curl", "-s", "-i", "--max-time", "20", f"http://{BOARD_IP}/peripheral1/"]),
            capture_output=True, timeout=30)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200 OK"), r.stdout[-2000:]
        assert b"<h1>Simulated OSVA printer</h1>" in body
    assert count(board, r"< data \d+/17 OSVA-HTTP \d+ bytes") >= 2
    assert count(board, r"> http page") == 2
    wait_usb_log(board, "p1", r"< close \d+/17$", count=2)  # once the client has gone
