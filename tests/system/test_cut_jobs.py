"""Jobs that a restart cuts: every way in that answers its client tells it
the job failed, so that it sends the job again.

Each row holds the printer (the simulated USB printer takes nothing), sends
a whole job the way a real client does, waits until the job holds the
printer and has stalled, and restarts the board through the web's restart
button: the client gets its way's failure answer and the log says the job
was cut.  A mail's job is fetched by the board itself: its mail stays in
the mailbox, the reply says it failed, and the next poll prints it.  A job
its owner cancels is answered as canceled, not as failed.
"""

import contextlib
import ftplib
import io
import os
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from conftest import ui_text, wait_until
from board_client import curl, listening, module_boards, start_board
from ipp_wire import BOOLEAN, INTEGER, KEYWORD, NAME, attr, post, request
from test_action_pages import h1
from test_ftp import in_client, session
from test_ipp import CUPS_FILES_CONF, CUPSD_CONF
from test_lpd import BOARD_IP, LPD_BOARD, LpdClient, control_file, file_command
from test_mail import pki  # noqa: F401 - the mail server's certificates
from test_mail_commands import BIG, MailBoard, attachment_mail, framed, text_of
from test_thinprint import Tp, block, header

PORTS = (515, 631, 80, 21, 4000)
DATA = os.urandom(1_000_000) + b"the end of the job"
CANCEL_JOB = 8
GET_JOB_ATTRIBUTES = 9
GET_JOBS = 0x0A
GET_PRINTER_ATTRIBUTES = 0x0B
NOT_FOUND = 0x0406
STALLED = r"job (\d+) processing-stopped"
# The lines a job's end writes once its port is given back, of every way in:
# the print servers' end line, the upload form's and HTTP printing's.
ENDED = (r"^(?:\S+: job {job} from \S+ \w+, \d+ bytes, \d+ pages"
         r"|httpd: file .* job {job} ended in state|httpd: job {job} on lp\d+ ended in state)")


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        yield start_board(make, {}, ports=PORTS, **LPD_BOARD)


@pytest.fixture
def held(board):
    """The board with its printer held; released (and the board ready
    again) afterwards.  A job of the test that stalled at the held printer
    gives the port back only once the released printer took or dropped what
    was queued for it: unless the board started again since, the release
    waits for each such job's end line, or the next test's hold could catch
    the port still busy (an upload would be answered busy at once)."""
    starts, since = board.starts, board.mark()
    board.usb_control("p1 write hold")
    yield board
    board.usb_control("p1 write release")
    if board.starts != starts:
        return

    def all_ended():
        log = board.output(since)
        return all(re.search(ENDED.format(job=job), log, re.M)
                   for job in re.findall(STALLED, log))

    wait_until(all_ended, "the test's stalled jobs to end and give the port back", 60)


def in_background(work):
    """work() in a thread; the dict its result (or error) lands in, and the thread."""
    out = {}

    def run():
        try:
            out["value"] = work()
        except BaseException as e:  # noqa: BLE001 - the test looks at it
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return out, t


def stalled_job(board, since):
    """The id of the job that holds the held printer and has stalled."""
    m = wait_until(lambda: re.search(STALLED, board.output(since)), "the job to stall", 60)
    return int(m[1])


def restart(board):
    """Presses the web's restart button and waits for the board to be back."""
    starts = board.starts
    r = curl(board, "cgibin/restart_en", "-d", "", "-H", f"Referer: http://{BOARD_IP}/action/")
    assert r.status == 200, r.head
    board.wait_for_starts(starts + 1, timeout=60)
    listening(board, PORTS, timeout=60)


# --- The clients: each sends the whole job and returns what it was told ----------------------

