"""Mail commands and mail printing against real mail servers.

Every board's mails are composed with python3's email package and written
into dovecot's Maildir before the start, so that the first poll (20 s after
the start) runs the whole table.  Printed bytes are read at the simulated
USB printer, replies at aiosmtpd (tests/system/smtp_sink.py), and what is
left in the mailbox from dovecot's Maildir.
"""

import base64
import email
import email.policy
import random
import re
import shutil
import subprocess
import tempfile
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from pathlib import Path

import pytest

from conftest import wait_until
from board_client import listening, start_board
from test_mail import CLIENT_IP, BOARD_IP, POP3_BASE, Dovecot, Sink, pki  # noqa: F401
from test_raw_print import PRINTER, PRODUCT

SENDER = "ann@example.com"
DATE = "Mon, 14 Dec 2026 10:00:00 +0000"
HELP_LENGTH = 2079
JOB_LINE = r"EMail: job (\d+) from (\S*) (\w+), (\d+) bytes"
# lp1 and lp4 frame their jobs, so that each job's bytes can be found.
FRAMES = {"lp1_job_start": "<s>", "lp1_job_end": "<e>",
          "lp4_job_start": "<s4>", "lp4_job_end": "<e4>"}

RANDOM = random.Random(29)
BIG = bytes(RANDOM.getrandbits(8) for _ in range(1 << 20))
SMALL = bytes(RANDOM.getrandbits(8) for _ in range(3000))


def headers(m, subject, sender=SENDER, **more):
    m["From"] = f"Ann Example <{sender}>" if "@" in sender else sender
    m["To"] = "box@example.com"
    m["Subject"] = subject
    m["Date"] = DATE
    for k, v in more.items():
        m[k.replace("_", "-")] = v
    return m


def text_mail(subject, body, **more):
    m = headers(EmailMessage(), subject, **more)
    m.set_content(body, cte="7bit")
    return bytes(m)


def raw_mail(subject, head, body):
    """A message with its body and content headers as given (LF line ends)."""
    return (f"From: Ann Example <{SENDER}>\nTo: box@example.com\nSubject: {subject}\n"
            f"Date: {DATE}\nMIME-Version: 1.0\n{head}\n\n").encode() + body


def attachment_mail(subject, data, alternative=False, text=None):
    m = headers(MIMEMultipart("mixed"), subject)
    if text is not None:
        m.attach(MIMEText(text, "plain"))
    if alternative:
        alt = MIMEMultipart("alternative")
        alt.attach(MIMEText("plain words\n", "plain"))
        alt.attach(MIMEText("<p>html words</p>\n", "html"))
        m.attach(alt)
    part = MIMEApplication(data, "octet-stream")
    part.add_header("Content-Disposition", "attachment", filename="data.bin")
    m.attach(part)
    return m.as_bytes(policy=email.policy.compat32)


def firmware_mail(subject, password, data):
    m = headers(MIMEMultipart("mixed"), subject)
    m.attach(MIMEText(f"password: {password}\n", "plain"))
    m.attach(MIMEApplication(data, "octet-stream", Name="fw.bin"))
    return m.as_bytes(policy=email.policy.compat32)


def settings_mail(subject, lines, alternative=False):
    body = "".join(line + "\n" for line in lines)
    if not alternative:
        return text_mail(subject, body)
    m = headers(MIMEMultipart("alternative"), subject)
    m.attach(MIMEText(body, "plain"))
    m.attach(MIMEText("<p>" + body + "</p>", "html"))
    return m.as_bytes(policy=email.policy.compat32)


def parsed(record):
    return email.message_from_bytes(base64.b64decode(record["data"]))


