"""Printing by an HTTP POST to printer/lp1: curl in the client namespace
sends a file to the web server, printsrv prints it on the simulated USB
printer as one job and relays the printer's answers to curl."""

import os
import re
import socket
import subprocess
import time

import pytest

import runner

from conftest import param_store, wait_until
from test_ftp import in_client
from test_raw_print import start_printing

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
JOB_LINE = (r'httpd: job (\d+) on lp(\d) ended in state (\d+): kind (\d+), name "(.*)", '
            r'user "(.*)", host "(.*)", (\d+) bytes')
FRAMING = {"lp1_job_start": "<start>", "lp1_job_end": "<end>"}


def start(make_board, **pairs):
    return start_printing(make_board, store=param_store({**FRAMING, **pairs}), ports=(9100, 80))


@pytest.fixture
def printing(make_board):
    return start(make_board)


def http_jobs(board):
    return [(int(m[0]), int(m[1]), int(m[2]), int(m[3]), m[4], m[5], m[6], int(m[7]))
            for m in re.findall(JOB_LINE, board.output())]


def post(board, path, *opts, data_file=None, timeout=60, ns=None):
    """curl's status line and body, and its run time; curl runs in the client
    namespace (or the namespace ns)."""
    cmd = ["curl", "-s", "-i", "--max-time", "50", *opts]
    if data_file:
        cmd += ["--data-binary", f"@{data_file}"]
    started = time.monotonic()
    r = subprocess.run(board.ns_command(ns or board.client_ns, cmd + [f"http://{BOARD_IP}/{path}"]),
                       capture_output=True, timeout=timeout)
    out = r.stdout
    if out.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"):
        out = out[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body, time.monotonic() - started


def test_post_prints_the_file_byte_exact_and_curl_returns_at_once(printing, tmp_path):
    data = os.urandom(200_000) + b"\x1b%-12345X end"
    f = tmp_path / "job.bin"
    f.write_bytes(data)
    head, body, seconds = post(printing, "printer/lp1", "-H", "Vyr-Jobname: report",
                               "-H", "Vyr-User: ann", "-H", "Vyr-Machine:pc7", data_file=f)
    assert head.startswith("HTTP/1.1 200 OK"), head
    assert body == b""
    assert seconds < 10  # job_rcvtmout is 0: only the body's length ends the job
    wait_until(lambda: http_jobs(printing), "the job's end")
    assert http_jobs(printing) == [(1, 1, 9, 1, " report", " ann", "pc7", len(data))]
    assert printing.usb_received("p1") == b"<start>" + data + b"<end>"
    # A text whose first line is indented: the empty line after the head
    # still ends the head, and the whole text prints.
    text = b"\tindented first line\r\n  and the next\r\n"
    f.write_bytes(text)
    head, _, seconds = post(printing, "printer/lp1", data_file=f)
    assert head.startswith("HTTP/1.1 200 OK"), head
    assert seconds < 10
    wait_until(lambda: len(http_jobs(printing)) == 2, "the text job's end")
    assert http_jobs(printing)[1][7] == len(text)
    assert printing.usb_received("p1") == b"<start>" + data + b"<end><start>" + text + b"<end>"


def test_large_post_with_expect_continue_prints_whole_and_gets_the_answers(printing, tmp_path):
    # curl asks "Expect: 100-continue" for a body this large.  The printer
    # answers the query while the rest of the body is still on its way (at
    # 1 MB/s, as over a slow link).
    query = b"\x1b%-12345X@PJL\r\n@PJL INFO ID\r\n\x1b%-12345X"
    data = query + os.urandom(3_000_000)
    f = tmp_path / "big.bin"
    f.write_bytes(data)
    head, body, _ = post(printing, "printer/lp1", "--limit-rate", "1M", data_file=f)
    assert head.startswith("HTTP/1.1 200 OK"), head
    assert body.startswith(b"@PJL INFO ID\r\n")
    wait_until(lambda: http_jobs(printing), "the job's end")
    assert http_jobs(printing)[0][2:4] == (9, 1)
    assert http_jobs(printing)[0][7] == len(data)
    assert printing.usb_received("p1") == b"<start>" + data + b"<end>"


def test_refusals(printing, tmp_path):
    f = tmp_path / "small.bin"
    f.write_bytes(b"hello")
    # GET: 405 and nothing else.
    head, body, _ = post(printing, "printer/lp1")
    assert head.splitlines()[0] == "HTTP/1.1 405 Method Not Allowed" and body == b""
    # A chunked body: 403.
    head, _, _ = post(printing, "printer/lp1", "-H", "Transfer-Encoding: chunked", data_file=f)
    assert head.startswith("HTTP/1.1 403 Forbidden")
    # While the printer holds a job, a second POST gets 503 at once and
    # leaves no job record.
    printing.usb_control("p1 write hold")
    first = printing.client_popen(
        ["sh", "-c", f"head -c 3000000 /dev/zero | curl -s -o /dev/null --max-time 60 "
                     f"--data-binary @- http://{BOARD_IP}/printer/lp1"])
    printing.wait_for_output(r"job 1 processing-stopped", timeout=30)
    head, _, seconds = post(printing, "printer/lp1", data_file=f)
    assert head.startswith("HTTP/1.1 503 Service Unavailable") and seconds < 5
    printing.usb_control("p1 write release")
    first.wait(timeout=60)
    wait_until(lambda: http_jobs(printing), "the first job's end")
    assert [j[0] for j in http_jobs(printing)] == [1]
    head, _, _ = post(printing, "printer/lp1", data_file=f)
    assert head.startswith("HTTP/1.1 200 OK")
    wait_until(lambda: len(http_jobs(printing)) == 2, "the next job")
    assert http_jobs(printing)[1][0] == 2


def test_a_body_cut_short_is_not_printed_as_whole(printing):
    # The client names 100,000 bytes, sends 60,000 and closes its side: the
    # job is aborted, not finished as a whole one, and the client is told
    # 400 (its own fault), not 200.
    head = (f"POST /printer/lp1 HTTP/1.1\r\nHost: {BOARD_IP}\r\n"
            "Content-Length: 100000\r\n\r\n").encode()

    def send():
        with socket.create_connection((BOARD_IP, 80), timeout=30) as c:
            c.sendall(head + os.urandom(60_000))
            c.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := c.recv(4096):
                answer += chunk
            return answer

    answer = in_client(printing, send)
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer
    wait_until(lambda: http_jobs(printing), "the job's end")
    [job] = http_jobs(printing)
    assert job[2] == 8 and job[7] == 60_000, job  # aborted, with what came
    assert f"httpd: job {job[0]} cut: not printed whole, answered 400" in printing.output()


def test_peer_outside_the_access_list_is_refused(make_board, tmp_path):
    b = start(make_board, ip1_sender="203.0.113.7")
    f = tmp_path / "small.bin"
    f.write_bytes(b"hello")
    # The kernel drops the client's connections; curl in the board's own
    # namespace comes over the loopback, which it lets in, from the board's
    # address, which the list does not hold: the server's own check refuses.
    head, _, _ = post(b, "printer/lp1", data_file=f, ns=b.board_ns)
    assert head.startswith("HTTP/1.1 403 Forbidden")
    assert http_jobs(b) == []