def lpd_client(board, data=DATA, go_ahead=10):
    """go_ahead: how long the data file's command may wait for the printer."""
    c = LpdClient(board)
    assert c.command(b"\x02lp1\n") == b"\0"
    control = control_file(H=b"pc", P=b"ann", N=b"cut.txt")
    assert c.command(file_command(2, control, b"cfA1pc")) == b"\0"
    assert c.command(control + b"\0") == b"\0"
    assert c.command(file_command(3, data, b"dfA1pc"), go_ahead) == b"\0"
    c.sock.settimeout(90)
    try:
        c.sock.sendall(data + b"\0")
    except OSError:
        return "send failed"
    return c.reply(90)


def ipp_client(board, tmp_path, data=DATA):
    doc = tmp_path / "job.bin"
    doc.write_bytes(data)
    test = tmp_path / "cut.test"
    test.write_text("""{
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name ann
	FILE $filename
	STATUS server-error-service-unavailable
}
""")
    r = board.client_run(["ipptool", "-t", "-f", str(doc), f"ipp://{BOARD_IP}/ipp/lp1", str(test)],
                         timeout=120)
    return r.returncode, r.stdout


def ftp_client(board):
    def work():
        ftp = session()
        ftp.voidcmd("TYPE I")
        try:
            return ftp.storbinary("STOR lp1", io.BytesIO(DATA))
        except ftplib.error_temp as e:
            return str(e)
    return in_client(board, work)


def http_client(board, tmp_path):
    doc = tmp_path / "job.bin"
    doc.write_bytes(DATA)
    r = curl(board, "printer/lp1", "--data-binary", f"@{doc}", timeout=90)
    return r.status


def upload_client(board, tmp_path, https=False):
    """The web's upload form (action/print_file), as a browser posts it."""
    doc = tmp_path / "job.bin"
    doc.write_bytes(DATA)
    return curl(board, "cgibin/print_file_en", "-H", "Expect:", "-F", "lprt=0",
                "-F", f"print_data=@{doc};filename=cut.bin", https=https, timeout=90)


def thinprint_client(board):
    c = Tp(board)
    c.sock.sendall(header(7))
    assert c.ready()[0] == b"\x01"
    for at in range(0, len(DATA), 30000):
        try:
            c.sock.sendall(block(DATA[at:at + 30000]))
        except OSError:
            return "send failed"
        answer = c.ready(timeout=90)[0]
        if answer != b"\x01":
            return answer
    c.sock.sendall(block(b""))
    return c.byte(timeout=90)


ROWS = {
    "LPD": (lambda b, tmp: lpd_client(b), lambda r: r == b"\xff", "lpd", "the data file is refused"),
    "IPP": (ipp_client, lambda r: r[0] == 0, "ippd", "answered server-error-service-unavailable"),
    "FTP": (lambda b, tmp: ftp_client(b), lambda r: str(r).startswith("426"), "ftpd",
            "answered 426"),
    "HTTP POST": (http_client, lambda r: r == 503, "httpd", "answered 503"),
    # The page still says so; the status keeps a script from taking it as done.
    "upload form": (upload_client, lambda r: r.status == 503 and h1(r.body) == ui_text("en", 372),
                    "httpd", "answered 503"),
    "ThinPrint": (lambda b, tmp: thinprint_client(b), lambda r: r == b"\x00", "thinprint",
                  "the client is refused"),
}


@pytest.mark.parametrize("way", ROWS)
def test_a_restart_tells_the_client_its_job_failed(held, tmp_path, way):
    client, failed, server, answer = ROWS[way]
    since = held.mark()
    out, thread = in_background(lambda: client(held, tmp_path))
    job = stalled_job(held, since)
    restart(held)
    thread.join(120)
    assert not thread.is_alive(), "the client got no answer within 120 s"
    assert "error" not in out, out.get("error")
    assert failed(out["value"]), out["value"]
    assert f"{server}: job {job} cut: not printed whole, {answer}" in held.output(since)