class MailBoard:
    """A board with the USB printer, dovecot holding the mails and the SMTP
    sink, in the board's client namespace."""

    def __init__(self, workdir, pki, settings, mails, printer=None):
        # printer: the Board arguments of another printer (the USB one by default).
        def peers(b):
            self.server = Dovecot(b, pki, mails=mails)
            self.sink = Sink(b, Path(tempfile.mkdtemp(prefix="printsrv-sink-")))

        self.board = start_board(workdir, {**POP3_BASE, **FRAMES, **settings}, before=peers,
                                 ready=None,
                                 **(printer or {"product": PRODUCT, "usb_printers": [PRINTER]}))

    def printed(self):
        return self.board.usb_received("p1")

    def replies(self):
        """Subject: payload of every reply so far."""
        out = {}
        for record in self.sink.messages():
            assert record["rcpt_tos"] == [SENDER], record
            m = parsed(record)
            out.setdefault(m["Subject"], []).append(m)
        return out

    def jobs(self):
        return re.findall(JOB_LINE, self.board.output())

    def sessions(self):
        """POP3 sessions that have ended (dovecot logs each disconnection)."""
        return self.server.log().count("Disconnected")

    def close(self):
        print(self.board.logs(80))
        print(f"--- dovecot ---\n{self.server.log()[-3000:]}")
        self.sink.stop()
        shutil.rmtree(self.sink.out, ignore_errors=True)
        self.server.close()
        self.board.close()


def text_of(message):
    payload = message.get_payload(decode=True)
    return payload.decode("utf-8", "replace") if payload is not None else message.get_payload()


# --- Board "commands": no device password --------------------------------------------

QP_BODY = b"first\n.\n..\n.x\n=3D\nsoft=\nbreak\n=3d\n"
DOTS = "".join(f".line {i}\n" for i in range(300))

COMMAND_MAILS = {
    "print-lp3": text_mail("cmd: print lp3 ack", "on lp3\n\f"),
    "statuspage": text_mail("CMD: GET STATUSPAGE", "x\n"),
    "re": text_mail("Re: cmd: print", "not printed\n"),
    "help": text_mail("what can you do", "x\n"),
    "pagecounter": text_mail("cmd: get pagecounter lp2", "x\n"),
    "update-no-part": text_mail("cmd: update ps", "no image here\n"),
    "printa-big": attachment_mail("cmd: printa", BIG),
    "printa-nested": attachment_mail("cmd: print attachment ack", SMALL, alternative=True),
    "qp": raw_mail("cmd: print", "Content-Type: text/plain\nContent-Transfer-Encoding: "
                   "quoted-printable", QP_BODY),
    "7bit": raw_mail("cmd: print", "Content-Type: text/plain\nContent-Transfer-Encoding: 7bit",
                     b"a=41 stays\n"),
    "banner": text_mail("cmd: print lp4", "after the banner\n"),
    "dots": text_mail("cmd: print", DOTS),
    "after-dots": text_mail("cmd: print", "the mail after the dots\n"),
    "automatic": text_mail("out of office", "x\n", Auto_Submitted="auto-replied"),
    "no-address": text_mail("no sender", "x\n", sender="nobody"),
    # The USB printer offers no stream channel.
    "stream": text_mail("cmd: osva stream ack", "not streamed\n"),
}


@pytest.fixture(scope="module")
def boards(tmp_path_factory, pki):
    """Every board of the module, started at once; their first polls come
    20 s after the start."""
    made = {}
    try:
        made["commands"] = MailBoard(tmp_path_factory.mktemp("commands"), pki, {},
                                     list(COMMAND_MAILS.values()))
        made["password"] = MailBoard(tmp_path_factory.mktemp("password"), pki,
                                     {"passwd": "pw1", "nf_pop3_limit": "1"},
                                     list(PASSWORD_MAILS.values()))
        busy = made["busy"] = MailBoard(tmp_path_factory.mktemp("busy"), pki,
                                        {"nf_pop3_poll": "1"}, BUSY_MAILS)
        hold_the_printer(busy)
        made["clean"] = MailBoard(tmp_path_factory.mktemp("clean"), pki, {}, CLEAN_MAILS)
        yield made
    finally:
        for b in made.values():
            b.close()


