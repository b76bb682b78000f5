"""Host names in the settings, resolved through real and odd DNS servers.

dnsmasq (dnsmasq-base: no service of its own) answers for printsrv.test in
the client namespace: the mail server smtp.printsrv.test is a CNAME of
mail.printsrv.test, the trap destination, the firmware server and
3rdfloor.printsrv.test are names of 198.51.100.1.  A mail goes through the
host board's "sendmail" test service to aiosmtpd (STARTTLS), the cold-start
trap to snmptrapd, the firmware fetch to python3's http.server.  The host
board's "resolve" test service resolves one name in its task and answers the
address or "unresolved".  tests/system/dns_peer.py gives odd answers on a
second client address; settings change at run time through SNMP Set.
"""

import shutil
import subprocess
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import SENDMAIL_PORT, sendmail, snmp, start_board
from dnsmasq_peer import Dnsmasq

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
ODD_IP = "198.51.100.3"     # the odd server, on the client's veth too
SILENT_IP = "198.51.100.9"  # nobody
RESOLVE_PORT = 7053
HTTP_PORT = 8000
PRIVATE = "1.3.6.1.4.1.4871.2"
DNS_PRIMARY = PRIVATE + ".4.15.0"
DNS_SECONDARY = PRIVATE + ".4.16.0"
SMTP_SERVER = PRIVATE + ".25.7.0"
HERE = Path(__file__).resolve().parent
SINK = HERE / "smtp_sink.py"
ODD_PEER = HERE / "dns_peer.py"