@pytest.mark.parametrize("way", ["LPD", "IPP"])
def test_a_printer_that_goes_away_fails_the_job_it_held(held, tmp_path, way):
    # A failure cuts a job as a restart does: the printer is unplugged while
    # the job holds it, and the client is told its job failed.
    client, failed, server, answer = ROWS[way]
    claims = lambda: len(re.findall(r"^claim 0$", held.usb_log("p1"), re.M))
    since = held.mark()
    out, thread = in_background(lambda: client(held, tmp_path))
    job = stalled_job(held, since)
    claimed = claims()
    held.usb_control("p1 unplug")
    try:
        thread.join(120)
        assert not thread.is_alive(), "the client got no answer within 120 s"
    finally:
        held.usb_control("p1 plug")
        held.usb_control("p1 write release")
    assert "error" not in out, out.get("error")
    assert failed(out["value"]), out["value"]
    assert f"{server}: job {job} cut: not printed whole, {answer}" in held.output(since)
    # The printer is back for the next test: the board claims it again, and
    # a small job prints whole.
    wait_until(lambda: claims() > claimed, "the board to claim the plugged printer", 60)
    small = b"after the replug " + os.urandom(1000)
    assert lpd_client(held, small, go_ahead=60) == b"\0"
    wait_until(lambda: small in held.usb_received("p1"), "a job at the plugged printer", 60)


# --- Mail: the board is the client -------------------------------------------------------

MAIL_SUBJECT = "cmd: printa ack"


@pytest.fixture
def mail_board(tmp_path_factory, pki):  # noqa: F811 - the imported fixture
    """A board that prints the mails of dovecot's mailbox (empty at the
    start) and replies through the SMTP sink, as test_mail_commands' boards
    do."""
    b = MailBoard(tmp_path_factory.mktemp("mail"), pki, {}, [])
    try:
        listening(b.board, PORTS, timeout=60)
        yield b
    finally:
        b.close()


def poll_now(board):
    """"Check mail now": the mail task polls at once."""
    r = curl(board, "cgibin/pop3now_en", "-d", "")
    assert r.status == 200, r.head


def test_a_restart_keeps_a_cut_mail_for_the_next_poll(mail_board):
    b = mail_board.board
    server = mail_board.server
    kept = lambda: [m for m in server.mails() if f"Subject: {MAIL_SUBJECT}".encode() in m]
    replies = lambda: [text_of(m) for m in mail_board.replies().get(f"Re: {MAIL_SUBJECT}", [])]
    since = b.mark()
    b.usb_control("p1 write hold")
    try:
        server.deliver(attachment_mail(MAIL_SUBJECT, BIG))
        poll_now(b)
        job = stalled_job(b, since)
        sessions = mail_board.sessions()
        restart(b)
        # Held through the restart too, so that the poll after it cannot
        # print the mail before it has been looked at.
        b.usb_control("p1 write hold")
        assert f"EMail: job {job} cut: not printed whole, the mail is kept for the next poll, " \
            "the reply says it failed" in b.output(since)
        # The stop waited for the reply before it went on: it is there
        # once the board is back.
        [failed] = replies()
        assert failed.startswith("Your mail could not be successfully processed.\r\n"), failed
        # The cut session deleted nothing (dovecot counts the DELEs of a
        # session at its end), and the mail is still there.
        wait_until(lambda: mail_board.sessions() > sessions, "the cut session's end", 30)
        assert not re.search(r"del=[1-9]", server.log()), server.log()
        assert len(kept()) == 1
        assert framed(BIG) not in mail_board.printed()
    finally:
        b.usb_control("p1 write release")
    # The poll after the restart (20 s after the start) takes it again and
    # prints it whole; the mail is deleted then and the reply says so.
    wait_until(lambda: framed(BIG) in mail_board.printed(), "the mail's job whole at the printer",
               120)
    wait_until(lambda: not kept(), "the printed mail deleted", 60)

    def both_replies():
        texts = replies()  # the sink read once
        return texts if len(texts) == 2 else None

    texts = wait_until(both_replies, "the second reply", 60)
    assert texts[1].startswith("Your mail has been successfully processed.\r\n"), texts
    assert mail_board.printed().count(framed(BIG)) == 1


