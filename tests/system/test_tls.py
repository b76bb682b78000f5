"""TLS sessions on a host board, against the openssl tools in the client
namespace.

Two host-board test services drive the sessions: "tlsecho" upgrades its
connection to TLS as server and echoes lines (it logs the read result it
ended on), and "tlsclient" is sent "<host> <port> <name>", starts a TLS
client session there and answers "session", "no session" or "no
connection".  Keys and certificates are made here with the openssl tool.
"""

import re
import shutil
import subprocess
import time

import pytest

import runner
from conftest import wait_until
from board_client import start_board
from web_pages import openssl, self_signed

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
ECHO_PORT = 7443
CLIENT_PORT = 7444
SERVER_PORT = 8443  # openssl s_server in the client namespace
SERVICES = f"tlsecho {ECHO_PORT} 4\ntlsclient {CLIENT_PORT} 4\n"
KEY = "/etc/certs/cert_pkey.pem"
CERT = "/etc/certs/cert_srv.pem"


def signed_server(d, name, ca, cn, key=None):
    """A server certificate for cn (and the client's address) signed by ca;
    for the key of the server certificate named key when given."""
    (d / "san.ext").write_text(f"subjectAltName=DNS:{cn},IP:{CLIENT_IP}\n")
    if key:
        shutil.copyfile(d / f"{key}.key", d / f"{name}.key")
        made = ["-new", "-key", f"{name}.key"]
    else:
        made = ["-newkey", "rsa:2048", "-keyout", f"{name}.key"]
    openssl(d, "req", *made, "-nodes", "-out", f"{name}.csr", "-subj", f"/CN={cn}")
    openssl(d, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "30", "-extfile", "san.ext")


def fingerprint(pem_text, cwd):
    out = openssl(cwd, "x509", "-noout", "-fingerprint", "-sha256", input=pem_text)
    return out.strip().split("=", 1)[1]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    self_signed(d, "device", "/CN=PS-HOST")
    self_signed(d, "device2", "/CN=PS-HOST-2")
    self_signed(d, "ca", "/CN=Test CA")
    self_signed(d, "otherca", "/CN=Other CA")
    signed_server(d, "mail", "ca", "mail.example")
    # Another CA's certificate: the issuer, not the server's key, is what differs.
    signed_server(d, "othermail", "otherca", "mail.example", key="mail")
    return d


@pytest.fixture(scope="module")
def tls_board(tmp_path_factory, pki):
    """One board for the module: the test services, the device's pair from
    pki, and an address set with -I."""
    def device_pair(b):
        b.board_file("/etc/certs").mkdir(parents=True, exist_ok=True)
        install_pair(b, pki, "device")

    b = start_board(tmp_path_factory.mktemp("board"), files={"/etc/host_test_services": SERVICES},
                    before=device_pair,
                    ready=(runner.BANNER, r"host test service test_tlsclient on port"))
    yield b
    print(b.logs(80))
    b.close()


def install_pair(board, pki, name):
    shutil.copy(pki / f"{name}.key", board.board_file(KEY))
    board.board_file(KEY).chmod(0o600)
    shutil.copy(pki / f"{name}.pem", board.board_file(CERT))


def s_client(board, *options, lines=("hello tls",), timeout=30):
    """One openssl s_client session to the echo service; its output."""
    text = "".join(f"{line}\n" for line in lines) + "quit\n"
    r = board.client_run(["openssl", "s_client", "-connect", f"{BOARD_IP}:{ECHO_PORT}",
                          "-ign_eof", *options], input=text, timeout=timeout)
    return r.stdout + r.stderr


