"""The IPP server end to end: ipptool and raw requests in the client
namespace against lp1 on a board with one simulated USB printer, on port 631
and through the web server's port 80."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_until
from board_client import start_board
from test_lpd import lpr, lprng  # noqa: F401 (a fixture)
from ipp_wire import (BOARD_IP, BOOLEAN, END, ENUM, INTEGER, JOB, KEYWORD, LANGUAGE, NAME,
                      OPERATION, PRINTER, PRINTER_URI, RANGE, SUBSCRIPTION, TEXT, URI,
                      Response, attr, client_socket, exchange, http_post, post, read_all,
                      request, split_http)

HERE = Path(__file__).resolve().parent
USB_PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
PRODUCT = {"hw_project": "303", "hw_major": "1"}
FRAMING = {"lp1_job_start": "<start>", "lp1_job_end": "<end>"}
REFUSAL = ("The ipp client is not part of the ip-sender table and therefor not permitted "
           "to print jobs !")
JOB_LINE = r"ippd: job (\d+) from \S+ (\w+), (\d+) bytes"

PRINT_JOB, VALIDATE_JOB, CANCEL_JOB, GET_JOB_ATTRIBUTES, GET_JOBS, GET_PRINTER_ATTRIBUTES = (
    2, 4, 8, 9, 10, 11)


# The board of these tests: its USB printer claimed and port 631 open.
IPP_BOARD = dict(product=PRODUCT, usb_printers=[USB_PRINTER], claim="p1", ports=(631,))


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("ipp"), FRAMING, **IPP_BOARD)
    try:
        yield b
    finally:
        print(b.logs(60))
        b.close()


def ipptool(board, test, *options, uri=PRINTER_URI, timeout=120):
    return board.client_run(["ipptool", "-t", *options, uri, str(test)], timeout=timeout)


def printed_since(board, before):
    return board.usb_received("p1")[before:]


def out_size(board):
    return len(board.usb_received("p1"))


def job_ends(board):
    return [(int(i), state, int(n)) for i, state, n in re.findall(JOB_LINE, board.output())]


def wait_job_end(board, job_id):
    return wait_until(lambda: next((e for e in job_ends(board) if e[0] == job_id), None),
                      f"the end of job {job_id}")


def job_id_of(response):
    return response.value(JOB, "job-id")


def get_job(board, job_id, *wanted):
    more = attr(INTEGER, "job-id", job_id)
    for i, name in enumerate(wanted):
        more += attr(KEYWORD, "" if i else "requested-attributes", name)
    return post(board, request(GET_JOB_ATTRIBUTES, more))[1]


# --- ipptool --------------------------------------------------------------------------------


def test_printer_attributes_for_each_version(board):
    r = ipptool(board, HERE / "ipp" / "get-printer-attributes.test")
    assert r.returncode == 0, r.stdout + r.stderr


def test_ipp_1_1_conformance_file_passes_whole(board, tmp_path):
    # ipptool opens the documents of every test while it reads the file, the
    # optional ones it skips too (PDF, PostScript, JPEG: lp1 takes none of
    # them), and Debian ships none of them: the file is read from a copy
    # with a placeholder for each.
    conformance = Path("/usr/share/cups/ipptool/ipp-1.1.test")
    shutil.copy(conformance, tmp_path)
    for name in set(re.findall(r"^\s*FILE (\w[\w.-]*)$", conformance.read_text(), re.M)):
        (tmp_path / name).write_bytes(b"placeholder\n")
    (tmp_path / "doc.txt").write_text("conformance\n")
    r = ipptool(board, tmp_path / "ipp-1.1.test", "-I", "-f", str(tmp_path / "doc.txt"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"Summary: \d+ tests, \d+ passed, 0 failed", r.stdout), r.stdout


def test_ipp_2_0_is_refused_and_nothing_else_happens(board):
    before = board.mark()
    r = ipptool(board, "/usr/share/cups/ipptool/get-printer-attributes.test", "-v")
    assert r.returncode != 0
    assert "status-code = server-error-version-not-supported" in r.stdout, r.stdout
    assert not re.search(r"ippd: job", board.output(before))


def test_a_job_through_its_operations(board, tmp_path):
    data = os.urandom(50_000)
    (tmp_path / "doc.bin").write_bytes(data)
    before = out_size(board)
    r = ipptool(board, HERE / "ipp" / "jobs.test", "-v", "-f", str(tmp_path / "doc.bin"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert printed_since(board, before) == b"<start>" + data + b"<end>"
    assert re.search(rf"job-uri \(uri\) = ipp://{BOARD_IP}/ipp/lp1/job\d+\n", r.stdout)


# -E: OPTIONS with "Upgrade: TLS/1.2", then the job over TLS on the same connection.
# ipps:// without a port: TLS from the first byte on 631; or on HTTPS's 443.
@pytest.mark.parametrize("options, uri", [((), PRINTER_URI), (("-L",), PRINTER_URI),
                                          (("-E",), PRINTER_URI),
                                          ((), f"ipps://{BOARD_IP}/ipp/lp1"),
                                          ((), f"ipps://{BOARD_IP}:443/ipp/lp1")],
                         ids=["chunked", "content-length", "upgraded-to-tls", "ipps-on-631",
                              "ipps-on-443"])
def test_print_job_arrives_byte_exact(board, tmp_path, options, uri):
    data = os.urandom(400_000) + b"\x1b%-12345X\r\n\0\xff"
    (tmp_path / "doc.bin").write_bytes(data)
    before, mark = out_size(board), board.mark()
    # By name, as the README gives it: ipptool finds its own test files.
    r = ipptool(board, "print-job.test", "-v", *options, "-f",
                str(tmp_path / "doc.bin"), uri=uri)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "status-code = successful-ok-ignored-or-substituted-attributes" in r.stdout
    assert "copies (unsupported) = unsupported" in r.stdout
    job = int(re.search(r"job-id \(integer\) = (\d+)", r.stdout).group(1))
    assert wait_job_end(board, job) == (job, "completed", len(data))
    assert printed_since(board, before) == b"<start>" + data + b"<end>"
    assert get_job(board, job, "job-state").value(JOB, "job-state") == 9
    assert "ippd: job" in board.output(mark)


# libcups with a read time-out (ipptool -T, CUPS's ipp backend) gives a read up
# when a session ticket arrives after the handshake, and ipptool then sends
# its request again without end: no server kind sends a ticket.
@pytest.mark.parametrize("port, request_text, answer", [
    (631, "GET / HTTP/1.0\r\n\r\n", "<HTML>"),
    (443, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 "),
    (990, "QUIT\r\n", "221 "),
], ids=["ipps", "https", "ftps"])
def test_no_server_kind_sends_a_session_ticket(board, port, request_text, answer):
    # -ign_eof: the client reads on until the server closes, so a ticket
    # sent before the answer would show.
    r = board.client_run(["openssl", "s_client", "-connect", f"{BOARD_IP}:{port}", "-tls1_3",
                          "-msg", "-ign_eof", "-quiet"], input=request_text, timeout=30)
    out = r.stdout + r.stderr
    assert answer in out, out
    assert "Handshake [length" in out, out  # -msg shows the handshake's messages
    assert "NewSessionTicket" not in out, out


def test_ipptool_with_a_read_time_out_prints_over_ipps(board, tmp_path):
    doc = tmp_path / "doc.txt"
    doc.write_bytes(b"ipps with a time-out\n" * 200)
    for turn in range(3):
        before, mark = out_size(board), board.mark()
        r = board.client_run(["ipptool", "-T", "5", "-tf", str(doc), f"ipps://{BOARD_IP}/ipp/lp1",
                              "print-job.test"], timeout=60)
        assert r.returncode == 0, f"turn {turn}: " + r.stdout + r.stderr
        wait_until(lambda: doc.read_bytes() in printed_since(board, before), "the document printed")
        assert "ended early" not in board.output(mark)


# --- Raw requests -----------------------------------------------------------------------------

GPA = GET_PRINTER_ATTRIBUTES
EDGE_CASES = [
    # (name, body, status)
    ("IPP/2.0", request(GPA, version=0x0200), 0x0503),
    ("an unknown operation", request(0x0005), 0x0501),
    ("Get-Notifications is not offered", request(28), 0x0501),
    ("natural language first",
     struct.pack(">HHI", 0x0101, GPA, 1) + bytes([OPERATION])
     + attr(LANGUAGE, "attributes-natural-language", "en") + bytes([END]), 0x0400),
    ("charset in upper case", request(GPA).replace(b"utf-8", b"UTF-8"), 0),
    ("another charset", request(GPA).replace(b"\x05utf-8", b"\x06koi8-r"), 0x040D),
    ("requested-attributes in Cancel-Job",
     request(CANCEL_JOB, attr(INTEGER, "job-id", 1), attr(KEYWORD, "requested-attributes", "all")),
     0x0400),
    ("printer-uri on lp9", request(GPA, uri=f"ipp://{BOARD_IP}/ipp/lp9"), 0x0400),
    ("printer-uri without /ipp", request(GPA, uri=f"ipp://{BOARD_IP}/printers/q"), 0),
    ("a range between two attributes",
     request(GPA, attr(RANGE, "page-ranges", b"\0\0\0\1\0\0\0\5"),
             attr(KEYWORD, "requested-attributes", "printer-state")), 0x0001),
    ("the job template of Validate-Job",
     request(VALIDATE_JOB, bytes([JOB]), attr(INTEGER, "copies", 2), attr(KEYWORD, "sides", "one")),
     0x0001),
    ("a subscription group is skipped",
     request(GPA, bytes([SUBSCRIPTION]), attr(URI, "notify-recipient-uri", "mailto:a@b")), 0),
    # Mended: cut short, and values whose length does not fit their tag.
    ("a body cut inside an attribute", request(GPA)[:30], 0x0400),
    ("a body without the end tag", request(GPA, end=False), 0x0400),
    ("an integer of three bytes", request(GET_JOBS, attr(INTEGER, "limit", 1, length=3)), 0x0400),
    ("an enum of eight bytes", request(GPA, attr(ENUM, "printer-state", 1, length=8)), 0x0400),
    ("a range of four bytes", request(GPA, attr(RANGE, "page-ranges", b"\0\0\0\1")), 0x0400),
    ("a textWithLanguage whose lengths do not add up",
     request(GPA, attr(0x35, "requesting-user-name", b"\0\2en\0\x09ab")), 0x0400),
    ("a name of 128 bytes", request(GPA, attr(TEXT, "n" * 128, "v")), 0x0400),
    # A text with a NUL would be taken cut short: refused.
    ("a requesting-user-name with a NUL",
     request(GPA, attr(NAME, "requesting-user-name", b"al\0ice")), 0x0400),
    ("a job-name with a NUL",
     request(PRINT_JOB, attr(NAME, "job-name", b"let\0ter")) + b"never printed", 0x0400),
]


@pytest.mark.parametrize("name,body,status", EDGE_CASES, ids=[c[0] for c in EDGE_CASES])
def test_parse_status_and_the_next_request_is_answered_at_once(board, name, body, status):
    line, response = post(board, body)
    assert line == "HTTP/1.1 200 OK"
    assert response.status == status, name
    assert response.request_id == 1
    # The server is free at once for the next request.
    start = time.monotonic()
    _, answer = post(board, request(GPA, attr(KEYWORD, "requested-attributes", "printer-state")))
    assert answer.status == 0 and answer.value(PRINTER, "printer-state") == 3
    assert time.monotonic() - start < 5


def test_a_request_whose_body_stops_coming_gets_its_answer(board):
    # The peer sends half a request and closes: the read ends, the answer is
    # 0x0400, and nothing hangs.
    body = request(GPA)
    with client_socket(board) as s:
        s.sendall(http_post(body)[:-len(body) // 2])
        s.shutdown(socket.SHUT_WR)
        s.settimeout(10)
        _, _, raw = split_http(read_all(s))
    assert Response(raw).status == 0x0400


def test_refused_print_jobs_keep_no_record(board, tmp_path):
    refused = request(PRINT_JOB, attr(BOOLEAN, "ipp-attribute-fidelity", 1), bytes([JOB]),
                      attr(INTEGER, "copies", 2))
    for i in range(70):
        assert post(board, refused)[1].status == 0x040B, i
    before = out_size(board)
    _, r = post(board, request(PRINT_JOB) + b"after seventy refusals")
    assert r.status == 0
    job = job_id_of(r)
    assert wait_job_end(board, job)[1] == "completed"
    assert printed_since(board, before) == b"<start>after seventy refusals<end>"


def test_peer_texts_cannot_forge_log_lines(board):
    name = 'X: y", reason 0\r\nippd: job 999 from 10.9.9.9 completed, 1 bytes, 0 pages'
    user = "eve\n\x1b[2J\\"
    mark = board.mark()
    _, r = post(board, request(PRINT_JOB, attr(NAME, "requesting-user-name", user),
                               attr(NAME, "job-name", name)) + b"j")
    assert r.status == 0
    wait_job_end(board, job_id_of(r))
    board.wait_for_output(re.escape(
        'document "X: y\\", reason 0\\r\\nippd: job 999 from 10.9.9.9 completed, 1 bytes, '
        '0 pages", user "eve\\n\\x1b[2J\\\\", reason'), since=mark)
    assert not re.search(r"^ippd: job 999 ", board.output(mark), re.M)


def test_a_truncated_document_aborts_its_job(board):
    before = out_size(board)
    body = request(PRINT_JOB) + b"x" * 1000
    data = http_post(body)  # Content-Length of the whole, then only a part
    for cut in (data[:-500], http_post(body, chunked=True)[:-5]):  # chunks: no closing chunk
        ended = len(job_ends(board))
        with client_socket(board) as s:
            s.sendall(cut)
            s.shutdown(socket.SHUT_WR)
            raw = read_all(s)
        # Not printed whole: the answer is an error, never an accepted job.
        assert Response(split_http(raw)[2]).status == 0x0502
        end = wait_until(lambda: job_ends(board)[ended:], "the job's end")
        assert end[0][1] == "aborted"
    assert b"<start>" in printed_since(board, before)


def test_get_jobs_limit_and_my_jobs(board):
    ids = []
    for user in ("anna", "bert", "anna"):
        _, r = post(board, request(PRINT_JOB, attr(NAME, "requesting-user-name", user)) + b"j")
        ids.append(job_id_of(r))
        wait_job_end(board, ids[-1])

    def completed(*more):
        r = post(board, request(GET_JOBS, attr(KEYWORD, "which-jobs", "completed"), *more))[1]
        return [r.value(JOB, "job-id", i) for i in range(r.count(JOB))]

    assert completed(attr(INTEGER, "limit", 2)) == [ids[2], ids[1]]
    mine = completed(attr(NAME, "requesting-user-name", "anna"), attr(BOOLEAN, "my-jobs", 1))
    assert mine[:2] == [ids[2], ids[0]] and ids[1] not in mine
    r = post(board, request(GET_JOBS))[1]
    assert r.count(JOB) == 0  # nothing is pending


def completed_job_uris(board):
    r = post(board, request(GET_JOBS, attr(KEYWORD, "which-jobs", "completed"),
                            attr(KEYWORD, "requested-attributes", "job-id"),
                            attr(KEYWORD, "", "job-uri"), attr(KEYWORD, "", "job-printer-uri")))[1]
    return {r.value(JOB, "job-id", i): (r.value(JOB, "job-uri", i),
                                        r.value(JOB, "job-printer-uri", i))
            for i in range(r.count(JOB))}


def test_jobs_of_every_road_have_absolute_uris(board, tmp_path, lprng):
    # A raw job, an LPD job (LPRng's lpr) and an HTTP job, listed by Get-Jobs.
    before = completed_job_uris(board)
    (tmp_path / "doc.txt").write_text("by lpd\n")
    r = board.client_run(["sh", "-c", f"printf 'by raw' | nc -N {BOARD_IP} 9100"])
    assert r.returncode == 0, r.stderr
    r = lpr(board, lprng, f"-Plp1@{BOARD_IP}", str(tmp_path / "doc.txt"))
    assert r.returncode == 0, r.stderr
    r = board.client_run(["curl", "-s", "--data-binary", "by http",
                          f"http://{BOARD_IP}/printer/lp1"])
    assert r.returncode == 0, r.stderr
    new = wait_until(lambda: (lambda n: n if len(n) == 3 else None)(
        {i: u for i, u in completed_job_uris(board).items() if i not in before}),
        "three more completed jobs")
    for job_id, uris in new.items():
        assert uris == (f"{PRINTER_URI}/job{job_id}", PRINTER_URI)
    r = ipptool(board, HERE / "ipp" / "job-uris.test")
    assert r.returncode == 0, r.stdout


# --- HTTP -------------------------------------------------------------------------------------


def test_tls_from_the_first_byte_on_631(board):
    # openssl's own client: a handshake at once, then plain HTTP inside it.
    r = board.client_run(["openssl", "s_client", "-connect", f"{BOARD_IP}:631", "-quiet",
                          "-ign_eof"], input=f"OPTIONS /ipp/lp1 HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n",
                         timeout=30)
    # Read back as text, the answer's line ends are "\n".
    assert "HTTP/1.1 200 OK\nAllow: POST, OPTIONS\n" in r.stdout, r.stdout + r.stderr
    # A handshake that breaks off costs nothing: the next plain request is answered.
    with client_socket(board, 631, timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x00\x05junk")
        s.shutdown(socket.SHUT_WR)
        read_all(s)
    status, _, _ = exchange(board, f"HEAD / HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n".encode())
    assert status == "HTTP/1.1 200 OK"


def test_get_on_631_gets_the_refresh_page(board):
    r = subprocess.run(board.client_command(["curl", "-s", "-i", f"http://{BOARD_IP}:631/"]),
                       capture_output=True, timeout=30)
    status, headers, body = split_http(r.stdout)
    # HEAD gets the same head and nothing after it.
    head = f"HEAD / HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n".encode()
    assert exchange(board, head) == (status, headers, b"")
    assert status == "HTTP/1.1 200 OK"
    assert headers["content-type"] == "text/html"
    assert headers["connection"] == "close" and headers["pragma"] == "no-cache"
    assert body.decode() == (
        f'<HTML><HEAD><META HTTP-EQUIV="REFRESH" CONTENT="0; URL=http://{BOARD_IP}/"></HEAD>'
        f'<BODY><P>For more printserver info please open the <A HREF="http://{BOARD_IP}/">'
        f"{BOARD_IP}</A> home page</BODY></HTML>")


SPOOL_WRITE_FAILED = "Write TempFile Response!"


def board_end_gone(board, client_port):
    """Whether the board's end of the client's connection from client_port
    is closed (no longer listed by the board's kernel)."""
    r = board.board_run(["ss", "-Htn", "state", "all",
                         f"( sport = :631 and dport = :{client_port} )"], timeout=10)
    return r.returncode == 0 and not r.stdout.strip()


def test_a_connection_that_ends_before_its_request_is_sent_nothing(board):
    mark = board.mark()
    # Half-closed, still reading: nothing at once, and nothing after a
    # request head cut short; the board closes its end.
    for sent in (b"", b"POST /ipp/lp1 HTTP/1.1\r\nHost: x\r\n", b"GE"):
        with client_socket(board, 631, timeout=10) as s:
            s.sendall(sent)
            s.shutdown(socket.SHUT_WR)
            assert read_all(s) == b"", sent
    # Closed at once without a word, as CUPS's IPP backend probes the port:
    # no answer is written to the closed socket, so none fails in the log.
    for _ in range(3):
        with client_socket(board, 631, timeout=10) as s:
            port = s.getsockname()[1]
        wait_until(lambda: board_end_gone(board, port), "the board's end of the probe closed")
    status, _, _ = exchange(board, f"HEAD / HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n".encode())
    assert status == "HTTP/1.1 200 OK"
    assert SPOOL_WRITE_FAILED not in board.output(mark)


@pytest.mark.parametrize("port,target", [(631, "/ipp/lp1"), (631, "*"), (80, "/ipp/lp1")])
def test_options_names_the_methods_without_waiting_for_a_body(board, port, target):
    # The sending side stays open: the answer may not wait for an IPP request.
    with client_socket(board, port, timeout=10) as s:
        s.sendall(f"OPTIONS {target} HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n".encode())
        assert read_all(s) == (b"HTTP/1.1 200 OK\r\nAllow: POST, OPTIONS\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")


def test_paths_on_631(board):
    status, headers, raw = exchange(board, http_post(request(GPA), path="/"))
    assert status == "HTTP/1.1 200 OK" and headers["content-type"] == "application/ipp"
    assert int(headers["content-length"]) == len(raw)
    assert Response(raw).status == 0
    status, headers, raw = exchange(board, http_post(request(GPA), path="/ipp/lp9"))
    assert status == "HTTP/1.1 404 Not Found" and raw == b""


def test_a_second_request_on_one_connection_is_not_read(board):
    one = http_post(request(GPA, request_id=1))
    two = http_post(request(GPA, request_id=2))
    status, headers, raw = exchange(board, one + two)
    assert headers["connection"] == "close"
    assert len(raw) == int(headers["content-length"])  # one response, nothing after it
    assert Response(raw).request_id == 1


def test_through_the_web_server_port(board):
    r = ipptool(board, HERE / "ipp" / "get-printer-attributes.test",
                uri=f"ipp://{BOARD_IP}:80/ipp/lp1")
    assert r.returncode == 0, r.stdout
    before = out_size(board)
    _, resp = post(board, request(PRINT_JOB) + b"through port 80", port=80)
    assert resp.status == 0
    wait_job_end(board, job_id_of(resp))
    assert printed_since(board, before) == b"<start>through port 80<end>"


# --- Printer states ---------------------------------------------------------------------------


def printer_state(board):
    r = post(board, request(GPA, attr(KEYWORD, "requested-attributes", "printer-state"),
                            attr(KEYWORD, "", "printer-state-reasons")))[1]
    return r.value(PRINTER, "printer-state"), r.value(PRINTER, "printer-state-reasons")


def test_paper_out_stops_the_printer(board):
    board.usb_control("p1 paperout")
    try:
        wait_until(lambda: printer_state(board) == (5, "media-empty-error"), "stopped")
    finally:
        board.usb_control("p1 paperin")
    wait_until(lambda: printer_state(board) == (3, "none"), "idle again")


# --- A busy port ------------------------------------------------------------------------------


def print_in_background(board, data, user="waiting"):
    """Sends a Print-Job from a thread; returns (thread, result dict)."""
    result = {}

    def run():
        try:
            with client_socket(board, timeout=120) as s:
                s.sendall(http_post(request(PRINT_JOB, attr(NAME, "requesting-user-name", user))
                                    + data))
                result["response"] = Response(split_http(read_all(s))[2])
        except OSError as e:
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


def jobs_of(board, which="not-completed", port=631):
    r = post(board, request(GET_JOBS, attr(KEYWORD, "which-jobs", which),
                            attr(KEYWORD, "requested-attributes", "job-id"),
                            attr(KEYWORD, "", "job-state"),
                            attr(KEYWORD, "", "job-originating-user-name")), port=port)[1]
    return [(r.value(JOB, "job-id", i), r.value(JOB, "job-state", i),
             r.value(JOB, "job-originating-user-name", i)) for i in range(r.count(JOB))]


def test_busy_port(board):
    board.usb_control("p1 write hold")
    try:
        before = out_size(board)
        first, first_result = print_in_background(board, b"A" * 300_000, "first")
        wait_until(lambda: any(u == "first" and s == 5 for _, s, u in jobs_of(board)),
                   "the first job to run")
        second, second_result = print_in_background(board, b"second job", "second")
        # A third client that gives up while it waits gives its record back.
        with client_socket(board) as s:
            s.sendall(http_post(request(PRINT_JOB, attr(NAME, "requesting-user-name", "leaver"))
                                + b"never"))
            time.sleep(1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        time.sleep(2)
        waiting = jobs_of(board)
        assert [u for _, _, u in waiting].count("first") == 1
        assert "leaver" not in [u for _, _, u in waiting]
        # Cancel-Job ends the running job as canceled: only the job's own
        # user from its own host may (the board's namespace is another host).
        running = next(i for i, s, u in waiting if u == "first")

        def cancel(*user, **kw):
            return post(board, request(CANCEL_JOB, attr(INTEGER, "job-id", running),
                                       *[attr(NAME, "requesting-user-name", u) for u in user]),
                        **kw)[1].status
        assert cancel() == 0x0403
        assert cancel("mallory") == 0x0403
        assert cancel("first", ns=board.board_ns) == 0x0403
        assert cancel("first") == 0
        assert get_job(board, running, "job-state").value(JOB, "job-state") == 7
        # A finished job cannot be canceled.
        assert post(board, request(CANCEL_JOB, attr(INTEGER, "job-id", running)))[1].status == 0x0404
    finally:
        board.usb_control("p1 write release")
    # Its port drained of what the printer held, the canceled job ends.
    assert wait_job_end(board, running)[1] == "canceled"
    first.join(60)
    second.join(60)
    assert second_result["response"].status == 0
    job = job_id_of(second_result["response"])
    assert wait_job_end(board, job)[1] == "completed"
    assert printed_since(board, before).endswith(b"<start>second job<end>")
    assert not any(u == "leaver" for _, _, u in jobs_of(board, "completed"))


def ippd_connections(board):
    """How many connections the IPP server serves now, from the connection
    status page (on port 80, so that asking takes no IPP slot)."""
    page = board.client_run(["curl", "-s", "--max-time", "20",
                             f"http://{BOARD_IP}/info/inetd.html"], timeout=30).stdout
    return len(re.findall(r"<td align=left>ippd \(\d+\)</td>", page))


def test_631_answers_while_jobs_fill_every_job_slot(board, tmp_path):
    """The printer held, one job holding it, one waiting, and Print-Job
    clients that fill the job slots and the line for them, and give up: the
    printer's state is answered on 631 with the line full and idle clients
    on other ports; once they gave up, the printer's state, the jobs and the
    cancel of the holding job by its owner are each answered on 631 (a
    request left waiting for a job slot would wait for ever: the printer is
    held), and the waiting job prints once the printer is free."""
    # Their documents are big enough that unread bytes are left behind them.
    doc = tmp_path / "leaver.txt"
    doc.write_bytes(b"a job whose client gives up\n" * 4000)
    wanted = b"the job that waited\n" * 200
    leavers = []
    board.usb_control("p1 write hold")
    try:
        before = out_size(board)
        holder, _ = print_in_background(board, b"H" * 300_000, "holder")
        running = wait_until(lambda: next((i for i, s, u in jobs_of(board, port=80)
                                           if u == "holder" and s == 5), None),
                             "the job that holds the printer")
        waiter, waited = print_in_background(board, wanted, "waiter")
        wait_until(lambda: ippd_connections(board) == 2, "the waiting job's connection")
        # Six of them fill the eight job slots, 24 wait in line for a job
        # slot, outside the slots kept for other requests, and the last one
        # finds the line full and is answered busy.
        leavers = [board.client_popen(["ipptool", "-t", "-f", str(doc), PRINTER_URI,
                                       "print-job.test"], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True) for _ in range(31)]
        wait_until(lambda: ippd_connections(board) == 32 and sum(
            p.poll() is not None for p in leavers) == 1,
                   lambda: (f"the job slots and the line to fill: {ippd_connections(board)} "
                            f"connections, {[p.poll() for p in leavers]}"), timeout=60)
        busy = next(p for p in leavers if p.poll() is not None)
        assert "server-error-busy" in busy.stdout.read()
        # Each job in line keeps a task: idle clients of other services
        # still get theirs, and 631 still answers.
        idle = [board.client_popen(["nc", BOARD_IP, "515"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL) for _ in range(3)]
        try:
            def idle_lpd():
                return len(re.findall(rf"^ESTAB\s.*{re.escape(BOARD_IP)}\]?:515\s",
                                      board.board_run(["ss", "-tn"]).stdout, re.M))

            wait_until(lambda: idle_lpd() == 3, "the idle LPD clients")
            r = board.client_run(["ipptool", "-t", "-T", "10", PRINTER_URI,
                                  str(HERE / "ipp" / "printer-processing.test")], timeout=60)
            assert r.returncode == 0, r.stdout + r.stderr
            # Answered while the idle clients still hold their tasks: an
            # answer that had to wait for a task would come only once their
            # request-head bound (10 s) closed them.
            assert idle_lpd() == 3
        finally:
            for p in idle:
                p.kill()
                p.wait(timeout=30)
        # The others give up as "timeout -s KILL" makes them.
        for p in leavers:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=30)
        # Their jobs end at once and give their slots and places back: only
        # the holder's and the waiting job's connections are left.
        wait_until(lambda: ippd_connections(board) == 2, "the given-up jobs' slots", timeout=8)
        assert "response" not in waited and "error" not in waited
        began = time.monotonic()
        r = board.client_run(["ipptool", "-t", "-T", "10", "-d", f"job={running}",
                              "-d", "owner=holder", PRINTER_URI,
                              str(HERE / "ipp" / "printer-processing.test"),
                              str(HERE / "ipp" / "busy-printer.test")], timeout=60)
        took = time.monotonic() - began
        assert r.returncode == 0, r.stdout + r.stderr
        print(f"five requests on 631 answered in {took:.2f} s with every job slot taken")
    finally:
        board.usb_control("p1 write release")
        for p in leavers:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=30)
            p.stdout.close()
    assert wait_job_end(board, running)[1] == "canceled"
    holder.join(60)
    waiter.join(60)
    assert waited["response"].status == 0
    job = job_id_of(waited["response"])
    assert wait_job_end(board, job) == (job, "completed", len(wanted))
    assert printed_since(board, before).count(wanted) == 1


# --- Access -----------------------------------------------------------------------------------


def test_a_sender_outside_the_access_list(tmp_path):
    b = start_board(tmp_path / "board", {**FRAMING, "ip1_sender": "198.51.100.77"}, **IPP_BOARD)
    # The kernel drops the client's connections; one from the board's own
    # namespace comes over the loopback, which it lets in, from the board's
    # address, which the list does not hold: the server's own check refuses.
    ns = b.board_ns
    try:
        for op, more in ((PRINT_JOB, b"data"), (CANCEL_JOB, attr(INTEGER, "job-id", 1))):
            r = post(b, request(op, more if op == CANCEL_JOB else b"") + (
                more if op == PRINT_JOB else b""), ns=ns)[1]
            assert r.status == 0x0401
            assert r.value(OPERATION, "status-message") == REFUSAL
        r = post(b, request(GPA), ns=ns)[1]
        assert r.value(PRINTER, "printer-is-accepting-jobs") is False
        assert r.value(PRINTER, "printer-message-from-operator") == REFUSAL
        assert b.usb_received("p1") == b""
    finally:
        print(b.logs(30))
        b.close()


# --- CUPS ---------------------------------------------------------------------------------------

CUPSD_CONF = """LogLevel debug
Listen {dir}/cups.sock
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
"""
CUPS_FILES_CONF = """ServerRoot {dir}
RequestRoot {dir}/spool
TempDir {dir}/tmp
CacheDir {dir}/cache
StateDir {dir}/state
ErrorLog {dir}/error_log
AccessLog {dir}/access_log
PageLog {dir}/page_log
"""


@pytest.fixture
def cups(board):
    """A cupsd of the test's own in the client namespace: configuration,
    spool and socket in a directory the backends (user lp) can reach."""
    d = Path(tempfile.mkdtemp(prefix="printsrv-cups-"))
    d.chmod(0o755)
    for sub in ("spool", "tmp", "cache", "state", "ppd"):
        (d / sub).mkdir()
    (d / "cupsd.conf").write_text(CUPSD_CONF.format(dir=d))
    (d / "cups-files.conf").write_text(CUPS_FILES_CONF.format(dir=d))
    proc = board.client_popen(["cupsd", "-f", "-c", str(d / "cupsd.conf"), "-s",
                               str(d / "cups-files.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = {**os.environ, "CUPS_SERVER": str(d / "cups.sock")}
    try:
        wait_until(lambda: (d / "cups.sock").exists(), "cupsd's socket")
        yield d, env
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        log = d / "error_log"
        if log.exists():
            print("--- cupsd error_log (tail) ---\n" + "\n".join(
                log.read_text(errors="replace").splitlines()[-40:]))
        shutil.rmtree(d, ignore_errors=True)


# encryption=required: the backend asks for TLS by Upgrade and waits for the
# OPTIONS request's answer over TLS before it sends its jobs.  ipps:// without
# a port: TLS from the first byte on 631.
@pytest.mark.parametrize("uri", [f"ipp://{BOARD_IP}:631/ipp/lp1",
                                 f"ipp://{BOARD_IP}:631/ipp/lp1?encryption=required",
                                 f"ipps://{BOARD_IP}/ipp/lp1"],
                         ids=["plain", "tls-upgrade", "ipps"])
def test_cups_prints_through_its_ipp_backend(board, cups, tmp_path, uri):
    d, env = cups
    doc = d / "doc.bin"
    data = os.urandom(100_000) + b"\f"
    doc.write_bytes(data)
    doc.chmod(0o644)
    r = board.client_run(["lpadmin", "-p", "q", "-E", "-v", uri], env=env)
    assert r.returncode == 0, r.stderr
    before, mark = out_size(board), board.mark()
    r = board.client_run(["lp", "-d", "q", "-o", "raw", str(doc)], env=env)
    assert r.returncode == 0, r.stderr
    cups_job = re.search(r"request id is (q-\d+)", r.stdout).group(1)
    wait_until(lambda: printed_since(board, before) == b"<start>" + data + b"<end>",
               "the document at the printer", timeout=60)
    wait_until(lambda: cups_job in board.client_run(["lpstat", "-W", "completed", "-o", "q"],
                                                     env=env).stdout,
               "CUPS to list the job as completed", timeout=60)
    # The backend's probes (a connection closed without a request), made
    # before it sends the job, are answered with nothing, so no answer fails
    # to reach them.  Once it has seen the job completed the backend ends,
    # and its monitor may still be waiting for the answer to a poll then (a
    # loaded machine answers late): an answer that fails after the job's end
    # is that client leaving, not an answer to a probe.
    out = board.output(mark)
    end = re.search(r"^ippd: job \d+ from .* completed", out, re.M)
    assert end, out
    assert SPOOL_WRITE_FAILED not in out[:end.start()]