# Small enough to sit whole in the USB port's writes in flight: the client has
# sent all of it, the job never stalls, and the restart throws its writes away.
IN_FLIGHT = os.urandom(100_000)
IN_FLIGHT_ROWS = {
    "LPD": (lambda b, tmp: lpd_client(b, IN_FLIGHT), lambda r: r == b"\xff", "lpd",
            "the data file is refused"),
    "IPP": (lambda b, tmp: ipp_client(b, tmp, IN_FLIGHT), lambda r: r[0] == 0, "ippd",
            "answered server-error-service-unavailable"),
}


def job_in_flight(board, size):
    """The id of the job that is processing with all of its size bytes taken."""
    row = re.compile(rf"<TD>(\d+)<TD>processing[^<]*(?:<TD>[^<]*){{4}}<TD>{size}<TD>")
    page = lambda: board.client_run(["curl", "-s", "--max-time", "20",
                                     f"http://{BOARD_IP}/info/jobs.html"], timeout=30).stdout
    return int(wait_until(lambda: row.search(page()), "the whole job at the printer", 60)[1])


@pytest.mark.parametrize("way", IN_FLIGHT_ROWS)
def test_a_restart_cuts_a_job_whose_data_is_all_in_flight(held, tmp_path, way):
    client, failed, server, answer = IN_FLIGHT_ROWS[way]
    since = held.mark()
    out, thread = in_background(lambda: client(held, tmp_path))
    job = job_in_flight(held, len(IN_FLIGHT))
    restart(held)
    thread.join(120)
    assert not thread.is_alive(), "the client got no answer within 120 s"
    assert "error" not in out, out.get("error")
    assert failed(out["value"]), out["value"]
    assert f"{server}: job {job} cut: not printed whole, {answer}" in held.output(since)
    if way == "IPP":
        assert_no_ipp_job(held, job)


def assert_no_ipp_job(board, job):
    """A Print-Job answered with an error made no job as its client sees it:
    IPP shows none under its id (CUPS's ipp backend, which finds its job
    through Get-Jobs while the answer is due, would cancel its own copy on
    seeing it aborted or canceled)."""
    status = post(board, request(GET_JOB_ATTRIBUTES, attr(INTEGER, "job-id", job)))[1].status
    assert status == NOT_FOUND
    listed = post(board, request(GET_JOBS, attr(KEYWORD, "which-jobs", "completed")))[1]
    assert job not in [v for _, attrs in listed.groups for n, _, v in attrs if n == "job-id"]


def test_a_job_all_queued_at_a_held_printer_is_accepted_before_its_client_gives_up(held, tmp_path):
    # The answer waits for the job's end only up to its bound (20 s), well
    # under ipptool's own wait, when no request about the job comes from its
    # host; the job prints whole once the printer goes on.
    test = tmp_path / "accepted.test"
    test.write_text("""{
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name ann
	FILE $filename
	STATUS successful-ok
	EXPECT job-state WITH-VALUE 5
}
""")
    doc = tmp_path / "job.bin"
    doc.write_bytes(IN_FLIGHT)
    since = held.mark()
    # Its host also runs a status monitor that asks about the printer and
    # another user's jobs: that is no sign that the job's client waits on.
    monitor = lambda: [request(GET_PRINTER_ATTRIBUTES),
                       request(GET_JOBS, attr(NAME, "requesting-user-name", "bob"),
                               attr(BOOLEAN, "my-jobs", 1)),
                       # Every user's jobs, the job's own among them: no
                       # question about one job of its own either.
                       request(GET_JOBS, attr(NAME, "requesting-user-name", "ann"))]
    with asking(held, monitor):
        r = held.client_run(["ipptool", "-t", "-f", str(doc), f"ipp://{BOARD_IP}/ipp/lp1",
                             str(test)], timeout=120)
    assert r.returncode == 0, r.stdout
    job = job_in_flight(held, len(IN_FLIGHT))
    assert f"job {job}: still printing after 20 s, its client is answered now" in \
        held.output(since)
    held.usb_control("p1 write release")
    wait_until(lambda: IN_FLIGHT in held.usb_received("p1"), "the job whole at the printer", 60)


