"""Raw TCP printing end to end: nc in the client namespace sends a file to a
logical printer's port (9100), printsrv records the job, writes it to the
simulated USB printer, and relays the printer's answers to the client."""

import os
import signal
import struct
import re
import socket
import subprocess
import threading
import time

import pytest

import runner
from conftest import wait_until
from board_client import TCP_JOB, jobs, listening, send, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"


def start_printing(make_board, store=b"", ports=(9100,), **options):
    """A board with an address and one attached USB printer, listening on
    the ports; store holds parameter pairs written before the start."""
    return start_board(make_board, store or None, claim="p1", ports=ports, product=PRODUCT,
                       usb_printers=[PRINTER], **options)


@pytest.fixture
def printing(make_board):
    return start_printing(make_board)


def connections(board, port, states="ESTAB|CLOSE-WAIT"):
    """The board's TCP connections on its port in those states (a client
    waiting in the listen backlog counts too)."""
    return re.findall(rf"^(?:{states})\s.*{BOARD_IP}\]?:{port}\s",
                      board.board_run(["ss", "-tn"]).stdout, re.M)


def accepted(board, port):
    """True once the program took the connections on its port from the
    listen backlog, and there is one."""
    listen = re.search(rf"^LISTEN\s+(\d+)\s.*:{port}\s", board.board_run(["ss", "-ltn"]).stdout,
                       re.M)
    return bool(listen and listen[1] == "0" and connections(board, port))


def feed(proc, data, close=True):
    """Writes data to a client's stdin from a thread of its own: a client
    whose printer takes nothing blocks, and the test must go on meanwhile."""
    def run():
        try:
            proc.stdin.write(data)
            proc.stdin.flush()
            if close:
                proc.stdin.close()
        except (BrokenPipeError, ValueError, OSError):
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_file_reaches_printer_byte_exact_and_job_completes(make_board):
    # lp1 frames every job with its start and end texts (decimal escapes).
    framing = (b"lp1_job_start\0<start>\\027E\0" + b"lp1_job_end\0<end>\\012\0")
    printing = start_printing(make_board, store=framing)
    data = os.urandom(300_000) + b"\x1b%-12345X end of job \x00\xff"
    r = send(printing, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: jobs(printing, pages=True), "the job's end")
    assert jobs(printing, pages=True) == [(1, "completed", len(data), 0)]
    assert printing.usb_received("p1") == b"<start>\x1bE" + data + b"<end>\x0c"


def test_file_sent_to_the_loopback_forward_is_printed(printing, tmp_path):
    # The run command's way in: this machine's loopback, relayed into the
    # client namespace by the runner.
    port = printing.forward_to_loopback(9100, target=BOARD_IP)
    sample = tmp_path / "sample"
    sample.write_bytes(b"through the loopback forward\f" * 1000)
    with open(sample, "rb") as f:
        r = subprocess.run(["nc", "-N", "127.0.0.1", str(port)], stdin=f, timeout=60)
    assert r.returncode == 0
    wait_until(lambda: jobs(printing, pages=True), "the job's end")
    assert jobs(printing, pages=True) == [(1, "completed", sample.stat().st_size, 0)]
    assert printing.usb_received("p1") == sample.read_bytes()


def test_forward_closed_while_connecting_leaves_no_connection_open(printing, monkeypatch):
    # A client connects to the forward; the forward's connection to the board
    # is still being made when the forward closes.  The client must see its
    # connection end, and no thread of the forward may stay behind.
    port = printing.forward_to_loopback(9100, target=BOARD_IP)
    forward = printing._forwards[-1]
    real_connect = socket.create_connection
    connecting, go_on = threading.Event(), threading.Event()

    def slow_connect(address, *args, **kw):
        if address[1] == 9100:
            connecting.set()
            go_on.wait(30)
        return real_connect(address, *args, **kw)

    monkeypatch.setattr(runner.socket, "create_connection", slow_connect)
    client = real_connect(("127.0.0.1", port), timeout=30)
    try:
        assert connecting.wait(30)
        closer = threading.Thread(target=forward.close, daemon=True)
        closer.start()
        wait_until(lambda: forward._closed, "the forward to close")
        go_on.set()
        closer.join(30)
        assert not closer.is_alive()
        client.settimeout(10)
        try:
            assert client.recv(100) == b""
        except (socket.timeout, TimeoutError):
            pytest.fail("the forward still relays after close()")
        except ConnectionResetError:
            pass  # ended as well
    finally:
        go_on.set()
        client.close()


