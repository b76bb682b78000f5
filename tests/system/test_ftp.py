"""The FTP server end to end: curl, lftp, tnftp and python3's ftplib in the
client namespace print on the simulated USB printer, load settings and
fetch the virtual files over FTP, FTP with AUTH TLS and implicit FTPS; odd
and hostile commands get their replies, and no data connection goes to or
comes from a third host."""

import ftplib
import io
import os
import re
import socket
import subprocess
import sys
import time

import pytest

import runner
from conftest import param_store, wait_until
from board_client import curl_run, listening, start_board, unverified
from test_lpd import (BOARD_IP, LPD_BOARD, Printed, client_connect, finished, last_id,
                      module_boards, wait_jobs)

CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
THIRD_IP = "198.51.100.3"
SETTINGS = {"lp1_job_start": "<start>", "lp1_job_end": "<end>", "lp_redirect": "off"}
LISTED = ["aix.sh", "bsd.sh", "sys5.sh", "lpn (n=1,..,8)", "parameters", "binfile",
          "statuspage", "servicepage", "printerport"]
SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "data", "ftp_scripts")
sys.path.insert(0, SCRIPTS)
from embed_scripts import script_text  # noqa: E402  the scripts as the build embeds them


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        b = start_board(make, SETTINGS, ports=(21,), **LPD_BOARD)
        # A second client address, for the bounce and theft tests.
        b.client_run(["ip", "addr", "add", f"{THIRD_IP}/24", "dev", runner.CLIENT_IFNAME],
                     check=True)
        yield b


def ftp_finished(board, since):
    return {k: v for k, v in finished(board, "ftpd").items() if k > since}


# --- curl: printing -------------------------------------------------------------------------

@pytest.mark.parametrize("mode", [
    [],                                   # EPSV
    ["--disable-epsv"],                   # PASV
    ["-P", CLIENT_IP],                    # EPRT
    ["-P", CLIENT_IP, "--disable-eprt"],  # PORT
    ["--ssl-reqd", "-k"],                 # AUTH TLS, PBSZ 0, PROT P
    ["ftps"],                             # implicit TLS on 990
], ids=["epsv", "pasv", "eprt", "port", "auth-tls", "implicit-tls"])
def test_curl_prints_byte_exact_on_lp1(board, tmp_path, mode):
    data = os.urandom(1 << 20)
    path = tmp_path / "job.bin"
    path.write_bytes(data)
    since, printed = last_id(board, "ftpd"), Printed(board)
    if mode == ["ftps"]:
        r = curl_run(board, "-k", "-T", str(path), "--user", "alice:x", f"ftps://{BOARD_IP}/lp1")
    else:
        r = curl_run(board, *mode, "-T", str(path), "--user", "alice:x", f"ftp://{BOARD_IP}/lp1")
    assert r.returncode == 0, r.stderr
    (job,) = wait_jobs(board, 1, since, "ftpd").values()
    assert printed() == b"<start>" + data + b"<end>"
    assert job["state"] == "completed" and job["kind"] == "FTP"
    assert job["bytes"] == len(data)
    assert job["user"] == "alice" and job["host"] == CLIENT_IP


def test_stor_to_a_busy_printer_is_refused_at_once(board, tmp_path):
    path = tmp_path / "job.txt"
    path.write_bytes(b"hello\n")
    # A raw job that keeps its connection open holds the printer; it runs
    # once its bytes reached the printer.
    raw = client_connect(board, 9100)
    try:
        raw.sendall(b"x" * 10000)
        wait_until(lambda: b"x" * 10000 in board.usb_received("p1"), "the raw job running")
        t = time.monotonic()
        r = curl_run(board, "-v", "-T", str(path), f"ftp://{BOARD_IP}/lp3", timeout=60)
        assert time.monotonic() - t < 10
        assert "552 No print slot available." in r.stderr
        assert r.returncode != 0
    finally:
        raw.close()


# --- curl: listing and retrieving ------------------------------------------------------------

def listed_sizes(listing):
    return {line[55:]: int(line[33:41]) for line in listing.splitlines()[1:]}


