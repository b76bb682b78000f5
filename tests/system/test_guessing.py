"""Password guessing against a board with a device password: FTP logins,
HTTP Basic and SNMP communities from one client address are slowed after
five failures within a minute, while a second address of the client
namespace is served as before, and the right password works once the
delay has passed."""

import base64
import ftplib
import http.client
import re
import socket
import threading
import time

import pytest

import runner
from conftest import param_store, wait_until
from test_ftp import in_client
from board_client import kept, listening, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
OTHER_IP = "198.51.100.9"
PASSWORD = "s3cret"
PROTECTED = "/cgibin/configure_en"
AUTH_GLOBAL_FREE = 30  # failures a minute of a service from all addresses together


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("board"), {"passwd": PASSWORD}, ports=(21, 80))
    with kept(b):
        add_addresses(b, [OTHER_IP])
        yield b


def add_addresses(b, addresses):
    """Gives the client namespace's interface these addresses too (one run
    of ip for all)."""
    b.client_run(["ip", "-batch", "-"], check=True, input="".join(
        f"addr add {a}/24 dev {runner.CLIENT_IFNAME}\n" for a in addresses))


# Five free failures, then delays of 0.5, 1, 1.5 and 2 s.
WRONG = 9
SLOWED = [0.5, 1.0, 1.5, 2.0]


def assert_slowed(times):
    for took, delay in zip(times[5:], SLOWED):
        assert took >= delay - 0.05, times
    # The free ones are not slowed: most of them come well under the last
    # delay (a loaded machine may hold up one or two on its own).
    assert sorted(times[:5])[2] < SLOWED[-1] / 2, times


def test_ftp_logins(board):
    def connect(source):
        ftp = ftplib.FTP(timeout=30, source_address=(source, 0))
        ftp.connect(BOARD_IP, 21)
        return ftp

    mark = board.mark()
    ftp = in_client(board, lambda: connect(CLIENT_IP))
    times = []
    for i in range(WRONG):
        ftp.sendcmd("USER anyone")
        start = time.monotonic()
        with pytest.raises(ftplib.error_perm, match="^530"):
            ftp.sendcmd(f"PASS guess{i}")
        times.append(time.monotonic() - start)
    assert_slowed(times)
    # Another address: a wrong password is answered at once, the right one works.
    other = in_client(board, lambda: connect(OTHER_IP))
    other.sendcmd("USER anyone")
    start = time.monotonic()
    with pytest.raises(ftplib.error_perm, match="^530"):
        other.sendcmd("PASS guess")
    assert time.monotonic() - start < SLOWED[-1] / 2
    other.sendcmd("USER anyone")
    assert other.sendcmd(f"PASS {PASSWORD}").startswith("230")
    other.close()
    # The slowed address: the right password works once the delay has passed.
    ftp.sendcmd("USER anyone")
    assert ftp.sendcmd(f"PASS {PASSWORD}").startswith("230")
    ftp.close()
    log = board.output(mark)
    assert len(re.findall(r"^ftpd: login of .* refused: wrong password", log, re.M)) == 6
    assert len(re.findall(r"^ftpd: 5 failed password checks from 198\.51\.100\.1 within a minute",
                          log, re.M)) == 1


def logins(board, tries):
    """(status, seconds) of a request for the protected page for each
    (password, source address) of tries, in one thread of the client
    namespace with Python's HTTP client: a curl started for each took
    seconds on a busy machine, and the board counts failures within a
    minute."""
    def work():
        answers = []
        for password, source in tries:
            conn = http.client.HTTPConnection(BOARD_IP, 80, timeout=30, source_address=(source, 0))
            token = base64.b64encode(f"anyone:{password}".encode()).decode()
            start = time.monotonic()
            conn.request("GET", PROTECTED, headers={"Authorization": f"Basic {token}"})
            reply = conn.getresponse()
            reply.read()
            answers.append((reply.status, time.monotonic() - start))
            conn.close()
        return answers

    return in_client(board, work)


def login(board, password, source=CLIENT_IP):
    return logins(board, [(password, source)])[0]


