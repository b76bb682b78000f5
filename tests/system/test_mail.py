"""The mail transport against real mail servers in the client namespace.

SMTP: send_mail delivers to python3-aiosmtpd (tests/system/smtp_sink.py) at
198.51.100.1, plain, with STARTTLS and with AUTH LOGIN.  The host board's
"sendmail" test service hands a recipient, a subject and a body to
send_mail, as the alert and reply mails do, and answers "sent" or "failed
<error>".

POP3: task "EMail" logs in to dovecot (dovecot-pop3d, with a configuration,
a user and a Maildir of the test's own) over USER/PASS, APOP and TLS; its
state shows on status/mail.html.  The first poll comes 20 s after the
start, so every POP3 board starts at once and is looked at afterwards.
"""

import base64
import email
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import runner
from conftest import Sink, wait_until
from board_client import BOARD_IP, SENDMAIL_PORT, curl, sendmail, start_board

CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
SENDMAIL = {"/etc/host_test_services": f"sendmail {SENDMAIL_PORT} 4\n"}
CA_DIR = "/etc/certs"


def openssl(*args, cwd, input=None):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, input=input)
    assert r.returncode == 0, f"openssl {' '.join(args)}: {r.stderr}"
    return r.stdout


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA, the mail server's certificate for 198.51.100.1 signed by it,
    and a second CA that signed nothing the server shows."""
    d = tmp_path_factory.mktemp("pki")
    for ca, cn in (("ca", "Mail Test CA"), ("otherca", "Other CA")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key",
                "-out", f"{ca}.pem", "-subj", f"/CN={cn}", "-days", "30", cwd=d)
    (d / "san.ext").write_text(f"subjectAltName=IP:{CLIENT_IP}\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "mail.key", "-out", "mail.csr",
            "-subj", f"/CN={CLIENT_IP}", cwd=d)
    openssl("x509", "-req", "-in", "mail.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "mail.pem", "-days", "30", "-extfile", "san.ext", cwd=d)
    for name in ("mail.key", "mail.pem"):
        (d / name).chmod(0o644)
    return d


def install_ca(board, pki, name):
    """Makes name.pem the one CA certificate in the board's store."""
    store = board.board_file(CA_DIR)
    for old in store.glob("*.0"):
        old.unlink()
    h = openssl("x509", "-noout", "-subject_hash", "-in", f"{name}.pem", cwd=pki).strip()
    shutil.copy(pki / f"{name}.pem", store / f"{h}.0")


def wait_for_service(board):
    board.wait_for_output(r"host test service test_sendmail on port", timeout=60)


def up_ticks(board):
    """The board's up time in ticks, as its agent tells it (0 without an answer)."""
    r = board.client_run(["snmpget", "-v1", "-c", "wombat", "-Oqvt", "-t", "1", "-r", "0",
                          BOARD_IP, "1.3.6.1.2.1.1.3.0"], timeout=30)
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else 0


# --- SMTP -------------------------------------------------------------------------------


def parsed(record):
    return email.message_from_bytes(base64.b64decode(record["data"]))