def test_listing_and_every_listed_file(board, tmp_path):
    r = curl_run(board, f"ftp://{BOARD_IP}/")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"total {len(LISTED)}"
    assert [line[55:] for line in lines[1:]] == LISTED
    for line in lines[1:]:
        assert re.fullmatch(r"-[-rw]{9}   1 root     root     [ \d]{8} Jul  3  1998 .+", line), line
    sizes = listed_sizes(r.stdout)
    assert sizes["statuspage"] == 0  # not retrieved yet
    for name in ("aix.sh", "bsd.sh", "sys5.sh"):
        assert sizes[name] == len(script_text(SCRIPTS, name))
    r = curl_run(board, "--list-only", f"ftp://{BOARD_IP}/")
    assert r.stdout.splitlines() == LISTED
    # Every listed file can be retrieved except the printers' row; generated
    # files then list the size of what was sent.
    got = {}
    for name in LISTED:
        out = tmp_path / "retrieved"
        r = curl_run(board, "-o", str(out), f"ftp://{BOARD_IP}/{name.replace(' ', '%20')}")
        if name == "lpn (n=1,..,8)":
            assert "550" in r.stderr
            continue
        assert r.returncode == 0, (name, r.stderr)
        got[name] = out.read_bytes()
    assert got["binfile"] == b""
    assert b"lp1_job_start = <start>" in got["parameters"]
    assert len(got["statuspage"]) > 500 and len(got["servicepage"]) > 100
    for name in ("aix.sh", "bsd.sh", "sys5.sh"):
        assert got[name] == script_text(SCRIPTS, name)
    sizes = listed_sizes(curl_run(board, f"ftp://{BOARD_IP}/").stdout)
    for name in ("parameters", "statuspage", "servicepage", "printerport"):
        assert sizes[name] == len(got[name]), name


# --- python3's ftplib, in a thread inside the client namespace ---------------------------------

def in_client(board, work):
    """Runs work() in a thread that entered the client namespace (every
    socket it makes belongs there) and returns its result."""
    return runner._in_namespace(board.client_ns, work)


def session(tls=False, user="alice", password=None):
    """An ftplib session to the board, logged in unless user is None."""
    ftp = ftplib.FTP_TLS(context=unverified(), timeout=30) if tls else ftplib.FTP(timeout=30)
    ftp.connect(BOARD_IP, 21)
    if user is not None:
        ftp.sendcmd(f"USER {user}")
        if password is not None:
            ftp.sendcmd(f"PASS {password}")
    return ftp


def say(ftp, line):
    """Sends a command line and returns the whole reply, whatever its code."""
    ftp.putcmd(line)
    return ftp.getmultiline()


HELP = ("214-The following commands are recognized.\n"
        "    ABOR  CWD   EPRT  EPSV  HELP  LIST  MODE  NLST  NOOP  PAS.\n"
        "    PASV  PORT  PWD   RETR  SITE  STOR  STRU  TYPE  QUIT  USE.\n"
        "214 Direct comments and bugs to support@vyr.example.")

COMMANDS = [
    ("SITE IDLE 29", "501 Maximum idle time must be between 30 and 5400 seconds."),
    ("SITE IDLE 5400", "200 Maximum idle time set to 5400 seconds."),
    ("SITE IDLE", "200 Current idle time limit is 5400 seconds; max 5400."),
    ("SITE IDLE 60 90", "501 Maximum idle time must be between 30 and 5400 seconds."),
    ("SITE HELP", "214-The following SITE commands are recognized.\n    HELP  RESET  IDLE  STP.\n"
                  "214 Direct comments and bugs to support@vyr.example."),
    ("SITE FOO", "500 'FOO': command not understood."),
    ("SITE", "500 'SITE': command not understood."),
    ("STOR binfile", "501 Invalid file transfer type, please use 'binary'."),
    ("MODE S", "200 Mode set to S, stream mode."),
    ("MODE B", "504 Parameter B not accepted, not implemented."),
    ("HELP", HELP),
    ("HELP SITE IDLE", "214 Syntax: SITE IDLE [<sp> maximum-idle-time]."),
    ("HELP LIST", "504 Parameter LIST not accepted, not implemented."),
    ("FEAT", "211-Features:\n AUTH TLS\n EPRT\n EPSV\n PBSZ\n PROT\n211 End"),
    ("FEAT X", "501 Parameter 'X' invalid."),
    ("SYST", "215 UNIX Type: L8"),
    ("STRU F", "200 STRU set to F, file structure."),
    ("STRU R", "504 Parameter R not accepted, not implemented."),
    ("TYPE I", "200 Type set to I."),
    ("TYPE a", "200 Type set to a."),
    ("TYPE E", "504 Parameter E not accepted, not implemented."),
    ("TYPE", "501 Required parameter missing."),
    ("CWD /", "250 CWD command successful."),
    ("CWD pub", "550 pub: No such file or directory."),
    ("PWD", '257 "/" is current directory.'),
    ("NOOP", "200 NOOP command successful."),
    ("ABOR", "225 ABOR command successful."),
    ("RETR nothing", "550 nothing: No such file or directory."),
    ("STOR lp9", "552 No print slot available."),
    ("PBSZ 0", "503 PBSZ not allowed on insecure control connection"),
    ("PROT P", "503 PROT not allowed on insecure control connection"),
    ("AUTH KERBEROS", "504 Parameter KERBEROS not accepted, not implemented."),
    ("EPSV 3", "522 Network protocol not supported, use (1,2)."),
    ("EPRT |3|198.51.100.1|2000|", "522 Network protocol not supported, use (1,2)."),
    ("PORT 198,51,100,1,1,256", "501 Parameter '198,51,100,1,1,256' invalid."),
    ("PASS x", "503 Error in command sequence."),
    ("XYZZY now", "500 'XYZZY': command not understood."),
    ("USER " + "u" * 300, "230 User uuuuuuuuuuuuuuu logged in."),
]