def test_printer_answers_reach_the_client(printing):
    query = b"\x1b%-12345X@PJL\r\n@PJL INFO ID\r\n\x1b%-12345X"
    client = printing.client_popen(["nc", BOARD_IP, "9100"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
    client.stdin.write(query)
    client.stdin.flush()
    os.set_blocking(client.stdout.fileno(), False)
    got = {"answer": b""}

    def whole_answer():
        got["answer"] += client.stdout.read() or b""
        return b"\f" in got["answer"]

    wait_until(whole_answer, lambda: f"the whole answer: {got['answer']!r}", 20)
    answer = got["answer"]
    client.kill()  # plain nc keeps its side open; leaving closes the connection
    assert answer.startswith(b"@PJL INFO ID\r\n")
    wait_until(lambda: jobs(printing, pages=True), "the job's end")
    assert jobs(printing, pages=True)[0][1:3] == ("completed", len(query))


def test_second_client_waits_while_the_port_is_busy(printing):
    printing.usb_control("p1 write hold")  # the printer takes nothing for now
    first = printing.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    feed(first, b"FIRST" * 20000)
    # Connections are accepted in the order they came: the first must be in.
    wait_until(lambda: connections(printing, 9100), "the first connection")
    second = printing.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    feed(second, b"SECOND" * 1000)
    wait_until(lambda: len(connections(printing, 9100)) == 2, "the second connection")
    assert jobs(printing, pages=True) == []
    printing.usb_control("p1 write release")
    wait_until(lambda: len(jobs(printing, pages=True)) == 2, "both jobs", timeout=60)
    got = printing.usb_received("p1")
    assert got.index(b"FIRST" * 20000) < got.index(b"SECOND" * 1000)
    assert [j[1:3] for j in jobs(printing)] == [("completed", 100000), ("completed", 6000)]


def test_client_that_leaves_while_waiting_leaves_no_job(printing):
    # lp2 (port 9101) prints on the same printer port as lp1: its client is
    # accepted and waits for the port.
    printing.usb_control("p1 write hold")
    first = printing.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    feed(first, b"A" * 100000)
    wait_until(lambda: accepted(printing, 9100), "the first job's start")
    leaver = printing.client_popen(["nc", BOARD_IP, "9101"], stdin=subprocess.PIPE)
    wait_until(lambda: accepted(printing, 9101), "the leaver's connection")
    leaver.kill()
    leaver.wait()
    # The board has the leaver's close.
    wait_until(lambda: not connections(printing, 9101, "ESTAB"), "the leaver's close")
    printing.usb_control("p1 write release")
    wait_until(lambda: jobs(printing, pages=True), "the first job")
    third = send(printing, b"THIRD")
    assert third.returncode == 0
    wait_until(lambda: len(jobs(printing, pages=True)) == 2, "the third job")
    # The leaver got no id: the job after the first one is number 2.
    assert [j[:2] for j in jobs(printing, pages=True)] == [(1, "completed"), (2, "completed")]


def test_unplug_in_the_middle_of_a_job_cancels_it(printing):
    printing.usb_control("p1 write hold")
    client = printing.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    feed(client, b"U" * 200000, close=False)
    wait_until(lambda: accepted(printing, 9100), "the job's start")
    printing.usb_control("p1 unplug")
    wait_until(lambda: jobs(printing, pages=True), "the job's end")
    client.kill()
    assert jobs(printing, pages=True)[0][1] == "canceled"


def test_stalled_printer_shows_processing_stopped_then_completes(printing):
    printing.usb_control("p1 write hold")
    client = printing.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    feed(client, b"S" * 2_000_000)
    printing.wait_for_output(r"job 1 processing-stopped", timeout=30)
    printing.usb_control("p1 write release")
    printing.wait_for_output(r"job 1 processing again", timeout=30)
    wait_until(lambda: jobs(printing, pages=True), "the job's end")
    assert jobs(printing, pages=True)[0][1:3] == ("completed", 2_000_000)


def test_job_table_survives_a_restart(printing):
    send(printing, b"before the restart")
    wait_until(lambda: jobs(printing, pages=True), "the first job")
    os.kill(printing.pid, signal.SIGINT)  # a restart: the shutdown saves the table
    printing.wait_for_starts(2, timeout=30)
    # The saved table: the newest record (the head's first link, a record
    # index) is the job, completed, with its sender, kind and byte count.
    table = printing.board_file("/var/JobList.1").read_bytes()
    assert len(table) == 16 + 64 * 368
    newest = struct.unpack_from("<i", table, 4)[0]
    assert 0 <= newest < 64
    rec = table[16 + newest * 368:16 + (newest + 1) * 368]
    job_id, = struct.unpack_from("<i", rec, 12)
    state, = struct.unpack_from("<i", rec, 240)
    kind, = struct.unpack_from("<i", rec, 332)
    size, = struct.unpack_from("<Q", rec, 336)
    host = rec[268:332].split(b"\0")[0]
    assert (job_id, state, kind, size, host) == (1, 9, 1, 18, b"198.51.100.1")
    mark = len(printing.output())
    listening(printing, (9100,))
    send(printing, b"after the restart")
    # The loaded table goes on from the saved job: the new one is number 2.
    wait_until(lambda: re.search(TCP_JOB, printing.output()[mark:]), "the second job")
    assert re.search(TCP_JOB, printing.output()[mark:]).group(1) == "2"


def test_no_job_id_is_issued_twice_across_a_sigkill(printing):
    # A power cut after jobs that no orderly stop saved: the next start's
    # first id is past every id issued before it.
    for n in range(3):
        send(printing, b"before the power cut %d" % n)
    wait_until(lambda: len(jobs(printing)) == 3, "three jobs")
    before = [j[0] for j in jobs(printing)]
    printing.kill()
    mark = printing.mark()
    printing.start()
    printing.wait_for_output(runner.BANNER, since=mark, timeout=30)
    wait_until(lambda: len(re.findall(r"^claim 0$", printing.usb_log("p1"), re.M)) >= 2,
               "the printer claimed again")
    listening(printing, (9100,))
    send(printing, b"after the power cut")
    wait_until(lambda: re.search(TCP_JOB, printing.output(mark)), "the job after the cut")
    first_after = int(re.search(TCP_JOB, printing.output(mark))[1])
    assert first_after > max(before), (before, first_after)


# Connects to the board's port 9100, sends stdin's bytes, ends its side and
# reads to the end; prints "refused", "done" or "reset".
SEND_JOB = """
import errno, socket, sys
s = socket.socket()
try:
    s.connect((sys.argv[1], 9100))
except ConnectionRefusedError:
    print("refused")
    sys.exit()
try:
    s.sendall(sys.stdin.buffer.read())
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
    print("done")
except OSError:
    print("reset")
"""


def test_a_job_sent_while_the_board_restarts_is_refused_or_printed_whole(printing):
    # The restart acts only on a POST from the device's own page.
    r = printing.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-d", "",
                             "-H", f"Origin: http://{BOARD_IP}",
                             f"http://{BOARD_IP}/cgibin/restart_en"], timeout=30)
    assert r.stdout == "200", r
    printing.wait_for_output(r"^shutdown: reason", timeout=10)
    data = b"sent while the board restarts\f" * 100
    r = subprocess.run(printing.client_command(["/usr/bin/python3", "-c", SEND_JOB, BOARD_IP]),
                       input=data, capture_output=True, timeout=60)
    outcome = r.stdout.decode().strip()
    # Refused at once, the client may retry; never taken and then dropped.
    assert outcome in ("refused", "done"), (outcome, r.stderr)
    printing.wait_for_starts(2, timeout=60)
    listening(printing, (9100,))
    if outcome == "done":
        wait_until(lambda: jobs(printing, pages=True), "the job's end")
        assert printing.usb_received("p1") == data
    # The client's retry after the restart prints.
    assert send(printing, data).returncode == 0
    wait_until(lambda: printing.usb_received("p1").endswith(data), "the retried job")