@contextlib.contextmanager
def asking(board, requests):
    """Meanwhile a client on the same host as the job's sends the IPP requests
    that requests() gives every 3 s (CUPS's ipp backend polls every 1-3 s)."""
    done = threading.Event()

    def ask():
        while not done.wait(3):
            for body in requests():
                try:
                    post(board, body)
                except OSError:
                    pass  # the board restarts

    asker = threading.Thread(target=ask, daemon=True)
    asker.start()
    try:
        yield
    finally:
        done.set()
        asker.join(60)


ANN = attr(NAME, "requesting-user-name", "ann")  # the Print-Job's user in ipp_client
ASKING_ROWS = {
    # CUPS's ipp backend while its Print-Job waits: Get-Jobs (my-jobs) to
    # find its job, then Get-Job-Attributes for it.
    "Get-Jobs (my-jobs)": lambda job: [request(GET_JOBS, ANN, attr(BOOLEAN, "my-jobs", 1))],
    "Get-Job-Attributes": lambda job: [request(GET_JOB_ATTRIBUTES, attr(INTEGER, "job-id", job),
                                               ANN)] if job else [],
}


@pytest.mark.parametrize("asks", ASKING_ROWS)
def test_a_job_whose_client_keeps_asking_is_answered_at_its_end_and_a_restart_fails_it(
        held, tmp_path, asks):
    # A client whose host keeps asking about its job while its Print-Job
    # waits (as CUPS's ipp backend does) waits however long it takes: past
    # the bound the answer still waits for the job's end, so a restart then
    # tells it the job failed (it sends it again) instead of its having been
    # accepted and then shown canceled (which makes CUPS cancel its copy).
    since = held.mark()
    seen = {}
    with asking(held, lambda: ASKING_ROWS[asks](seen.get("job"))):
        out, thread = in_background(lambda: ipp_client(held, tmp_path, IN_FLIGHT))
        job = seen["job"] = job_in_flight(held, len(IN_FLIGHT))
        held.wait_for_output(rf"job {job}: still printing after 20 s, its client still waits",
                             timeout=90, since=since)
        restart(held)
        thread.join(120)
        assert not thread.is_alive(), "the client got no answer within 120 s"
    assert "error" not in out, out.get("error")
    assert out["value"][0] == 0, out["value"]
    assert f"ippd: job {job} cut: not printed whole, answered server-error-service-unavailable" \
        in held.output(since)
    assert_no_ipp_job(held, job)


def owner_ipp_client(board, tmp_path):
    """A Print-Job that expects its job canceled by its user."""
    doc = tmp_path / "job.bin"
    doc.write_bytes(DATA)
    test = tmp_path / "canceled.test"
    test.write_text("""{
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name ann
	FILE $filename
	STATUS successful-ok
	EXPECT job-state WITH-VALUE 7
	EXPECT job-state-reasons WITH-VALUE job-canceled-by-user
}
""")
    return board.client_run(["ipptool", "-t", "-f", str(doc), f"ipp://{BOARD_IP}/ipp/lp1",
                             str(test)], timeout=120)


# Each way's client, the job's user (the upload form names none), and whether
# it was answered as canceled: a cancel on request is no failure to send again.
OWNER_ROWS = {
    "IPP": (owner_ipp_client, "ann", lambda r: r.returncode == 0),
    "upload form": (upload_client, "anonymous",
                    lambda r: r.status == 200 and h1(r.body) == ui_text("en", 372)),
    # Over TLS the page's end is the close_notify before the write side's
    # end: curl reads up to it and leaves with status 0 (no cut-off read).
    "upload form (https)": (lambda b, tmp: upload_client(b, tmp, https=True), "anonymous",
                            lambda r: r.rc == 0 and r.status == 200
                            and h1(r.body) == ui_text("en", 372)),
}