def test_commands_and_their_replies(board):
    def work():
        ftp = session()
        got = [(line, say(ftp, line)) for line, _ in COMMANDS]
        ftp.quit()
        return got
    assert in_client(board, work) == COMMANDS


def test_before_login_data_commands_ask_for_it(board):
    def work():
        ftp = session(user=None)
        got = [say(ftp, line) for line in ("PASV", "EPSV", "PORT 198,51,100,1,4,1",
                                           "EPRT |1|198.51.100.1|1025|", "LIST", "SITE IDLE")]
        ftp.quit()
        return got
    assert in_client(board, work) == ["530 Please login with USER."] * 6


def test_tls_edge_cases(board):
    def work():
        ftp = session(tls=True, user=None)
        ftp.auth()
        got = [say(ftp, "PROT P"), say(ftp, "PBSZ 1"), say(ftp, "PROT S"), say(ftp, "PROT X")]
        ftp.login("alice", "x")
        ftp.prot_p()
        names = ftp.nlst()
        ftp.quit()
        return got, names
    got, names = in_client(board, work)
    assert got == ["503 You must issue the PBSZ command prior to PROT", "200 PBSZ=0 successful.",
                   "536 PROT S unsupported", "504 PROT X unsupported"]
    assert names == LISTED


def test_commands_sent_in_clear_behind_auth_tls_are_not_run_inside_tls(board):
    """Whoever sits between client and device could append commands to the
    clear AUTH TLS line; they must not run as if the client had sent them
    inside the session."""
    def work():
        raw = socket.create_connection((BOARD_IP, 21), timeout=30)
        f = raw.makefile("rb")
        f.readline()  # the greeting
        raw.sendall(b"AUTH TLS\r\nUSER mallory\r\n")
        assert f.readline() == b"234 AUTH command successful.\r\n"
        tls = unverified().wrap_socket(raw)
        tls.sendall(b"PWD\r\n")
        first = tls.makefile("rb").readline()
        tls.close()
        return first
    assert in_client(board, work) == b'257 "/" is current directory.\r\n'


def test_an_upload_reset_midway_is_answered_426_and_its_job_aborted(board):
    since = last_id(board, "ftpd")

    def work():
        ftp = session()
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("STOR lp1")
        conn.sendall(b"x" * 200_000)
        time.sleep(0.5)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.close()
        reply = ftp.getmultiline()
        ftp.quit()
        return reply
    assert in_client(board, work) == "426 Transfer aborted. Data connection closed."
    (job,) = wait_jobs(board, 1, since, "ftpd").values()
    assert job["state"] == "aborted"


# --- Bounce and theft ----------------------------------------------------------------------------

def third_listener():
    """A listener on the client namespace's second address (made inside the
    namespace); its port."""
    s = socket.socket()
    s.bind((THIRD_IP, 0))
    s.listen(4)
    s.settimeout(3)
    return s


