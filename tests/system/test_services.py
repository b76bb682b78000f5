"""The service table on a host board, spoken to by curl and nc in the client
namespace: services open once the network start has set an address, every accepted
connection is served by a task of its own, a service serves at most its
maximum at once, and ports without a server refuse.

The real servers are not part of the program yet, so the board file
"/etc/host_test_services" adds two host-board test services: "echo" (greets
"ready <task id>", echoes lines until "quit") and "http" (one plain-text page
per connection, sent from the stream's spool).
"""

import os
import select
import subprocess
import time

import pytest

import runner
from board_client import curl_run, start_board
from conftest import wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
ECHO_PORT = 7000
ECHO_MAX = 2
HTTP_PORT = 8080
SERVICES = f"echo {ECHO_PORT} {ECHO_MAX}\nhttp {HTTP_PORT} 8\n"
OPENED = r"host test service test_http on port 8080"
SERVICE_FILES = {"/etc/host_test_services": SERVICES}
# A store without an address: the network start gives the board the
# link-local candidate of its MAC address, 169.254.188.49; no DHCP.
NO_ADDRESS = b"ip_zconf\0off\0ip_dhcp\0off\0ip_bootp\0off\0"
NO_ADDRESS += b"\xff" * (8192 - len(NO_ADDRESS))


@pytest.fixture
def served(make_board):
    """A board with an address, whose test services are open."""
    b = start_board(make_board, files=SERVICE_FILES)
    b.wait_for_output(OPENED, timeout=60)
    return b


class Nc:
    """One nc client in the client namespace, read line by line."""

    def __init__(self, board, port):
        self.proc = board.client_popen(["nc", "-N", BOARD_IP, str(port)], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""

    def readline(self, timeout=10):
        """The next line without its end; None on a time-out or at the end."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    return None
                self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode().rstrip("\r")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def quit(self):
        """Says "quit" and ends its input; returns what the service still
        sent before it closed, and nc's exit status."""
        self.send("quit\n")
        self.proc.stdin.close()
        rest = []
        while (line := self.readline()) is not None:
            rest.append(line)
        return rest, self.proc.wait(timeout=10)


def test_services_open_only_once_the_network_start_set_an_address(make_board):
    b = start_board(make_board, args=(), files={**SERVICE_FILES, "/etc/params.dat": NO_ADDRESS})
    b.wait_for_output(OPENED, timeout=60)
    out = b.output()
    assert out.find("net_start: eth0 address 169.254.188.49") < out.find("host test service")
    b.client_run(["ip", "addr", "add", "169.254.1.1/16", "dev", "veth0"], check=True)
    r = curl_run(b, f"http://169.254.188.49:{HTTP_PORT}/", timeout=20)
    assert r.returncode == 0, r.stderr
    a = start_board(make_board, files=SERVICE_FILES)
    a.wait_for_output(OPENED, timeout=60)
    r = curl_run(a, f"http://{BOARD_IP}:{HTTP_PORT}/", timeout=20)
    assert r.returncode == 0, r.stderr


def test_curl_gets_a_page_built_in_the_spool(served):
    r = curl_run(served, "-i", f"http://{BOARD_IP}:{HTTP_PORT}/status", timeout=20)
    assert r.returncode == 0, r.stderr
    # (text output: line ends read as "\n")
    head, _, body = r.stdout.partition("\n\n")
    assert head.splitlines() == ["HTTP/1.0 200 OK", "Content-type: text/plain"]
    lines = body.splitlines()
    assert lines[0] == "request: GET /status HTTP/1.1"
    assert lines[1].startswith("served by task ")


def test_concurrent_clients_are_served_by_tasks_of_their_own(served):
    pages = [subprocess.Popen(["ip", "netns", "exec", served.client_ns, "curl", "-sS", "-m", "10",
                               f"http://{BOARD_IP}:{HTTP_PORT}/{i}"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(6)]
    results = [p.communicate(timeout=30) for p in pages]
    for i, (out, err) in enumerate(results):
        assert pages[i].returncode == 0, err
        assert f"request: GET /{i} HTTP/1.1" in out
    # Two echo clients talk at the same time, each with its own task.
    a, b = Nc(served, ECHO_PORT), Nc(served, ECHO_PORT)
    greet_a, greet_b = a.readline(), b.readline()
    assert greet_a.startswith("ready ") and greet_b.startswith("ready ")
    assert greet_a != greet_b
    b.send("to b\n")
    a.send("to a\n")
    assert a.readline() == "echo: to a"
    assert b.readline() == "echo: to b"
    assert a.quit() == ([], 0)
    assert b.quit() == ([], 0)


def test_a_service_serves_at_most_its_maximum_at_once(served):
    first = [Nc(served, ECHO_PORT) for _ in range(ECHO_MAX)]
    for c in first:
        assert c.readline().startswith("ready ")
    # One more client is accepted by the kernel but waits in the listen
    # backlog: no task greets it while the service is full.
    waiting = Nc(served, ECHO_PORT)
    assert waiting.readline(timeout=2) is None
    waiting.send("queued line\n")
    assert first[0].quit() == ([], 0)
    # The slot given back goes to the waiting client, and what it sent while
    # waiting was kept.
    assert waiting.readline().startswith("ready ")
    assert waiting.readline() == "echo: queued line"
    for c in (first[1], waiting):
        assert c.quit() == ([], 0)


def test_ports_without_a_server_refuse(served):
    # No service listens on the telnet port: the client is refused at once.
    r = served.client_run(["nc", "-z", "-v", "-w", "5", BOARD_IP, "23"])
    assert r.returncode == 1
    assert "Connection refused" in r.stderr


def greeted(clients, timeout=0.5):
    """The clients that have a greeting to read within the time-out."""
    return [c for c in clients if (line := c.readline(timeout)) and line.startswith("ready ")]


def test_beyond_the_listen_backlog_new_clients_time_out(served):
    # The echo service listens with a backlog of its maximum (2): the kernel
    # holds three more connections for it.  A client beyond those is neither
    # served nor reset: its connect times out.
    def connected():
        return len(served.client_run(["ss", "-Htn", "state", "established", "dst",
                                      f"{BOARD_IP}:{ECHO_PORT}"]).stdout.splitlines())

    clients = []
    for _ in range(ECHO_MAX + 3):
        before = connected()
        clients.append(Nc(served, ECHO_PORT))
        # each client is queued before the next one starts
        wait_until(lambda: connected() > before, "the client's connection", timeout=30)
    served_now = greeted(clients[:ECHO_MAX], timeout=10)
    assert served_now == clients[:ECHO_MAX]
    queued = clients[ECHO_MAX:]
    assert greeted(queued) == []
    r = served.client_run(["nc", "-z", "-v", "-w", "2", BOARD_IP, str(ECHO_PORT)])
    assert r.returncode == 1
    assert "timed out" in r.stderr
    # The service goes on: as slots come back, the queued clients are served
    # in the order they came.
    for c in served_now:
        assert c.quit() == ([], 0)
    assert greeted(queued[:2], timeout=10) == queued[:2]
    assert greeted(queued[2:]) == []
    assert queued[0].quit() == ([], 0)
    assert greeted(queued[2:], timeout=10) == queued[2:]