def test_plain_mails_arrive_whole_and_once(tmp_path):
    """Headers, sender rules, signature, dot-stuffing, two senders at once and
    a recipient that would add a command."""
    b = start_board(tmp_path / "board", {"nf_smtp_srv": CLIENT_IP, "nf_pop3_user": "frontdesk",
                                         "nf_smtp_sign": "a\n.\nb"}, files=SENDMAIL)
    try:
        wait_for_service(b)
        sink = Sink(b, tmp_path / "sink")
        assert sendmail(b, "ops@example.com", "p1: paper out",
                        "line one\\n.\\nline three") == "sent"
        [m] = wait_until(lambda: sink.messages(), "the mail")
        assert m["mail_from"] == f"frontdesk@{CLIENT_IP}"
        assert m["rcpt_tos"] == ["ops@example.com"]
        raw = base64.b64decode(m["data"])
        assert b"\r\n" in raw and b"\n" not in raw.replace(b"\r\n", b""), raw
        msg = parsed(m)
        assert msg["To"] == "ops@example.com"
        assert msg["From"] == f"frontdesk <frontdesk@{CLIENT_IP}>"
        assert msg["Subject"] == "p1: paper out"
        assert msg["MIME-Version"] == "1.0"
        assert msg["Date"] is None  # no time reference yet
        assert msg.get_payload() == "line one\r\n.\r\nline three\r\n--\r\na\r\n.\r\nb\r\n\r\n\r\n"

        # Two senders at once: both arrive, one connection after the other.
        procs = [b.client_popen(["socat", "-t", "60", "-", f"TCP:{BOARD_IP}:{SENDMAIL_PORT}"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                 for _ in range(2)]
        for i, p in enumerate(procs):
            p.stdin.write(f"ops@example.com\nsender {i}\nbody {i}\n")
            p.stdin.close()
        outs = [p.stdout.read() for p in procs]
        assert [o.strip() for o in outs] == ["sent", "sent"]
        ms = wait_until(lambda: len(sink.messages()) == 3 and sink.messages(), "two more mails")
        first, second = sorted(ms[1:], key=lambda r: r["connected"])
        assert second["connected"] >= first["arrived"]
        assert sorted(parsed(r)["Subject"] for r in ms[1:]) == ["sender 0", "sender 1"]

        # A recipient that is no plain address is refused before connecting.
        assert sendmail(b, "ops@example.com>\\r\\nRCPT TO:<x@y", "s", "b") == "failed 21"
        assert sendmail(b, "ops@example.com>", "job\rBcc: x@y", "b") == "failed 21"
        assert sendmail(b, "ops@example.com", "job\\nBcc: evil@example.com", "b") == "sent"
        last = wait_until(lambda: len(sink.messages()) == 4 and sink.messages()[-1], "the mail")
        assert last["rcpt_tos"] == ["ops@example.com"]
        assert parsed(last)["Bcc"] is None
        assert parsed(last)["Subject"] == "job Bcc: evil@example.com"
        assert len(sink.messages()) == 4
        sink.stop()
    finally:
        b.close()


def test_starttls_and_the_servers_certificate(pki, tmp_path):
    b = start_board(tmp_path / "board", {"nf_smtp_srv": CLIENT_IP, "nf_smtp_ssl": "on"},
                    files=SENDMAIL)
    try:
        wait_for_service(b)
        # A failed connect is recorded from 4 s after the start on, by the board's clock.
        wait_until(lambda: up_ticks(b) > 400, "4 s of the board's up time")
        # A server without STARTTLS: nothing is sent.
        plain = Sink(b, tmp_path / "plain")
        assert sendmail(b, "ops@example.com", "s", "b") == "failed 10"
        assert "TCP connect failed" in curl(b, "/status/mail.html").body
        plain.stop()
        assert plain.messages() == []

        sink = Sink(b, tmp_path / "tls", "--starttls", str(pki / "mail.pem"),
                    str(pki / "mail.key"))
        assert sendmail(b, "ops@example.com", "no CA installed", "b") == "sent"
        install_ca(b, pki, "ca")
        assert sendmail(b, "ops@example.com", "the right CA", "b") == "sent"
        page = curl(b, "/status/mail.html").body
        assert re.search(r"SMTP SSL /TLS information<TD>\S+ TLSv1\.[23]", page), page
        install_ca(b, pki, "otherca")
        mark = b.mark()
        assert sendmail(b, "ops@example.com", "another CA", "b") == "failed 10"
        b.wait_for_output(r"ssl_connect\(\): the certificate of 198\.51\.100\.1 is not accepted",
                          since=mark)
        subjects = [parsed(m)["Subject"] for m in sink.messages()]
        assert subjects == ["no CA installed", "the right CA"]
        sink.stop()

        # A reply put in clear behind the answer to STARTTLS is dropped, never
        # read as the answer to EHLO inside the session.
        install_ca(b, pki, "ca")
        injecting = Sink(b, tmp_path / "injected", "--starttls", str(pki / "mail.pem"),
                         str(pki / "mail.key"), "--inject", "250 8BITMIME")
        mark = b.mark()
        assert sendmail(b, "ops@example.com", "after an injection", "b") == "sent"
        b.wait_for_output(r"send_mail: 14 bytes sent in clear behind the STARTTLS answer "
                          r"dropped", since=mark)
        assert [parsed(m)["Subject"] for m in injecting.messages()] == ["after an injection"]
        injecting.stop()
    finally:
        b.close()


@pytest.mark.parametrize("common_prompts", [False, True], ids=["aiosmtpd-prompts",
                                                                "common-prompts"])
def test_auth_login_over_starttls(pki, tmp_path, common_prompts):
    b = start_board(tmp_path / "board", {"nf_smtp_srv": CLIENT_IP, "nf_smtp_ssl": "on",
                                         "nf_smtp_user": "printer", "nf_smtp_pwd": "s3cret"},
                    files=SENDMAIL)
    try:
        wait_for_service(b)
        tls = ["--starttls", str(pki / "mail.pem"), str(pki / "mail.key")]
        prompts = ["--common-prompts"] if common_prompts else []
        sink = Sink(b, tmp_path / "ok", *tls, *prompts, "--auth", "printer:s3cret")
        assert sendmail(b, "ops@example.com", "authenticated", "b") == "sent"
        assert [parsed(m)["Subject"] for m in sink.messages()] == ["authenticated"]
        sink.stop()
        # A wrong password: the server refuses it, the mail is still tried and
        # refused.
        other = Sink(b, tmp_path / "wrong", *tls, *prompts, "--auth", "printer:other")
        assert sendmail(b, "ops@example.com", "refused", "b") == "failed 17"
        b.wait_for_output(r"send_mail: the password was answered 535", timeout=5)
        assert other.messages() == []
        other.stop()
    finally:
        b.close()


def test_auth_with_the_pop3_login_and_the_senders_domain(pki, tmp_path):
    """nf_smtp_asp3 takes the POP3 user and password; a sender without "@"
    and no nf_smtp_srv take nf_pop3_srv's host."""
    b = start_board(tmp_path / "board", {"nf_pop3_srv": CLIENT_IP, "nf_smtp_ssl": "on",
                                         "nf_smtp_asp3": "on", "nf_pop3_user": "box",
                                         "nf_pop3_passwd": "pw", "nf_smtp_sndr": "alerts"},
                    files=SENDMAIL)
    try:
        wait_for_service(b)
        sink = Sink(b, tmp_path / "sink", "--starttls", str(pki / "mail.pem"),
                    str(pki / "mail.key"), "--auth", "box:pw")
        assert sendmail(b, "ops@example.com", "s", "b") == "sent"
        [m] = sink.messages()
        assert m["mail_from"] == f"alerts@{CLIENT_IP}"
        assert parsed(m)["From"] == f"alerts <alerts@{CLIENT_IP}>"
        sink.stop()
    finally:
        b.close()


# --- POP3 -------------------------------------------------------------------------------

DOVECOT_CONF = """\
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
info_log_path = {d}/dovecot.log
protocols = pop3
listen = {ip}
ssl = {ssl}
ssl_cert = <{pki}/mail.pem
ssl_key = <{pki}/mail.key
disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
auth_verbose = yes
login_greeting = Test POP3 ready
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {d}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={d}/home
}}
mail_location = maildir:{d}/home/Maildir
service pop3-login {{
  inet_listener pop3 {{
    port = 110
  }}
  inet_listener pop3s {{
    port = 995
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
"""

MESSAGES = 3


class Dovecot:
    """dovecot-pop3d in a board's client namespace, with a user "box"
    (password "pw") whose Maildir holds three messages."""

    def __init__(self, board, pki, apop=True, mails=None):
        """mails: the messages (bytes) of the Maildir, oldest first; three
        short ones by default."""
        # The mail user (nobody) must reach its Maildir: a folder of its own.
        self.d = Path(tempfile.mkdtemp(prefix="printsrv-dovecot-"))
        self.d.chmod(0o755)
        maildir = self.d / "home" / "Maildir"
        for sub in ("cur", "new", "tmp"):
            (maildir / sub).mkdir(parents=True)
        if mails is None:
            mails = [f"From: a{i}@example.com\nTo: box@example.com\nSubject: m{i}\n\nbody {i}\n"
                     .encode() for i in range(MESSAGES)]
        self.delivered = 0
        for mail in mails:
            self.deliver(mail, own=False)
        subprocess.run(["chown", "-R", "nobody:nogroup", str(self.d / "home")], check=True)
        (self.d / "passwd").write_text("box:pw\n")
        conf = self.d / "dovecot.conf"
        conf.write_text(DOVECOT_CONF.format(d=self.d, ip=CLIENT_IP, pki=pki, ssl="yes",
                                            mechanisms="plain apop" if apop else "plain"))
        self.proc = board.client_popen(["dovecot", "-F", "-c", str(conf)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: "110" in board.client_run(["ss", "-ltn"]).stdout, "dovecot")

    def deliver(self, mail, own=True):
        """Puts a message (bytes) into the Maildir, after every earlier one
        (dovecot orders new mails by the time in their names); the next
        session lists it.  The file is made whole in tmp/ and moved in, as a
        delivery agent does, and given to the mail user (own)."""
        maildir = self.d / "home" / "Maildir"
        name = f"{1700000000 + self.delivered}.M{self.delivered}P1.test"
        self.delivered += 1
        (maildir / "tmp" / name).write_bytes(mail)
        if own:
            shutil.chown(maildir / "tmp" / name, "nobody", "nogroup")
        (maildir / "tmp" / name).rename(maildir / "new" / name)

    def log(self):
        p = self.d / "dovecot.log"
        return p.read_text() if p.exists() else ""

    def messages(self):
        return len(self.mails())

    def mails(self):
        """The messages left in the mailbox (bytes), in the order they were
        delivered.  Dovecot moves a message from new/ to cur/ (its name gains
        ":2,flags") or deletes it while the board's session runs, so a file
        listed may be gone when it is read: the mailbox is then listed again.
        A message is counted once by its unique name, whichever directory
        holds it."""
        maildir = self.d / "home" / "Maildir"
        deadline = time.monotonic() + 10
        while True:
            found = {}
            try:
                for sub in ("new", "cur"):
                    for p in (maildir / sub).iterdir():
                        found.setdefault(p.name.split(":")[0], p.read_bytes())
            except FileNotFoundError:
                if time.monotonic() < deadline:
                    continue
                raise
            return [found[name] for name in sorted(found)]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        finally:
            shutil.rmtree(self.d, ignore_errors=True)


POP3_BASE = {"nf_pop3": "on", "nf_pop3_srv": CLIENT_IP, "nf_pop3_user": "box",
             "nf_pop3_passwd": "pw", "nf_smtp_srv": CLIENT_IP}

# name: (settings, dovecot with APOP, dovecot runs)
POP3_CASES = {
    "user-pass": ({}, True, True),
    "apop": ({"nf_pop3_secure": "1"}, True, True),
    "tls-995": ({"nf_pop3_secure": "2", "nf_pop3_port": "995"}, True, True),
    "wrong-password": ({"nf_pop3_passwd": "nope"}, True, True),
    "apop-off": ({"nf_pop3_secure": "1"}, False, True),
    "no-server": ({}, True, False),
    "access-control": ({"access_control": "on"}, True, True),
    "check-now": ({"nf_pop3_poll": "30"}, True, True),
}


@pytest.fixture(scope="module")
def pop3_boards(tmp_path_factory, pki):
    """Every POP3 case's board and dovecot, started at once, so that their
    first polls (20 s after the start) come at about the same time."""
    made = {}
    try:
        for name, (pairs, apop, serve) in POP3_CASES.items():
            b = start_board(tmp_path_factory.mktemp(name), {**POP3_BASE, **pairs},
                            files=SENDMAIL if name == "access-control" else None)
            server = Dovecot(b, pki, apop) if serve else None
            made[name] = (b, server)
        yield made
    finally:
        for b, server in made.values():
            print(b.logs(30))
            if server:
                print(f"--- dovecot ---\n{server.log()[-3000:]}")
                server.close()
            b.close()


def poll_done(board):
    """The status page once the first session has ended."""
    def check():
        # The next poll is set once a session has ended.
        page = curl(board, "/status/mail.html").body
        m = re.search(r"Next check for mails in<TD>(\d+) ", page)
        return m and int(m[1]) > 0 and page
    return wait_until(check, "the first POP3 session", timeout=40)


@pytest.mark.parametrize("name,state,error,login", [
    ("user-pass", "Working", "No error", "method=PLAIN"),
    ("apop", "Working", "No error", "method=APOP"),
    ("tls-995", "Working", "No error", "method=PLAIN"),
    ("wrong-password", "Server contacted", "Password failed", None),
    ("apop-off", "Server contacted", "APOP build MD5 xsum failed", None),
    ("no-server", "DNS done", "TCP connect failed", None),
])
def test_pop3_sessions(pop3_boards, name, state, error, login):
    b, server = pop3_boards[name]
    page = poll_done(b)
    assert f"POP3 status<TD>{state}<" in page, page
    assert f"Last POP3 error<TD>{error}<" in page, page
    if server:
        log = wait_until(lambda: "Disconnected" in server.log() and server.log(),
                         "dovecot's log of the session")
        if login:
            assert re.search(rf"pop3-login: Info: Login: user=<box>, {login}", log), log
            assert "pop3(box)" in log, log
        else:
            assert "Login: user=<box>" not in log, log
        # The messages stay in the mailbox.
        assert server.messages() == MESSAGES
    if name == "tls-995":
        assert re.search(r"POP3 SSL/TLS information<TD>\S+ TLSv1\.[23]", page), page
        assert "TLS" in server.log()
    else:
        assert "POP3 SSL/TLS information" not in page


def test_access_control_starts_no_pop3_client(pop3_boards):
    b, server = pop3_boards["access-control"]
    wait_for_service(b)
    sink = Sink(b, Path(tempfile.mkdtemp(prefix="printsrv-sink-")))
    try:
        assert sendmail(b, "ops@example.com", "still sent", "b") == "sent"
        assert [parsed(m)["Subject"] for m in sink.messages()] == ["still sent"]
    finally:
        sink.stop()
        shutil.rmtree(sink.out, ignore_errors=True)
    assert "rip=" not in server.log() and "Disconnected" not in server.log(), server.log()
    assert "POP3 status<TD>init<" in curl(b, "/status/mail.html").body


def test_check_mail_now_polls_before_the_poll_time(pop3_boards):
    """The web action "Check mail now" (cgibin/pop3now) makes task "EMail"
    log in again at once, 30 minutes before its next poll."""
    b, server = pop3_boards["check-now"]
    poll_done(b)
    logins = lambda: server.log().count("Login: user=<box>")  # noqa: E731
    wait_until(lambda: "Disconnected" in server.log(), "dovecot's log of the first session")
    assert logins() == 1, server.log()
    b.client_run(["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-d", "",
                  f"http://{BOARD_IP}/cgibin/pop3now_en"])
    wait_until(lambda: logins() == 2, "the second POP3 login", timeout=15)
    # The server logs the login before the board has read its answer; the
    # board shows "Working" once it has fetched the messages of this session
    # (each session starts from the first state again).
    page = wait_until(lambda: (lambda p: "POP3 status<TD>Working<" in p and p)(
        curl(b, "/status/mail.html").body), "the second session at work", timeout=15)
    assert "Last POP3 error<TD>No error<" in page, page
    assert server.messages() == MESSAGES


def test_a_printer_status_change_sends_the_status_mail(tmp_path):
    """notify_poll's "mail" tasks: paper out on both of the board's USB
    printers at once reaches the SMTP server as two status mails, their bit
    marked, one connection after the other."""
    from test_mib import PRINTERS, TWO_PORTS
    b = start_board(tmp_path / "board", {
        "nf_smtp_srv": CLIENT_IP, "nf_mail_pr1": "on", "nf_mail_addr1": "ops@example.com",
        "nf1_mail_mask1": "2", "nf2_mail_mask1": "2"}, claim=("p1", "p2"), product=TWO_PORTS,
        usb_printers=PRINTERS)
    try:
        sink = Sink(b, tmp_path / "sink")
        b.usb_control("p1 paperout")
        b.usb_control("p2 paperout")
        wait_until(lambda: len(sink.messages()) >= 2, "both status mails", timeout=60)
        time.sleep(1)
        mails = sink.messages()
        assert len(mails) == 2  # each once
        subjects = sorted(parsed(m)["Subject"] for m in mails)
        assert subjects == ["Laser 10, Printer Port 2: Paper empty",
                            "Laser 9, Printer Port 1: Paper empty"], subjects
        for m in mails:
            assert parsed(m)["To"] == "ops@example.com"
            assert "  (X) Paper empty\r\n" in parsed(m).get_payload()
        # One connection after the other: the second began after the first mail.
        first, second = sorted(mails, key=lambda m: m["connected"])
        assert second["connected"] >= first["arrived"] - 0.05
    finally:
        b.close()


MAIL_ROWS = "1.3.6.1.4.1.4871.2.25.8"


def mail_rows(board):
    """nf_pop3_p3his, smtphis, p3ctr, smtpctr, p3err and smtperr of the MIB."""
    r = board.client_run(["snmpget", "-v1", "-c", "wombat", "-On", "-Oqv", "-t", "10", "-r", "0",
                          BOARD_IP] + [f"{MAIL_ROWS}.{n}.0" for n in range(20, 26)])
    return [int(v) for v in r.stdout.split()]


def test_mail_rows_of_the_mib_follow_the_mail_client(pki, tmp_path):
    """The POP3 and SMTP states, counters and last errors that the status
    page shows, through SNMP: a mail sent, then a mailbox of three fetched
    and each answered."""
    b = start_board(tmp_path / "board", POP3_BASE, files=SENDMAIL)
    server = Dovecot(b, pki)
    sink = Sink(b, tmp_path / "sink")
    try:
        wait_for_service(b)
        assert sendmail(b, "ops@example.com", "one", "b") == "sent"
        rows = mail_rows(b)
        assert rows[3] >= 1 and rows[5] == 0, rows  # sent, no SMTP error
        page = poll_done(b)
        fetched = int(re.search(r"Mails fetched<TD>(\d+)<", page)[1])
        assert fetched == MESSAGES, page
        # Each fetched mail without a command is answered.
        wait_until(lambda: len(sink.messages()) == 1 + MESSAGES, "the answers")
        wait_until(lambda: mail_rows(b)[2:] == [MESSAGES, 1 + MESSAGES, 0, 0],
                   "the counters after the session")
        rows = mail_rows(b)
        page = curl(b, "/status/mail.html").body
        assert f"Mails sent<TD>{1 + MESSAGES}<" in page, page
        # The states are the codes of what the page says.
        states = ["No error", "init", "DNS done", "TCP connect done", "Server contacted",
                  "Login done", "Working", "TCP connection closed"]
        assert f"POP3 status<TD>{states[rows[0]]}<" in page, (rows, page)
        assert f"SMTP status<TD>{states[rows[1]]}<" in page, (rows, page)
    finally:
        sink.stop()
        server.close()
        print(b.logs(30))
        b.close()