@pytest.mark.parametrize("fault, printed", [("write short 100", 100), ("write stall", 0)])
def test_job_whose_data_the_printer_lost_ends_aborted_with_nothing_after_the_hole(
        printing, fault, printed):
    # The failure is found only while the port drains at the job's end.
    printing.usb_control(f"p1 {fault}")
    data = bytes(range(256)) * 200  # 51200 bytes: more than one write
    send(printing, data)
    wait_until(lambda: jobs(printing, pages=True), "the job's end")
    assert jobs(printing, pages=True)[0][1] == "aborted"
    assert printing.usb_received("p1") == data[:printed]


QUERIES = b"\x1b%-12345X@PJL\r\n" + b"@PJL INFO CONFIG\r\n" * 20000 + b"\x1b%-12345X"

# A client that sends its job (and half-closes, when told), then neither
# reads nor closes until it is killed.  Its receive buffer is made small
# before the connection is set up, as a client sizing its buffer does.
# Shrunk afterwards, it sits behind the window (and window scale) already
# offered for the default size: the board's first answers overrun it, the
# client's kernel drops segments it had offered room for, and now and then
# it goes on to refuse every segment the board sends, the acknowledgements
# of its own print data with them, so that its sending stalls in TCP
# retransmission back-off although the board has read every byte that came.
SILENT_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect((sys.argv[1], 9100))
s.sendall(sys.stdin.buffer.read(int(sys.argv[2])))
if sys.argv[3] == "half-close":
    s.shutdown(socket.SHUT_WR)