@pytest.fixture(scope="module")
def commands(boards):
    b = boards["commands"]
    wait_until(lambda: b.sessions() >= 1, "the first poll", timeout=120)
    return b


def framed(data, lp=""):
    return f"<s{lp}>".encode() + data + f"<e{lp}>".encode()


def test_printed_bytes(commands):
    out = commands.printed()
    # lp3's output filter makes PostScript of the text.
    assert b"on lp3" in out
    assert framed(BIG) in out
    assert framed(SMALL) in out
    assert framed(b"first\r\n.\r\n..\r\n.x\r\n=\r\nsoftbreak\r\n=\f") in out
    assert framed(b"a=41 stays\f") in out
    dots = DOTS.replace("\n", "\r\n").encode()[:-2] + b"\f"
    assert framed(dots) in out
    assert framed(b"the mail after the dots\f") in out
    assert b"not printed" not in out
    # lp4's banner comes first, with the sender and the date.
    m = re.search(rb"<s4>(.*)after the banner\f<e4>", out, re.S)
    assert m, out[-3000:]
    assert SENDER.encode() in m[1] and DATE.encode() in m[1], m[1]
    jobs = commands.jobs()
    assert len(jobs) == 8 and {j[2] for j in jobs} == {"completed"}, jobs
    assert {j[1] for j in jobs} == {"example.com"}


def test_replies(commands):
    replies = wait_until(lambda: len(commands.sink.messages()) >= 7 and commands.replies(),
                         "the replies")
    assert text_of(replies["Re: cmd: print lp3 ack"][0]).startswith(
        "Your mail has been successfully processed.\r\n--\r\n")
    status = text_of(replies["Re: CMD: GET STATUSPAGE"][0])
    assert status.startswith("Copyright") and "Laser 9" in status, status
    help_text = text_of(replies["Re: what can you do"][0])
    assert help_text[HELP_LENGTH:].startswith("--\r\nName  : "), help_text
    assert help_text[:HELP_LENGTH].count("\r\n") == 51
    assert help_text.startswith("\r\n The command in the subject line seems to contain a syntax")
    counter = text_of(replies["Re: cmd: get pagecounter lp2"][0])
    assert "\r\nPort       : USB1\r\n" in counter and "Pagecounter" in counter, counter
    update = text_of(replies["Re: cmd: update ps"][0])
    assert "Error code   :0x0065" in update
    assert "no firmware file found within your mail. Probably wrong MIME type." in update
    assert text_of(replies["Re: cmd: print attachment ack"][0]).startswith(
        "Your mail has been successfully processed.")
    assert text_of(replies["Re: cmd: osva stream ack"][0]).startswith(
        "Your mail could not be successfully processed.\r\n")
    # No reply to "Re:", to an automatic mail or a sender without an address.
    assert set(replies) == {"Re: cmd: print lp3 ack", "Re: CMD: GET STATUSPAGE",
                            "Re: what can you do", "Re: cmd: get pagecounter lp2",
                            "Re: cmd: update ps", "Re: cmd: print attachment ack",
                            "Re: cmd: osva stream ack"}
    assert all(len(v) == 1 for v in replies.values()), replies


def test_the_mailbox_keeps_only_the_failed_mail(commands):
    # nf_pop3_mdel is on: every processed mail is deleted, update ps always;
    # the stream mail failed and stays.
    left = wait_until(lambda: commands.server.messages() == 1 and commands.server.mails(),
                      "the mailbox after the poll")
    assert b"Subject: cmd: osva stream ack" in left[0]