def test_active_connections_go_only_to_the_client(board):
    def work():
        bait = third_listener()
        port = bait.getsockname()[1]
        ftp = session()
        got = [say(ftp, f"PORT 198,51,100,3,{port >> 8},{port & 0xFF}"), say(ftp, "LIST"),
               say(ftp, f"EPRT |1|{THIRD_IP}|{port}|"), say(ftp, "LIST")]
        try:
            bait.accept()
            got.append("connected")
        except socket.timeout:
            got.append("nothing came")
        ftp.quit()
        return got, port
    got, port = in_client(board, work)
    assert got == [f"501 Parameter '198,51,100,3,{port >> 8},{port & 0xFF}' invalid.",
                   "425 Cannot open data connection.",
                   f"501 Parameter '|1|{THIRD_IP}|{port}|' invalid.",
                   "425 Cannot open data connection.", "nothing came"]
    assert "active data connection to 198.51.100.3 refused" in board.output()


def test_a_passive_connection_from_another_host_is_closed(board):
    def work():
        ftp = session()
        reply = say(ftp, "PASV")
        host, port = ftplib.parse227(reply)
        thief = socket.socket()
        thief.bind((THIRD_IP, 0))
        thief.settimeout(10)
        thief.connect((host, port))
        stolen = thief.recv(100)  # the server closes it: b"" (or a reset)
        data = socket.create_connection((host, port), timeout=10, source_address=(CLIENT_IP, 0))
        first = say(ftp, "NLST")
        names = b""
        while chunk := data.recv(4096):
            names += chunk
        return reply, stolen, first, ftp.getmultiline(), names.decode()
    reply, stolen, first, last, names = in_client(board, work)
    assert reply.startswith(f"227 Entering passive mode (198,51,100,2,")
    assert stolen == b""
    assert first.startswith("150 ASCII data connection for / (198.51.100.1,")
    assert last == "226 Transfer complete."
    assert names.split("\r\n")[:-1] == LISTED
    assert "data connection from 198.51.100.3 refused" in board.output()


def test_a_pasv_never_followed_ends_after_its_wait(make_board):
    # The board waits 60 s; this one 3 s (the host board's setting).
    b = start_board(lambda **o: make_board(env={"PRINTSRV_FTP_PASSIVE_WAIT_TICKS": "300"}, **o),
                    SETTINGS, ports=(21,), **LPD_BOARD)

    def work():
        ftp = session()
        ftp.sock.settimeout(60)
        t = time.monotonic()
        replies = [say(ftp, "PASV"), say(ftp, "RETR statuspage")]
        waited = time.monotonic() - t
        replies.append(say(ftp, "NOOP"))
        ftp.quit()
        return replies, waited
    replies, waited = in_client(b, work)
    assert replies[0].startswith("227 ")
    assert replies[1:] == ["425 Cannot open data connection.", "200 NOOP command successful."]
    assert waited > 2.5


# --- Firmware ------------------------------------------------------------------------------------

def test_firmware_upload_of_no_image_is_refused(board, tmp_path):
    image = tmp_path / "image.bin"
    image.write_bytes(os.urandom(100_000))
    r = curl_run(board, "-v", "-T", str(image), f"ftp://{BOARD_IP}/binfile")
    # An error code: a script sees the update fail.
    assert "< 550 Invalid download file." in r.stderr and r.returncode != 0, r
    assert board.running


# --- lftp ----------------------------------------------------------------------------------------

def test_lftp_prints_lists_and_fetches_over_auth_tls(board, tmp_path):
    data = os.urandom(300_000)
    (tmp_path / "doc.bin").write_bytes(data)
    since = last_id(board, "ftpd")
    script = (f"set ssl:verify-certificate no; set net:max-retries 1; "
              f"open -u bob,x {BOARD_IP}; put {tmp_path}/doc.bin -o lp2; ls; "
              f"get statuspage -o {tmp_path}/status.txt; quit")
    r = board.client_run(["lftp", "-d", "-c", script], timeout=120)
    assert r.returncode == 0, r.stderr
    assert "AUTH TLS" in r.stderr and "234 AUTH command successful." in r.stderr
    for line in LISTED:
        assert line in r.stdout
    assert (tmp_path / "status.txt").stat().st_size > 500
    (job,) = wait_jobs(board, 1, since, "ftpd").values()
    assert job["state"] == "completed" and job["user"] == "bob"
    assert job["bytes"] == len(data)  # lp2 converts line ends on its way to the printer
    # What lftp tried that the server does not know was answered and passed over.
    assert "command not understood" in r.stderr


# --- A device password ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        yield start_board(make, dict(SETTINGS, passwd="my secret"), ports=(21,), **LPD_BOARD)