def test_http_basic(board):
    mark = board.mark()
    answers = [login(board, f"guess{i}") for i in range(WRONG)]
    assert {code for code, _ in answers} == {401}
    assert_slowed([seconds for _, seconds in answers])
    code, seconds = login(board, "guess", source=OTHER_IP)
    assert code == 401 and seconds < SLOWED[-1] / 2
    assert login(board, PASSWORD, source=OTHER_IP)[0] == 200
    assert login(board, PASSWORD)[0] == 200
    log = board.output(mark)
    assert len(re.findall(r"^httpd: 5 failed password checks from 198\.51\.100\.1", log,
                          re.M)) == 1


def snmp_get(community, request_id):
    """An SNMPv1 GetRequest for sysDescr.0."""
    def tlv(tag, value):
        return bytes([tag, len(value)]) + value

    varbinds = tlv(0x30, tlv(0x30, bytes([6, 8, 0x2B, 6, 1, 2, 1, 1, 1, 0]) + b"\x05\x00"))
    number = request_id.to_bytes(request_id.bit_length() // 8 + 1, "big")
    pdu = tlv(0xA0, tlv(2, number) + b"\x02\x01\x00\x02\x01\x00" + varbinds)
    return tlv(0x30, b"\x02\x01\x00" + tlv(4, community.encode()) + pdu)


def test_snmp_communities(board):
    def udp(source):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        s.connect((BOARD_IP, 161))
        return s

    mine, other = in_client(board, lambda: (udp(CLIENT_IP), udp(OTHER_IP)))

    def answered(sock, community, request_id, wait):
        sock.settimeout(wait)
        sock.send(snmp_get(community, request_id))
        try:
            sock.recv(2048)
            return True
        except socket.timeout:
            return False

    assert answered(mine, "wombat", 1, 5)
    # Five refused communities, then a sixth closes the address for 0.5 s,
    # a seventh after that for 1 s: meanwhile the right community is not
    # answered, another address is, and afterwards the first one again.
    mark = board.mark()
    for i in range(7):
        mine.send(snmp_get(f"guess{i}", 10 + i))
        time.sleep(1.0 if i == 5 else 0.05)
    assert not answered(mine, "wombat", 20, 0.5)
    assert answered(other, "wombat", 21, 5)
    time.sleep(1.0)
    assert answered(mine, "wombat", 22, 5)
    assert len(re.findall(r"^snmpd: 5 failed password checks from 198\.51\.100\.1",
                          board.output(mark), re.M)) == 1
    mine.close()
    other.close()


@pytest.fixture
def fresh_board(make_board):
    b = make_board(board_addr=None, args=["-I", BOARD_IP])
    b.setup()
    b.board_file("/etc/params.dat").write_bytes(param_store({"passwd": PASSWORD}))
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    listening(b, (80,))
    return b


def test_guessing_from_twenty_addresses(fresh_board):
    """Twenty addresses, each guessing only twice: past the device's thirty
    free failures a minute every further failure is answered slowly (and
    growing), whichever address it comes from, and a newcomer's wrong one
    meets the same; a newcomer's right password gets in at once."""
    board = fresh_board
    sources = [f"198.51.100.{100 + i}" for i in range(20)]
    add_addresses(board, sources + ["198.51.100.150", "198.51.100.151"])
    mark = board.mark()
    answers = logins(board, [(f"guess{i}", sources[i % 20]) for i in range(34)])
    assert {code for code, _ in answers} == {401}
    for took, delay in zip([s for _, s in answers[30:]], SLOWED):
        assert took >= delay - 0.05, answers
    code, seconds = login(board, PASSWORD, source="198.51.100.151")
    assert code == 200 and seconds < SLOWED[0], seconds
    code, seconds = login(board, "guess", source="198.51.100.150")
    assert code == 401 and seconds >= 2.5 - 0.05, seconds
    assert login(board, PASSWORD, source="198.51.100.150")[0] == 200
    log = board.output(mark)
    assert len(re.findall(r"^httpd: 30 failed password checks within a minute", log, re.M)) == 1
    # No single address went past its own five.
    assert not re.search(r"^httpd: 5 failed password checks from 198\.51\.100\.1\d\d", log, re.M)


# --- Rotating guessers against the administrator -----------------------------------------

GUESSERS = [f"198.51.100.{100 + i}" for i in range(30)]
ADMIN_IP = "198.51.100.200"
CONNECTIONS = 4  # the guessers' connections at a time
# Each connection starts a guess at most every 50 ms: at most 80 a second, far
# past the free failures, while an unpaced loop took most of two processors
# from the tests beside it for as long as the administrator tried.
GUESS_GAP = 0.05
ADMIN_TRIES = 60
ADMIN_GAP = 0.25
SLOW = 0.4  # an answer that waited: the guess was checked past the free failures


@pytest.fixture
def guarded_board(make_board):
    b = start_board(make_board, {"passwd": PASSWORD}, ports=(21, 80))
    listening(b, (161,), udp=True)
    add_addresses(b, GUESSERS + [ADMIN_IP])
    return b


def http_try(source, password):
    with socket.create_connection((BOARD_IP, 80), timeout=30,
                                  source_address=(source, 0)) as s:
        token = base64.b64encode(f"anyone:{password}".encode()).decode()
        s.sendall(f"GET {PROTECTED} HTTP/1.0\r\nHost: {BOARD_IP}\r\n"
                  f"Authorization: Basic {token}\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)  # no body follows: a 401 need not wait for one
        head = s.makefile("rb").readline()
    return head.split()[1:2] == [b"200"]


def ftp_try(source, password):
    ftp = ftplib.FTP(timeout=30, source_address=(source, 0))
    ftp.connect(BOARD_IP, 21)
    try:
        ftp.sendcmd("USER anyone")
        ftp.sendcmd(f"PASS {password}")
        return True
    except ftplib.error_perm:
        return False
    finally:
        ftp.close()


def snmp_try(source, community, wait=1.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(wait)
        s.sendto(snmp_get(community, 7), (BOARD_IP, 161))
        try:
            s.recv(2048)
            return True
        except socket.timeout:
            return False


def ber_element(data, at):
    """(start, end) of the value of the BER element at offset at."""
    length = data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    return at, at + length


def response_id(data):
    """The request id of an SNMPv1 answer."""
    at, _ = ber_element(data, 0)  # the message
    for _ in range(2):  # version, community
        _, at = ber_element(data, at)
    at, _ = ber_element(data, at)  # the PDU
    start, end = ber_element(data, at)
    return int.from_bytes(data[start:end], "big", signed=True)


class SnmpManager:
    """A manager reading sysDescr.0 as real ones do on a slow or busy agent:
    a read waits WAIT seconds for its answer and is sent again up to RETRIES
    times, and an answer that comes late still counts.  Every datagram has a
    request id of its own, so that the datagrams the agent never answered
    are known."""

    WAIT = 1.0
    RETRIES = 3

    def __init__(self, source, community):
        self.community = community
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.sent = 0
        self.answered = set()

    def _receive(self, until):
        """Takes one answer that comes before until; False if none does."""
        self.sock.settimeout(max(until - time.monotonic(), 0.001))
        try:
            self.answered.add(response_id(self.sock.recv(2048)))
            return True
        except socket.timeout:
            return False

    def read(self):
        """True if any datagram of the read was answered within its retries."""
        ids = set()
        for _ in range(1 + self.RETRIES):
            self.sent += 1
            ids.add(self.sent)
            self.sock.sendto(snmp_get(self.community, self.sent), (BOARD_IP, 161))
            until = time.monotonic() + self.WAIT
            while not ids & self.answered and self._receive(until):
                pass
            if ids & self.answered:
                return True
        return False

    def unanswered(self, timeout=10):
        """The datagrams sent that were not answered within timeout seconds."""
        until = time.monotonic() + timeout
        while len(self.answered) < self.sent and self._receive(until):
            pass
        return self.sent - len(self.answered & set(range(1, self.sent + 1)))

    def close(self):
        self.sock.close()


def udp_drops(board):
    """The datagrams the kernel of the board's namespace dropped before the
    board read them (its receive buffers full, or bad)."""
    with open(f"/proc/{board.pid}/net/snmp") as f:
        names, values = [line.split() for line in f if line.startswith("Udp:")]
    counts = dict(zip(names[1:], map(int, values[1:])))
    return counts["InErrors"]


def snmp_bad_communities(board):
    """snmpInBadCommunityNames: the wrong communities that were checked."""
    r = board.client_run(["snmpget", "-v1", "-c", "wombat", "-Oqv", "-t", "2", BOARD_IP,
                          "1.3.6.1.2.1.11.4.0"], check=True)
    return int(r.stdout.strip())


TRIES = {"http": http_try, "ftp": ftp_try, "snmp": lambda s, p: snmp_try(s, p, wait=0.02)}
RIGHT = {"http": PASSWORD, "ftp": PASSWORD, "snmp": "wombat"}


@pytest.mark.parametrize("service", ["http", "ftp", "snmp"])
def test_rotating_guessers_leave_the_right_password_in(guarded_board, service):
    """Thirty addresses guess in turn over four connections at a time, each
    connection as fast as it is answered up to one guess every GUESS_GAP;
    meanwhile the administrator (the SNMP manager) gives the right password
    (community) every quarter of a second from an address of its own.  It gets
    in at least 95 % of the time, while the guessers are refused unchecked but
    for about one guess per closed time: after the free failures a checked
    guess waits for its answer (SNMP: the checked ones counted by the agent).
    The manager waits and retries as real ones do, since a busy board may
    answer late; that the guard never refused it shows in the agent answering
    every datagram it sent that reached the board."""
    board = guarded_board
    attempt = TRIES[service]
    if service == "snmp":
        before = snmp_bad_communities(board)
        drops_before = udp_drops(board)
    stop = threading.Event()
    counts = {"tries": 0, "slow": 0}
    lock = threading.Lock()
    turn = iter(range(1 << 30))

    def guesser():
        runner._enter_namespace(board.client_ns)
        while not stop.is_set():
            with lock:
                i = next(turn)
            start = time.monotonic()
            try:
                attempt(GUESSERS[i % len(GUESSERS)], f"guess{i}")
            except (OSError, EOFError, ftplib.Error):
                pass
            took = time.monotonic() - start
            with lock:
                counts["tries"] += 1
                counts["slow"] += took >= SLOW
            stop.wait(GUESS_GAP - took)

    threads = [threading.Thread(target=guesser) for _ in range(CONNECTIONS)]
    for t in threads:
        t.start()
    try:
        # The guessers' free failures are gone before the administrator starts.
        wait_until(lambda: counts["tries"] >= 2 * len(GUESSERS), "the guessers' first round")
        started = time.monotonic()

        def administrator():
            admitted = 0
            manager = SnmpManager(ADMIN_IP, RIGHT[service]) if service == "snmp" else None
            for _ in range(ADMIN_TRIES):
                admitted += manager.read() if manager else attempt(ADMIN_IP, RIGHT[service])
                time.sleep(ADMIN_GAP)
            if not manager:
                return admitted, None
            try:
                return admitted, (manager.sent, manager.unanswered())
            finally:
                manager.close()

        admitted, datagrams = in_client(board, administrator)
        took = time.monotonic() - started
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert admitted >= 0.95 * ADMIN_TRIES, (admitted, datagrams, counts)
    if datagrams:
        sent, unanswered = datagrams
        assert unanswered <= udp_drops(board) - drops_before, (sent, unanswered, counts)
    assert counts["tries"] >= 10 * len(GUESSERS), counts
    if service == "snmp":
        checked = snmp_bad_communities(board) - before
    else:
        checked = AUTH_GLOBAL_FREE + counts["slow"]
    # The free failures, and about one check per closed time (4 s at most).
    assert checked <= AUTH_GLOBAL_FREE + len(GUESSERS) + took / 2, (checked, took, counts)