def test_stream_mails_reach_the_kernel_ports_stream_channels(tmp_path, pki):
    """On a board with the kernel IEEE 1284.4 port and its `Osva` printer, a
    mail's body ("osva stream") and attachment ("osva streama") land in the
    printer's stream channels."""
    words = "streamed words\n" * 20
    b = MailBoard(tmp_path, pki, {}, [text_mail("cmd: osva stream ack", words),
                                      attachment_mail("cmd: osva streama", SMALL)],
                  printer={"product": {"printer_ports": "1", "device_types": "R"},
                           "tulm_printer": "tp1 id=MFG:Tessane;MDL:Sim OSVA;CMD:PJL,OSVA;"})
    try:
        def streamed():
            return b"".join(p.read_bytes()
                            for p in sorted(b.board.board_file("/sim/tulm").glob("tp1.stream*")))
        wait_until(lambda: SMALL in streamed(), "the attachment in a stream file", timeout=120)
        # The body's lines as the mail carried them, without the last line
        # end (as a printed body).
        body = words.replace("\n", "\r\n").encode()[:-2]
        assert body in streamed() and streamed().count(b"streamed words") == 20
        reply = wait_until(lambda: b.replies().get("Re: cmd: osva stream ack"), "the reply")
        assert text_of(reply[0]).startswith("Your mail has been successfully processed.")
        # Each mail had a stream channel of its own, closed after it.
        log = b.board.read_board_file("/sim/tulm/tp1.log", "")
        assert log.count("open stream") == 2, log
    finally:
        b.close()


# --- Board "password": device password pw1, mails of at most 1 KB printed -----------

PASSWORD_MAILS = {
    "get-parameters-refused": text_mail("cmd: get parameters", "x\n"),
    "get-hidden": text_mail("cmd: get hidden", "password: pw1\n"),
    "get-parameters": settings_mail("cmd: get parameters", ["", "  password:  pw1  "],
                                    alternative=True),
    "too-big": text_mail("cmd: print ack", "y" * 2000 + "\n"),
    "set-refused": settings_mail("cmd: set parameters ack", ["sys_name = refused"]),
    "firmware": firmware_mail("cmd: update ps", "pw1", SMALL),
    # A refused line stores nothing of the mail and is answered without "ack";
    # a NUL (quoted-printable) or another control character in a value is
    # refused, the value never stored cut short.
    "set-bad": raw_mail("cmd: set parameters",
                        "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable",
                        b"password: pw1\nsys_contact = by-bad-mail=07\nsys_location = nul=00tail\n"
                        b"ip_gate = 300.1.1.1\n"),
    "set": settings_mail("cmd: set parameters ack", [
        "password: pw1", "sys_name = by-mail", "nf_pop3 = on"]),
    "set-alternative": settings_mail("cmd: set parameters", [
        "password: pw1", "", "sys_location =   second mail  ", "x=", "short",
        "#sys_contact = commented out"],
        alternative=True),
}


@pytest.fixture(scope="module")
def password(boards):
    b = boards["password"]
    # Each stored setting restarts the program after its poll: two restarts.
    wait_until(lambda: len(b.board.exit_codes) >= 2 and b.server.messages() == 0,
               "the mails with settings", timeout=150)
    return b