def test_with_a_device_password_only_the_right_one_logs_in(guarded, tmp_path):
    r = curl_run(guarded, "--user", "x:my secret", f"ftp://{BOARD_IP}/")
    assert r.returncode == 0, r.stderr
    assert "statuspage" in r.stdout
    r = curl_run(guarded, "-v", "--user", "x:secret", f"ftp://{BOARD_IP}/")
    assert r.returncode != 0
    assert "530 Login incorrect." in r.stderr
    assert 'login of "x" from 198.51.100.1 refused: wrong password' in guarded.output()

    def work():
        ftp = session(user=None)
        got = [say(ftp, "LIST"), say(ftp, "USER carol"), say(ftp, "PASS my"),
               say(ftp, "PASS my secret"), say(ftp, "USER carol"), say(ftp, "PASS my secret"),
               say(ftp, "SYST")]
        ftp.quit()
        return got
    assert in_client(guarded, work) == [
        "530 Please login with USER and PATH.", "331 Password required for carol.",
        "530 Login incorrect.",
        "503 Error in command sequence.",  # back to waiting for USER
        "331 Password required for carol.", "230 User carol logged in.", "215 UNIX Type: L8"]


def test_site_stp_prints_the_status_page(guarded):
    printed = Printed(guarded)

    def work():
        ftp = session(password="my secret")
        return say(ftp, "SITE STP1"), ftp.quit()
    assert in_client(guarded, work) == ("200 SITE command successful.", "221 Goodbye.")
    wait_until(lambda: len(printed()) > 500, "the status page on the printer")


# --- Settings and factory defaults ---------------------------------------------------------------

def restart_board(make_board):
    b = make_board(board_addr=None, args=["-I", BOARD_IP])
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    listening(b, (21,))
    return b


def store_pairs(board):
    data = board.board_file("/etc/params.dat").read_bytes()
    texts = data.split(b"\xff", 1)[0].split(b"\0")
    return [(texts[i].decode(), texts[i + 1].decode()) for i in range(0, len(texts) - 1, 2)]


def put_parameters(text):
    """STOR parameters through ftplib: the whole final reply, whatever its code."""
    ftp = session()
    ftp.voidcmd("TYPE I")
    try:
        reply = ftp.storbinary("STOR parameters", io.BytesIO(text))
    except ftplib.error_perm as e:
        reply = str(e)
    return reply, ftp.quit()


REFUSED = "550-Nothing was stored. Refused lines:\n"
NOT_STORED = "\n550 Parameter file refused, nothing stored."
PARAMETER_FILES = [  # (name, the file, the reply)
    ("a refused line stores nothing",
     b"sys_contact = Desk 7\r\nno_such_key = 1\r\nsys_contact maintenance\r\n",
     REFUSED + "550-Line 2: no_such_key is not a setting of this device\n"
     '550-Line 3: not of the form "key = value"' + NOT_STORED),
    ("an address group over 255", b"sys_contact = X\nip_gate = 300.1.1.1\n",
     REFUSED + "550-Line 2: ip_gate is not an IPv4 address (four numbers of 0 to 255 with dots "
     "between)" + NOT_STORED),
    ("a port another service holds", b"lp2_tcp_port = 631\n",
     REFUSED + "550-Line 1: lp2_tcp_port is the port of IPP already" + NOT_STORED),
    ("the values in force", b"lp1_job_start = <start>\nnf_pop3_poll = 1\npasswd = *****\n",
     "226-Unchanged: lp1_job_start, nf_pop3_poll, passwd\n226 Nothing to be changed."),
    ("a key given twice, last the value in force", b"nf_pop3_poll = 7\nnf_pop3_poll = 1\n",
     "226-Unchanged: nf_pop3_poll\n226 Nothing to be changed."),
]


@pytest.mark.parametrize("name, text, reply", PARAMETER_FILES,
                         ids=[c[0] for c in PARAMETER_FILES])
def test_a_parameter_file_is_checked_whole_before_anything_is_stored(board, name, text, reply):
    before = board.board_file("/etc/params.dat").read_bytes()
    assert in_client(board, lambda: put_parameters(text)) == (reply, "221 Goodbye.")
    assert board.board_file("/etc/params.dat").read_bytes() == before
    # Nothing restarts after the session: the next one is served.
    def noop():
        ftp = session()
        return say(ftp, "NOOP"), ftp.quit()
    assert in_client(board, noop) == ("200 NOOP command successful.", "221 Goodbye.")
    assert board.exit_codes == []