print("sent", flush=True)
sys.stdin.buffer.read()
"""


def silent_client(board, data, end="half-close"):
    c = board.client_popen(["/usr/bin/python3", "-c", SILENT_CLIENT, BOARD_IP, str(len(data)),
                            end], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    feed(c, data, close=False)
    return c


def test_answers_to_one_client_never_reach_the_next(printing):
    # The first client's queries keep the printer answering long after its
    # data has ended: the first client gets every answer, however the printer
    # (or a loaded machine) pauses, and the second client, from another
    # address, gets none of them.
    printing.client_run(["ip", "addr", "add", "198.51.100.9/24", "dev",
                         printing.client_ifname], check=True)
    first = send(printing, QUERIES)
    second = send(printing, b"a plain job\f", "-s", "198.51.100.9")
    assert second.stdout == b""
    assert first.stdout.startswith(b"@PJL INFO CONFIG\r\n")
    assert first.stdout.count(b"@PJL INFO CONFIG\r\n") == QUERIES.count(b"@PJL INFO CONFIG\r\n")
    wait_until(lambda: len(jobs(printing, pages=True)) == 2, "both jobs")
    assert [j[1:3] for j in jobs(printing, pages=True)] == [("completed", len(QUERIES)),
                                                ("completed", 12)]


def test_client_that_never_reads_the_answers_still_gets_its_job_printed(printing):
    # The answers to the queries (about 500 KB, several times what the
    # board's send buffer, kept small here, and the client's 4 KB receive
    # buffer hold) fill the socket buffers while more print data follows them.
    printing.board_run(["sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 65536"], check=True)
    data = b"".join(b"\x1b%-12345X@PJL\r\n" + b"@PJL INFO CONFIG\r\n" * 10 + b"\x1b%-12345X" +
                    os.urandom(8192) for _ in range(100))
    client = silent_client(printing, data)
    try:
        wait_until(lambda: jobs(printing, pages=True), "the job's end", timeout=90)
        assert jobs(printing, pages=True)[0][1:3] == ("completed", len(data))
        assert printing.usb_received("p1") == data
        # Once all the data is out, the job does not wait on the full socket:
        # the answers the client never took are read off the printer and
        # dropped, none are left over when the job ends, and the next
        # client, which reads, gets none of them.
        assert "the rest are dropped" in printing.output()
        assert "PJL answers unsent" not in printing.output()
        assert send(printing, b"a plain job\f").stdout == b""
        wait_until(lambda: len(jobs(printing)) == 2, "the next job's end")
        assert jobs(printing)[1][1:3] == ("completed", 12)
    finally:
        client.kill()


def test_client_that_vanishes_frees_the_printer_within_the_keepalive_bound(make_board):
    # Keepalive shortened for the test: 2 s idle, then 3 probes 1 s apart.
    b = start_printing(make_board, env={"PRINTSRV_KEEPALIVE": "2,1,3"})
    client = silent_client(b, b"V" * 100_000, end="keep-open")
    try:
        wait_until(lambda: b.usb_received("p1") == b"V" * 100_000, "the data at the printer")
        time.sleep(1)
        assert jobs(b) == []  # the connection is open: the job goes on
        gone = time.monotonic()
        b.client_run(["ip", "link", "del", b.client_ifname], check=True)
        wait_until(lambda: jobs(b), "the job's end", timeout=30)
        assert time.monotonic() - gone < 2 + 3 * 1 + 5
        assert jobs(b)[0][1] == "aborted"
        # The printer is free again: the next job prints (sent from the
        # board's own loopback, as the client's link is gone).
        b.board_run(["nc", "-N", "-w", "10", "127.0.0.1", "9100"], input="next job", timeout=20,
                    check=True)
        wait_until(lambda: len(jobs(b)) == 2, "the next job's end")
        assert jobs(b)[1][1:3] == ("completed", 8)
        assert b"next job" in b.usb_received("p1")
    finally:
        client.kill()


def cpu_seconds(pid):
    """User plus system CPU seconds of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_stalled_job_costs_no_core(printing):
    """While a job waits for a client that sent part of it, or for a printer
    that holds, the main loop waits on its descriptors instead of spinning:
    under 0.5 s of CPU in 5 s.  Both jobs then complete."""
    b = printing
    stalls = (("the client pauses", lambda: None, lambda c: c.stdin.close()),
              ("the printer holds", lambda: b.usb_control("p1 write hold"),
               lambda c: b.usb_control("p1 write release")))
    sizes = []
    for what, stall, resume in stalls:
        size = 4096 if what == "the client pauses" else 1 << 20
        sizes.append(size)
        stall()
        client = b.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL)
        feed(client, b"x" * size, close=what != "the client pauses")
        # The job has begun: the client's connection is up on the board (its
        # sending side closed already when all its data fits the buffers).
        wait_until(lambda: re.search(rf"^(ESTAB|CLOSE-WAIT)\s.*{BOARD_IP}\]?:9100\s",
                                     b.board_run(["ss", "-tn"]).stdout, re.M),
                   "the job's start")
        time.sleep(1)
        before = cpu_seconds(b.pid)
        time.sleep(5)
        used = cpu_seconds(b.pid) - before
        assert used < 0.5, f"{what}: {used:.2f} s of CPU in 5 s"
        resume(client)
        client.wait(timeout=30)
    wait_until(lambda: len(jobs(b)) == 2, "both jobs' ends")
    assert [(j[1], j[2]) for j in jobs(b)] == [("completed", s) for s in sizes]