def test_password_protected_commands(password):
    replies = wait_until(lambda: len(password.sink.messages()) >= 8 and password.replies(),
                         "the replies")
    texts = [text_of(m) for m in replies["Re: cmd: get parameters"]]
    assert len(texts) == 2
    sorry = [t for t in texts if t.startswith("Sorry, your mail doesn't contain the required")]
    lists = [t for t in texts if "sys_name" in t and "\r\n" in t]
    assert len(sorry) == 1 and len(lists) == 1, texts
    assert "Sorry" not in text_of(replies["Re: cmd: get hidden"][0])
    set_replies = sorted(text_of(m) for m in replies["Re: cmd: set parameters ack"])
    assert [t[:20] for t in set_replies] == ["Sorry, your mail doe", "Your mail has been s"]
    assert "\r\n\r\nStored: sys_name\r\nUnchanged: nf_pop3\r\n" in set_replies[1], set_replies
    (bad,) = [text_of(m) for m in replies["Re: cmd: set parameters"]]
    assert bad.startswith("Your mail could not be successfully processed.\r\n\r\n"
                          "Nothing was stored. Refused lines:\r\n"
                          "Line 2: sys_contact holds a control character\r\n"
                          "Line 3: sys_location holds a control character\r\n"
                          "Line 4: ip_gate is not an IPv4 address"), bad
    size = text_of(replies["Re: cmd: print ack"][0])
    assert re.match(r"\r\nMail size of \d+bytes exceeded your limit of 1024bytes!\r\n"
                    r"Mail has been deleted.\r\n", size), size
    # The image passed the password and reached the writer, which refused it.
    fw = text_of(replies["Re: cmd: update ps"][0])
    assert "Error code   :0x00ff" in fw and "incompatible/wrong firmware id" in fw, fw
    assert password.printed().find(b"yyyy") < 0
    assert password.board.exit_codes[:2] == [1, 1]
    log = password.board.output()
    assert "sys_name set by mail" in log and "sys_location set by mail" in log
    assert "refused" not in re.findall(r"sys_name set by mail.*", log)
    # A "#" line is a comment, as in the parameter file of the FTP server.
    assert "#sys_contact" not in log


def test_settings_are_stored(password):
    store = password.board.board_file("/etc/params.dat").read_bytes()
    assert b"by-mail" in store and b"second mail" in store
    assert b"refused" not in store and b"by-bad-mail" not in store


# --- Board "busy": a raw job holds the printer at the first poll ---------------------

# Dovecot numbers new mails by the time in their file names: in this order.
BUSY_MAILS = ([text_mail("cmd: print ack", "printed at the next poll\n")]
              + [text_mail(f"Re: {i}", "x\n") for i in range(64)])


def hold_the_printer(b):
    """A raw job that holds the printer port until it is closed; started
    before the board's first poll."""
    listening(b.board, (9100,), timeout=60)
    b.raw = b.board.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    b.raw.stdin.write(b"raw job holds the port")
    b.raw.stdin.flush()
    wait_until(lambda: b"raw job holds the port" in b.printed(), "the raw job")


def test_busy_printer_keeps_the_mail_for_the_next_poll(boards):
    b = boards["busy"]
    try:
        replies = wait_until(lambda: b.sink.messages(), "the failure reply", timeout=90)
        assert text_of(parsed(replies[0])).startswith(
            "Your mail could not be successfully processed.\r\n")
        # The first 64 of the 65 were listed: the Re: mails deleted, the busy
        # one kept; the last one waits for the next poll.
        wait_until(lambda: b.sessions() >= 1 and b.server.messages() == 2,
                   "the first poll's deletions")
        assert b"printed at the next poll" not in b.printed()
    finally:
        b.raw.stdin.close()
        b.raw.wait(30)
    # The next poll (a minute after the first) prints it and takes the rest.
    wait_until(lambda: b"<s>printed at the next poll\f<e>" in b.printed(), "the second poll",
               timeout=120)
    wait_until(lambda: b.server.messages() == 0, "an empty mailbox")
    replies = [text_of(parsed(r)) for r in b.sink.messages()]
    assert replies[-1].startswith("Your mail has been successfully processed.\r\n")


# --- Board "clean" -----------------------------------------------------------------------

CLEAN_MAILS = [text_mail("Re: first", "x\n"), text_mail("cmd: clean mailqueue", "x\n"),
               text_mail("cmd: print", "never printed\n"), text_mail("hello", "x\n")]


def test_clean_mailqueue_empties_the_mailbox(boards):
    b = boards["clean"]
    wait_until(lambda: b.sessions() >= 1, "the first poll", timeout=120)
    wait_until(lambda: b.server.messages() == 0, "an empty mailbox")
    assert b"never printed" not in b.printed()
    # The help reply goes only to a mail processed before the clean command.
    subjects = [parsed(r)["Subject"] for r in b.sink.messages()]
    assert subjects in ([], ["Re: hello"]), subjects