@pytest.mark.parametrize("way", OWNER_ROWS)
def test_the_owner_cancels_a_stalled_job_and_its_client_is_answered(held, tmp_path, way):
    # The printer stays held until the test's end: the answer may not wait
    # for the port to be given back.
    client, user, answered = OWNER_ROWS[way]
    since = held.mark()
    out, thread = in_background(lambda: client(held, tmp_path))
    job = stalled_job(held, since)
    cancel = request(CANCEL_JOB, attr(INTEGER, "job-id", job), attr(NAME, "requesting-user-name",
                                                                      user))
    assert post(held, cancel)[1].status == 0
    thread.join(120)
    assert not thread.is_alive(), "the client got no answer within 120 s"
    assert "error" not in out, out.get("error")
    assert answered(out["value"]), out["value"]
    assert f"job {job} cut" not in held.output(since)


# --- Real CUPS queues across restarts -------------------------------------------------------

# The error policy a CUPS user sets for a network printer, with a short retry
# interval so that the test's restarts come close together.
CUPS_RETRY = "ErrorPolicy retry-job\nJobRetryInterval 2\nJobRetryLimit 100\n"


@pytest.fixture
def cups(board):
    """A cupsd of the test's own in the client namespace (as test_ipp's),
    retrying a job whose backend failed."""
    d = Path(tempfile.mkdtemp(prefix="printsrv-cups-"))
    d.chmod(0o755)
    for sub in ("spool", "tmp", "cache", "state", "ppd"):
        (d / sub).mkdir()
    (d / "cupsd.conf").write_text(CUPSD_CONF.format(dir=d) + CUPS_RETRY)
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
            lines = [line for line in log.read_text(errors="replace").splitlines()
                     if "[Job" in line and re.search(r"backend|retry|status|cancel|accepted",
                                                     line, re.I)]
            print("--- cupsd error_log (jobs) ---\n" + "\n".join(lines[-150:]))
        shutil.rmtree(d, ignore_errors=True)


def test_cups_queues_print_every_job_whole_across_three_restarts(board, cups):
    d, env = cups
    queues = {"qi": f"ipp://{BOARD_IP}/ipp/lp1", "ql": f"lpd://{BOARD_IP}/lp1"}
    for name, uri in queues.items():
        r = board.client_run(["lpadmin", "-p", name, "-E", "-v", uri, "-o",
                              "printer-error-policy=retry-job"], env=env)
        assert r.returncode == 0, r.stderr
    docs = []
    board.usb_control("p1 write hold")
    start = board.mark()
    try:
        since = start
        for i in range(20):
            # Large enough that a held printer stalls the job while it sends.
            data = f"<job {i:02d}>".encode() + os.urandom(600_000) + f"</job {i:02d}>".encode()
            doc = d / f"doc{i:02d}.bin"
            doc.write_bytes(data)
            doc.chmod(0o644)
            docs.append(data)
            r = board.client_run(["lp", "-d", "qi" if i % 2 == 0 else "ql", "-o", "raw", str(doc)],
                                 env=env)
            assert r.returncode == 0, r.stderr
        for _ in range(3):
            stalled_job(board, since)
            since = board.mark()
            restart(board)
            board.usb_control("p1 write hold")
            # The job in flight was cut, and its client told so.
            assert re.search(r"job \d+ cut: not printed whole", board.output(since))
    finally:
        board.usb_control("p1 write release")
        # What each job was answered, to read beside cupsd's lines.
        print("--- board log (jobs) ---\n" + "\n".join(
            line for line in board.output(start).splitlines()
            if re.search(r"ippd:|lpd:|still printing|S T A R T", line)))
    missing = lambda: [i for i, data in enumerate(docs) if data not in board.usb_received("p1")]
    wait_until(lambda: not missing(), lambda: f"jobs {missing()} whole at the printer", 300)
    wait_until(lambda: not board.client_run(["lpstat", "-o"], env=env).stdout.strip(),
               "CUPS to complete every job", 60)