def test_a_full_port_with_a_client_waiting_costs_no_core(printing):
    """The port's one slot is held by a client that has paused, a second
    client waits in the listen backlog: the full listener leaves the main
    loop's read set, so the process uses under a tenth of a core.  Then both
    jobs complete in order."""
    b = printing
    first = b.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL)
    feed(first, b"first", close=False)
    wait_until(lambda: re.search(rf"^ESTAB\s.*{BOARD_IP}\]?:9100\s",
                                 b.board_run(["ss", "-tn"]).stdout, re.M), "the first job")
    second = b.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL)
    feed(second, b"second")
    time.sleep(1)
    before = cpu_seconds(b.pid)
    time.sleep(5)
    used = cpu_seconds(b.pid) - before
    # A port job keeps the loop waking every tick: a few per cent of a core,
    # more on a machine that is busy elsewhere (0.29 s seen).  A listener
    # left in the read set spins the loop, which takes every share of a
    # core the machine gives it: a whole second and more even on two busy
    # cores.
    assert used < 0.5, f"{used:.2f} s of CPU in 5 s"
    first.stdin.close()
    first.wait(timeout=30)
    second.wait(timeout=30)
    wait_until(lambda: len(jobs(b)) == 2, "both jobs' ends")
    assert [j[1:3] for j in jobs(b)] == [("completed", 5), ("completed", 6)]