def snmpset(board, oid, kind, value):
    r = snmp(board, "snmpset", oid, kind, value, wait=3, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr


def resolve(board, name):
    """The board's answer for name, and the seconds it took."""
    start = time.monotonic()
    r = board.client_run(["socat", "-t", "30", "-", f"TCP:{BOARD_IP}:{RESOLVE_PORT}"],
                         input=name + "\n", timeout=60)
    return r.stdout.strip(), time.monotonic() - start


def openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    assert r.returncode == 0, f"openssl {' '.join(args)}: {r.stderr}"
    return r.stdout


def make_pki(d):
    """A CA and two server certificates it signed: smtp.pem naming
    DNS:smtp.printsrv.test, other.pem naming DNS:other.printsrv.test."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-subj", "/CN=Names Test CA", "-days", "30", cwd=d)
    # Both certificates for one key: the name is what the tests tell apart.
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            "server.key", cwd=d)
    for name in ("smtp", "other"):
        (d / f"{name}.ext").write_text(f"subjectAltName=DNS:{name}.printsrv.test\n")
        shutil.copyfile(d / "server.key", d / f"{name}.key")
        openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj",
                f"/CN={name}.printsrv.test", cwd=d)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "30", "-extfile",
                f"{name}.ext", cwd=d)
    for f in d.iterdir():
        f.chmod(0o644)


class Names:
    """The shared board: its peers in the client namespace, then printsrv."""

    def __init__(self, workdir):
        self.dir = workdir
        make_pki(workdir)
        self.board = start_board(
            workdir / "board", files={"/etc/host_test_services":
                                      f"sendmail {SENDMAIL_PORT} 4\nresolve {RESOLVE_PORT} 4\n"},
            before=self.start_peers, ready=r"host test service test_resolve on port", params={
                "ip_bootp": "off", "ip_dhcp": "off", "ip_gate": CLIENT_IP, "dns": "on",
                "dns_primary": CLIENT_IP, "sntp": "off",
                "nf_smtp_srv": "smtp.printsrv.test", "nf_smtp_ssl": "on",
                "nf_trap_ip1": "traps.printsrv.test", "nf_trap_com1": "names",
                "dyn_update": "on", "dyn_proxy": "off",
                "dyn_update_url": f"http://fw.printsrv.test:{HTTP_PORT}/fw.bin"})

    def start_peers(self, b):
        """The peers in the client namespace, before printsrv starts."""
        self.board = b
        workdir = self.dir
        b.client_run(["ip", "addr", "add", f"{ODD_IP}/24", "dev", b.client_ifname], check=True)
        self.dns = Dnsmasq(b)
        self.odd_log = workdir / "odd.log"
        self.odd_log.touch()
        odd = b.client_popen(["/usr/bin/python3", str(ODD_PEER), ODD_IP, str(self.odd_log)],
                             stdout=subprocess.PIPE, text=True)
        assert odd.stdout.readline().strip() == "listening"
        self.traps = workdir / "traps.log"
        self.traps.touch()
        (workdir / "snmptrapd.conf").write_text("disableAuthorization yes\n")
        b.client_popen(["snmptrapd", "-f", "-n", "-On", "-C", "-c",
                        str(workdir / "snmptrapd.conf"), "-F", "TRAP community=%u\\n", "-Lf",
                        str(self.traps), f"udp:{CLIENT_IP}:162"])
        www = workdir / "www"
        www.mkdir()
        self.http_log = workdir / "http.log"
        b.client_popen(["/usr/bin/python3", "-m", "http.server", str(HTTP_PORT), "--bind", CLIENT_IP,
                        "--directory", str(www)], stdout=subprocess.DEVNULL,
                       stderr=open(self.http_log, "w"))
        wait_until(lambda: all(f":{p} " in b.client_run(["ss", "-ln"]).stdout
                               for p in (162, HTTP_PORT)), "snmptrapd and http.server")
        self.sink = None
        self.start_sink("smtp")

    def start_sink(self, cert):
        if self.sink:
            self.sink.terminate()
            self.sink.wait(timeout=10)
        self.mails = self.dir / f"mails-{time.monotonic_ns()}"
        self.mails.mkdir()
        self.sink = self.board.client_popen(
            ["/usr/bin/python3", str(SINK), "--out", str(self.mails), "--starttls",
             str(self.dir / f"{cert}.pem"), str(self.dir / f"{cert}.key")],
            stdout=subprocess.PIPE, text=True)
        assert self.sink.stdout.readline().strip() == "listening"

    def delivered(self):
        return len(list(self.mails.glob("*.json")))

    def servers(self, primary, secondary="0.0.0.0"):
        snmpset(self.board, DNS_PRIMARY, "a", primary)
        snmpset(self.board, DNS_SECONDARY, "a", secondary)


@pytest.fixture(scope="module")
def names(tmp_path_factory):
    n = Names(tmp_path_factory.mktemp("names"))
    yield n
    n.servers(CLIENT_IP)
    print(n.board.logs(60))
    n.board.close()
    assert "ERROR: AddressSanitizer" not in n.board.output()


def test_mail_to_a_named_server_asks_once_for_the_ttl(names):
    b, dns = names.board, names.dns
    assert dns.queries("smtp.printsrv.test") == 0  # nothing is looked up at start
    for i in (1, 2):
        assert sendmail(b, subject=f"ttl 30, mail {i}") == "sent"
        assert names.delivered() == i
        assert dns.queries("smtp.printsrv.test") == 1
    # With a TTL of 0 each mail asks again.
    dns.restart(ttl=0)
    snmpset(b, SMTP_SERVER, "s", "relay.printsrv.test")
    try:
        for i in (1, 2):
            assert sendmail(b, subject=f"ttl 0, mail {i}") == "sent"
            assert dns.queries("relay.printsrv.test") == i
    finally:
        snmpset(b, SMTP_SERVER, "s", "smtp.printsrv.test")
        dns.restart(ttl=30)


def test_the_cold_start_trap_reaches_a_named_destination(names):
    wait_until(lambda: "community=names" in names.traps.read_text(), "the cold-start trap", 30)
    assert names.dns.queries("traps.printsrv.test") >= 1


def test_the_firmware_fetch_reaches_a_named_server(names):
    wait_until(lambda: "GET /fw.bin" in names.http_log.read_text(), "the fetch", 30)
    names.board.wait_for_output(r"update: HTTP reply refused: HTTP/1.0 404", timeout=30)


def test_a_named_mail_server_s_certificate_must_name_it(names):
    b = names.board
    store = b.board_file("/etc/certs")
    h = openssl("x509", "-noout", "-subject_hash", "-in", "ca.pem", cwd=names.dir).strip()
    ca = store / f"{h}.0"
    ca.write_bytes((names.dir / "ca.pem").read_bytes())
    try:
        assert sendmail(b, subject="checked against its name") == "sent"
        names.start_sink("other")
        assert sendmail(b, subject="a certificate for another name").startswith("failed")
        assert names.delivered() == 0
    finally:
        ca.unlink()
        names.start_sink("smtp")


@pytest.mark.parametrize("name, answer", [
    ("3rdfloor.printsrv.test", CLIENT_IP),  # a name may begin with a digit
    ("MAIL.printsrv.test.", CLIENT_IP),      # letter case and a trailing dot
    ("none.printsrv.test", "unresolved"),
    ("a..b.printsrv.test", "unresolved"),    # never asked
    ("010.001.002.003", "10.1.2.3"),
    ("300.1.1.1", "unresolved"),
    ("10.1.2", "unresolved"),
    ("2001:db8::5", "2001:db8::5"),
])
def test_names_and_literals(names, name, answer):
    assert resolve(names.board, name)[0] == answer
    if ".." in name:
        assert "a..b" not in names.dns.log.read_text()


# Datagrams that answer no query of the board's (another id, not a reply,
# another question): a stray or forged one must not end the look-up, and the
# good answer the peer sends behind it is taken.  Every other answer ends the
# look-up at once, as resolved or not: the one behind it is never seen.
DROPPED = ("wrongid", "qrclear", "otherq")


@pytest.mark.parametrize("kind, resolved", [
    ("good", True),
    ("mixedcase", True),  # the owner name in another letter case
    ("cname", True),
    ("wrongid", False),
    ("qrclear", False),
    ("rcode3", False),
    ("otherq", False),
    ("rdlen5", False),
    ("pastend", False),
    ("ptrloop", False),
    ("ptrforward", False),
    ("label64", False),
    ("label128", False),
    ("label191", False),
    ("ptrchain", False),
    ("cnameother", False),  # the A record belongs to another name
])
def test_odd_answers(names, kind, resolved):
    names.servers(ODD_IP)
    answer, _ = resolve(names.board, f"{kind}.odd.test")
    assert answer == ("198.51.100.77" if resolved else
                      "198.51.100.78" if kind in DROPPED else "unresolved")
    assert names.odd_log.read_text().count(f"{kind}.odd.test\n") == 1


def test_a_ttl_with_the_top_bit_counts_as_zero(names):
    names.servers(ODD_IP)
    for _ in range(2):
        assert resolve(names.board, "ttltop.odd.test")[0] == "198.51.100.77"
    assert names.odd_log.read_text().count("ttltop.odd.test\n") == 2


def test_a_silent_primary_then_the_secondary(names):
    names.servers(SILENT_IP, ODD_IP)
    answer, seconds = resolve(names.board, "good.second.odd.test")
    assert answer == "198.51.100.77"
    # The primary's second was waited out first (a bound a loaded machine
    # can only pass; the look-up's own end is not timed).
    assert seconds > 0.9


def test_without_dns_servers_the_gateway_is_asked(names):
    names.servers("0.0.0.0")
    assert resolve(names.board, "ntp.printsrv.test")[0] == CLIENT_IP
    assert names.dns.queries("ntp.printsrv.test") == 1


def test_with_dns_off_only_literals_resolve(make_board):
    b = make_board(board_addr=None, args=["-I", BOARD_IP], params={
        "ip_bootp": "off", "ip_dhcp": "off", "dns": "off", "dns_primary": CLIENT_IP,
        "sntp": "off"})
    b.setup()
    b.board_file("/etc/host_test_services").write_text(f"resolve {RESOLVE_PORT} 4\n")
    dns = Dnsmasq(b)
    b.start()
    b.wait_for_output(r"host test service test_resolve on port", timeout=60)
    assert resolve(b, "mail.printsrv.test")[0] == "unresolved"
    assert resolve(b, "198.51.100.1")[0] == CLIENT_IP
    assert "query[" not in (dns.log.read_text() if dns.log.exists() else "")