def quiet_client(board, line):
    """An s_client session to the echo service that has sent one line; its
    output is a pipe for the test to read (or not)."""
    p = board.client_popen(["openssl", "s_client", "-connect", f"{BOARD_IP}:{ECHO_PORT}",
                            "-ign_eof", "-quiet"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(f"{line}\n".encode())
    p.stdin.flush()
    return p


def served_certificate(output):
    m = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", output, re.S)
    assert m, output
    return m.group(0)


@pytest.mark.parametrize("version", ["-tls1_2", "-tls1_3"])
def test_server_session_echoes_and_shows_the_file_certificate(tls_board, pki, version):
    out = s_client(tls_board, version)
    assert "echo: hello tls" in out, out
    assert fingerprint(served_certificate(out), pki) == fingerprint(
        (pki / "device.pem").read_text(), pki)
    # The missing engine is told once per run, not once per session.
    assert tls_board.output().count("EnableHwEngineClientSSL() can not find engine Id") == 1


def test_tls_1_1_is_refused(tls_board):
    since = tls_board.mark()
    out = s_client(tls_board, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    assert "echo:" not in out
    assert "alert protocol version" in out, out
    tls_board.wait_for_output(r"test_tlsecho: no TLS session", since=since)


@pytest.mark.parametrize("cipher,taken", [
    ("AES128-SHA", False),                   # RSA key exchange, CBC with SHA-1
    ("AES128-GCM-SHA256", False),            # RSA key exchange
    ("ECDHE-RSA-AES128-SHA", False),         # CBC
    ("DHE-RSA-AES128-GCM-SHA256", False),    # finite-field DH
    ("ECDHE-RSA-AES128-GCM-SHA256", True),
    ("ECDHE-RSA-AES256-GCM-SHA384", True),
    ("ECDHE-RSA-CHACHA20-POLY1305", True),
])
def test_tls_1_2_offers_ecdhe_with_aead_ciphers_only(tls_board, cipher, taken):
    out = s_client(tls_board, "-tls1_2", "-cipher", cipher)
    assert ("echo: hello tls" in out) == taken, out


def test_new_files_serve_the_next_session_and_a_missing_key_fails_only_until_it_returns(
        tls_board, pki):
    try:
        install_pair(tls_board, pki, "device2")
        out = s_client(tls_board)
        assert fingerprint(served_certificate(out), pki) == fingerprint(
            (pki / "device2.pem").read_text(), pki)

        tls_board.board_file(KEY).unlink()
        since = tls_board.mark()
        out = s_client(tls_board)
        assert "echo:" not in out
        tls_board.wait_for_output(r"SSL_CTX_use_PrivateKey_file", since=since)
        tls_board.wait_for_output(r"test_tlsecho: no TLS session", since=since)

        # A key of another certificate (say, a signed certificate installed
        # over the wrong key) is named, not left to fail every handshake
        # silently.
        shutil.copy(pki / "device.key", tls_board.board_file(KEY))
        since = tls_board.mark()
        assert "echo:" not in s_client(tls_board)
        tls_board.wait_for_output(
            r"/etc/certs/cert_pkey.pem does not belong to /etc/certs/cert_srv.pem", since=since)
        tls_board.wait_for_output(r"test_tlsecho: no TLS session", since=since)
    finally:
        install_pair(tls_board, pki, "device")
    assert "echo: hello tls" in s_client(tls_board)


def test_a_silent_client_is_dropped_after_the_handshake_bound(tls_board):
    since = tls_board.mark()
    start = time.monotonic()
    nc = tls_board.client_popen(["nc", "-d", BOARD_IP, str(ECHO_PORT)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tls_board.wait_for_output(r"test_tlsecho: no TLS session", timeout=40, since=since)
    took = time.monotonic() - start
    assert 15 < took < 30, took
    nc.wait(timeout=10)  # the service closed the connection


def test_a_client_killed_mid_session_ends_the_read_as_closed(tls_board):
    since = tls_board.mark()
    p = quiet_client(tls_board, "first")
    lines = []
    wait_until(lambda: lines.append(p.stdout.readline()) or b"echo: first" in b"".join(lines),
               lambda: f"the echo: {b''.join(lines)!r}", 15)
    p.kill()
    p.wait()
    tls_board.wait_for_output(r"test_tlsecho: ended on -3$", timeout=15, since=since)


def test_a_write_to_a_client_that_stops_reading_ends_after_its_time_out(tls_board):
    since = tls_board.mark()
    # s_client's output is never read: once the pipe is full it stops
    # reading the session.
    p = quiet_client(tls_board, "flood")
    tls_board.wait_for_output(r"test_tlsecho: flood ended on -2$", timeout=30, since=since)
    p.kill()
    p.wait()


# --- client sessions ------------------------------------------------------------------

def ca_hash_file(board, pki, ca):
    h = openssl(pki, "x509", "-noout", "-subject_hash", "-in", f"{ca}.pem").strip()
    return board.board_file(f"/etc/certs/{h}.0")


def clear_ca_store(board):
    for p in board.board_file("/etc/certs").glob("*.0"):
        p.unlink()


class Peer:
    """A server in the client namespace: openssl s_server for one session,
    or nc that accepts and says nothing."""

    def __init__(self, board, pki, cert, extra=()):
        self.cert = cert
        if cert is None:
            cmd = ["nc", "-l", CLIENT_IP, str(SERVER_PORT)]
        else:
            cmd = ["openssl", "s_server", "-accept", f"{CLIENT_IP}:{SERVER_PORT}", "-naccept",
                   "1", "-cert", f"{cert}.pem", "-key", f"{cert}.key", *extra]
        self.proc = board.client_popen(cmd, cwd=pki, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_until(lambda: str(SERVER_PORT) in board.client_run(
            ["ss", "-Hltn", f"sport = :{SERVER_PORT}"]).stdout, "the peer listening", 10)

    def close(self):
        """What the peer printed.  s_server ends by itself after its one
        session; it is given that time, so that what the board sent before
        it closed is printed even on a busy machine.  nc is killed."""
        if self.cert is not None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.proc.kill()
        out, _ = self.proc.communicate(timeout=10)
        return out.decode(errors="replace")


def ask_for_session(board, name, timeout=40):
    r = board.client_run(["nc", "-N", BOARD_IP, str(CLIENT_PORT)],
                         input=f"{CLIENT_IP} {SERVER_PORT} {name}\n", timeout=timeout)
    return r.stdout.strip()


CLIENT_CASES = [
    # id, CA installed, server certificate, name, s_server options, outcome, log line
    ("no CA installed", None, "othermail", "mail.example", (), "session", None),
    ("CA and the right name", "ca", "mail", "mail.example", (), "session", None),
    ("CA and the address", "ca", "mail", CLIENT_IP, (), "session", None),
    ("the wrong name", "ca", "mail", "smtp.example", (), "no session",
     r"certificate of smtp.example is not accepted: hostname mismatch"),
    ("a certificate of another CA", "ca", "othermail", "mail.example", (), "no session",
     r"certificate of mail.example is not accepted: unable to get local issuer"),
    # Under TLS 1.2 the server refuses the client certificate within the
    # handshake; under TLS 1.3 only after it, at the first read.
    ("a client certificate it cannot verify", None, "mail", "mail.example",
     ("-Verify", "1", "-verify_return_error", "-tls1_2"), "no session", r"alert"),
    ("a server that never answers", None, None, "mail.example", (), "no session",
     r"no handshake with mail.example within 20 s"),
]


@pytest.mark.parametrize("case", CLIENT_CASES, ids=[c[0] for c in CLIENT_CASES])
def test_client_sessions(tls_board, pki, case):
    _, ca, cert, name, extra, outcome, log = case
    clear_ca_store(tls_board)
    if ca:
        shutil.copy(pki / f"{ca}.pem", ca_hash_file(tls_board, pki, ca))
    since = tls_board.mark()
    peer = Peer(tls_board, pki, cert, extra)
    try:
        assert ask_for_session(tls_board, name) == outcome
    finally:
        said = peer.close()
        clear_ca_store(tls_board)
    if outcome == "session":
        assert "hello" in said, said
    if log:
        tls_board.wait_for_output(log, since=since)


def test_client_session_without_the_device_pair(tls_board, pki):
    tls_board.board_file(KEY).unlink()
    tls_board.board_file(CERT).unlink()
    since = tls_board.mark()
    peer = Peer(tls_board, pki, "mail")
    try:
        assert ask_for_session(tls_board, "mail.example") == "session"
    finally:
        peer.close()
        install_pair(tls_board, pki, "device")
    tls_board.wait_for_output(r"no client certificate", since=since)


# --- the first start -----------------------------------------------------------------------

TODAY = time.gmtime()


# The certificate runs for twenty years from the first of the product's month
# (a product year before 2020 counts as 2021): an old board's and a new one's
# are both valid today.
@pytest.mark.parametrize("year, month, start", [
    (2016, 3, "Mar  1 00:00:00 2021"),
    (TODAY.tm_year, TODAY.tm_mon, time.strftime("%b  1 00:00:00 %Y", TODAY)),
], ids=["2016", "today"])
def test_first_start_makes_the_key_and_certificate(make_board, tmp_path, year, month, start):
    b = make_board(board_addr=None, args=["-I", BOARD_IP], product={"year": year, "month": month},
                   server_pair=None)
    b.setup()
    b.board_file("/etc/host_test_services").write_text(SERVICES)
    b.start()
    b.wait_for_output(r"InitHwEngineServerSSL\(\) can not find engine Id: devcrypto", timeout=30)
    b.wait_for_file(CERT, pattern="END CERTIFICATE", timeout=60)
    # The key is put in place last, after the certificate.
    b.wait_for_file(KEY, pattern="END", timeout=10)
    key = b.board_file(KEY)
    assert key.stat().st_mode & 0o777 == 0o600
    assert "RSA key ok" in openssl(tmp_path, "rsa", "-check", "-noout", "-in", str(key))
    cert = str(b.board_file(CERT))
    text = openssl(tmp_path, "x509", "-noout", "-text", "-in", cert)
    # hw_project 300, the product's year and month, serial 1
    assert f"(0x300{year:04d}{month:02d}0001)" in text, text
    end = start[:-4] + str(int(start[-4:]) + 20)
    assert f"Not Before: {start} GMT" in text
    assert f"Not After : {end} GMT" in text
    # Valid now, as a client checks it.
    out = openssl(tmp_path, "verify", "-CAfile", cert, cert)
    assert out.strip().endswith("OK")
    assert re.search(r"DNS:([\d.]+), IP Address:\1\n", text), text
    assert "X509v3 Subject Key Identifier" in text
    assert "X509v3 Authority Key Identifier" in text
    assert "CN = PS-HOST" in text
    # The new pair serves the next session.
    b.wait_for_output(r"host test service test_tlsecho on port", timeout=60)
    out = s_client(b)
    assert "echo: hello tls" in out
    assert fingerprint(served_certificate(out), tmp_path) == fingerprint(
        b.board_file(CERT).read_text(), tmp_path)