def test_a_parameter_file_is_stored_and_applied_after_quit(make_board):
    b = restart_board(make_board)
    new_ip = "198.51.100.9"
    # sys_contact twice: stored and listed once, by its last value.
    text = (f"# a comment = ignored\n\nsys_contact = Desk 1\nip_addr = {new_ip}\n"
            "sys_name = PS-HOST\nsys_contact = Desk 7\n")
    assert in_client(b, lambda: put_parameters(text.encode())) == (
        "226-Stored: ip_addr, sys_contact\n226-Unchanged: sys_name\n"
        "226 Parameter file written, please quit.", "221 Goodbye.")
    b.wait_for_starts(2, timeout=30)
    assert b.exit_codes[0] == 1
    pairs = store_pairs(b)
    assert ("ip_addr", new_ip) in pairs and ("ip_set_by", "7") in pairs
    assert ("sys_contact", "Desk 7") in pairs and ("sys_contact", "Desk 1") not in pairs
    assert not any(k == "sys_name" for k, _ in pairs)


def test_site_reset_restores_factory_defaults_after_quit(make_board):
    b = make_board(board_addr=None, args=["-I", BOARD_IP])
    b.setup()
    b.board_file("/etc/params.dat").write_bytes(param_store({"sys_name": "kept-until-reset"}))
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    listening(b, (21,))

    def work():
        ftp = session()
        return say(ftp, "SITE RESET"), ftp.quit()
    assert in_client(b, work) == ("200 Resetting parameters, please quit.", "221 Goodbye.")
    b.wait_for_starts(2, timeout=30)
    assert b.exit_codes[0] == 1
    assert ("sys_name", "kept-until-reset") not in store_pairs(b)


# --- The interface scripts -----------------------------------------------------------------------

def bsd_script(tmp_path, wait=30, ports=None):
    text = script_text(SCRIPTS, "bsd.sh").decode()
    text = text.replace('HOST="_HOST_"', f'HOST="{BOARD_IP}"').replace("WAIT=30", f"WAIT={wait}")
    if ports:
        assert 'PORTS="lp1,' in text
        text = re.sub(r'^PORTS="[^"]*"$', f'PORTS="{ports}"', text, count=1, flags=re.M)
    # Its job log goes to the test's own directory, not the machine's shared /tmp.
    assert 'LOG="/tmp/' in text
    text = text.replace('LOG="/tmp/', f'LOG="{tmp_path}/')
    path = tmp_path / "bsd.sh"
    path.write_text(text)
    path.chmod(0o755)
    return path


def test_bsd_script_prints_its_input_byte_exact(board, tmp_path):
    script = bsd_script(tmp_path)
    data = os.urandom(200_000)
    (tmp_path / "in.bin").write_bytes(data)
    since, printed = last_id(board, "ftpd"), Printed(board)
    # As BSD lpd starts an input filter; the job title is hostile.
    cmd = (f"cd /tmp && PRINTER='q1' {script} -w80 -l66 -i0 -n 'x; SITE RESET' "
           f"-h clienthost /dev/null <{tmp_path}/in.bin")
    r = board.client_run(["sh", "-c", cmd], timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr, open(tmp_path / "q1.last").read())
    (job,) = wait_jobs(board, 1, since, "ftpd").values()
    assert printed() == b"<start>" + data + b"<end>"
    assert job["state"] == "completed" and job["name"] == "lp1"
    assert "printed on lp1" in open(tmp_path / "q1.last").read()


def test_bsd_script_retries_while_the_printer_is_busy(board, tmp_path):
    # lp1 only: the printer may come free while the script tries another
    # logical printer of the same port, which prints without lp1's strings.
    script = bsd_script(tmp_path, wait=1, ports="lp1")
    data = b"queued job\n" * 100
    (tmp_path / "in.bin").write_bytes(data)
    board.usb_control("p1 write hold")
    raw = client_connect(board, 9100)
    raw.sendall(b"r" * 10000)
    try:
        since = last_id(board, "ftpd")
        p = board.client_popen(["sh", "-c", f"PRINTER=q2 {script} <{tmp_path}/in.bin"])
        wait_until(lambda: os.path.exists(tmp_path / "q2.last")
                   and "no printer free" in open(tmp_path / "q2.last").read(), "a retry", timeout=60)
        printed = Printed(board)
    finally:
        board.usb_control("p1 write release")
        raw.close()
    assert p.wait(timeout=120) == 0
    jobs = wait_jobs(board, 1, since, "ftpd")
    assert [j["state"] for j in jobs.values()] == ["completed"]
    assert wait_until(lambda: b"<start>" + data + b"<end>" in printed(), "the job printed")
