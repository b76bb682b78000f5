"""The web server on port 80, spoken to with curl (and raw sockets where a
client must misbehave) from the client namespace: access levels and Basic
authentication, the 401 and 404 pages in every language, malformed
requests, silent clients and info/file."""

import base64
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import runner

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
REPO = Path(os.environ.get("PRINTSRV_SOURCE") or Path(__file__).resolve().parents[2])
LANGUAGES = ("en", "de", "fr", "es", "it", "pt", "jp", "cn", "zh", "kr")
SYS_NAME = 'Printer "A" \\ B'


def ui_text(lang, text_id):
    """A UI text as the table holds it; English when the language has none."""
    for code in (lang, "en"):
        for line in (REPO / "data" / "ui_texts" / f"{code}.tsv").read_text().splitlines():
            key, sep, text = line.partition("\t")
            if sep and key == str(text_id) and text:
                return text
    raise KeyError(text_id)


def store(**pairs):
    return b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in pairs.items())


def start_board(tmp_path_factory, name, pairs):
    b = runner.Board(os.environ.get("PRINTSRV_BIN") or str(REPO / "build-test" / "printsrv"),
                     workdir=tmp_path_factory.mktemp(name), board_addr=None,
                     args=["-I", BOARD_IP])
    b.setup()
    if pairs:
        b.board_file("/etc/params.dat").write_bytes(store(**pairs))
    # A key laid down readable by others: the start makes it private.
    key = b.board_file("/etc/certs/cert_pkey.pem")
    key.parent.mkdir(exist_ok=True)
    key.write_text("-----BEGIN PRIVATE KEY-----\nnot a real key\n")
    key.chmod(0o644)
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    deadline = time.monotonic() + 30
    while ":80 " not in b.board_run(["ss", "-ltn"]).stdout:
        assert time.monotonic() < deadline, b.tail()
        time.sleep(0.1)
    return b


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    """Three boards: no password; a password with access_control off; a
    password with access_control on."""
    made = {}
    settings = {
        "open": {},
        "pw": {"passwd": "pw", "sys_name": SYS_NAME},
        "pw_ac": {"passwd": "pw", "access_control": "on", "sys_name": SYS_NAME},
    }
    try:
        for name, pairs in settings.items():
            made[name] = start_board(tmp_path_factory, name, pairs)
        yield made
    finally:
        for b in made.values():
            print(f"--- {b.log_path} ---\n{b.tail(40)}")
            b.close()


def curl(board, path, *opts, timeout=30):
    """(status, headers text, body bytes) of one request."""
    r = subprocess.run(board._ns_cmd(board.client_ns, [
        "curl", "-s", "-i", "--max-time", "20", *opts, f"http://{BOARD_IP}{path}"]),
        capture_output=True, timeout=timeout)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d+)", head)
    return (int(m[1]) if m else None), head.decode("latin-1"), body


def raw(board, data, timeout=30):
    """Sends bytes over a plain socket from the client namespace and returns
    what came back before the board closed, and the seconds that took."""
    script = ("import socket,sys,time\n"
              f"s=socket.create_connection(('{BOARD_IP}',80),timeout=60)\n"
              "t=time.monotonic()\n"
              "s.sendall(sys.stdin.buffer.read())\n"
              "out=b''\n"
              "while True:\n"
              "    d=s.recv(65536)\n"
              "    if not d: break\n"
              "    out+=d\n"
              "sys.stdout.buffer.write(b'%.2f\\n' % (time.monotonic()-t) + out)\n")
    r = subprocess.run(board._ns_cmd(board.client_ns, ["python3", "-c", script]), input=data,
                       capture_output=True, timeout=timeout)
    seconds, _, out = r.stdout.partition(b"\n")
    return out, float(seconds or 0)


# Pages of each level: a level-0 image, a level-1 status page, the level-1
# history clear, and level-2 pages.  Until their generators exist, an
# allowed page answers not found: the status tells the decision.
ACCESS = [
    # path,                      open, pw,  pw_ac
    ("/logo1.png",               404,  404, 404),
    ("/status/general.html",     404,  404, 401),
    ("/cgibin/clrhistory",       404,  404, 401),
    ("/cgibin/pop3now",          404,  404, 404),
    ("/cgibin/configure_de",     404,  401, 401),
    ("/info/dir",                404,  401, 401),
    ("/nosuch.html",             404,  404, 404),
]


@pytest.mark.parametrize("path,open_,pw,pw_ac", ACCESS)
def test_access_levels(boards, path, open_, pw, pw_ac):
    for name, expect in (("open", open_), ("pw", pw), ("pw_ac", pw_ac)):
        status, head, _ = curl(boards[name], path)
        assert status == expect, (name, path, head)
        # The right password passes with any user name, a wrong one does not.
        status, _, _ = curl(boards[name], path, "-u", "anyone:pw")
        assert status == open_, (name, path)
        status, _, _ = curl(boards[name], path, "-u", "anyone:px")
        assert status == expect, (name, path)


def test_401_names_the_device_as_an_escaped_realm(boards):
    status, head, body = curl(boards["pw_ac"], "/status/general.html")
    assert status == 401
    assert 'WWW-Authenticate: Basic realm="Printer \\"A\\" \\\\ B"' in head
    assert b"CHARSET=UTF-8" in body


def b64(text):
    return base64.b64encode(text).decode()


@pytest.mark.parametrize("authorization,expect", [
    (None, 401),
    ("Basic", 401),
    ("Basic " + "A" * 1024, 401),
    ("Basic " + b64(b"x" * 140 + b":pw"), 401),   # longer than any credential
    ("Basic " + b64(b"pw"), 404),                 # no colon: the whole text
    ("Basic " + b64(b"admin:wrong"), 401),
    ("Basic " + b64(b"admin:pw"), 404),
    ("Digest " + b64(b"admin:pw"), 401),
])
def test_credentials(boards, authorization, expect):
    opts = ["-H", f"Authorization: {authorization}"] if authorization else []
    status, _, _ = curl(boards["pw_ac"], "/status/general.html", *opts)
    assert status == expect


@pytest.mark.parametrize("lang", LANGUAGES)
def test_401_and_404_pages_in_every_language(boards, lang):
    status, head, body = curl(boards["pw_ac"], f"/status/general_{lang}.html")
    assert status == 401
    assert "charset=UTF-8" in head
    text = body.decode("utf-8")
    assert f"<TITLE>401 {ui_text(lang, 16)}</TITLE>" in text
    assert 'CONTENT="text/html; CHARSET=UTF-8"' in text

    status, head, body = curl(boards["open"], f"/nosuch_{lang}.html")
    assert status == 404
    assert "charset=UTF-8" in head
    text = body.decode("utf-8")
    assert f"<H1>404 {ui_text(lang, 377)}</H1>" in text
    assert f"/nosuch.html {ui_text(lang, 378)}" in text
    # The device's own language is untouched by any of these.
    status, _, body = curl(boards["open"], "/nosuch.html")
    assert ui_text("en", 378) in body.decode("utf-8")


def test_404_shows_the_requested_name_as_text(boards):
    status, _, body = curl(boards["open"], "/a'b&c.html")
    assert status == 404
    assert b"/a&#39;b&amp;c.html " in body


@pytest.mark.parametrize("length", ["-5", "99999999999", "12a", ""])
def test_malformed_content_length_gets_400_and_the_next_request_is_served(boards, length):
    out, _ = raw(boards["open"],
                 f"POST /printer/lp1 HTTP/1.1\r\nContent-Length: {length}\r\n\r\nxyz".encode())
    assert out.startswith(b"HTTP/1.0 400 Bad Request\r\n"), out
    status, _, _ = curl(boards["open"], "/nosuch.html")
    assert status == 404


def test_stalled_clients_are_closed_without_answer_while_others_are_served(boards):
    # One client sends nothing (a browser's spare connection), one stops
    # inside its head; both hold a server task until the read time-out.
    b = boards["open"]
    script = ("import socket,sys,time\n"
              f"s=socket.create_connection(('{BOARD_IP}',80),timeout=90)\n"
              "s.sendall(sys.argv[1].encode())\n"
              "t=time.monotonic()\n"
              "d=s.recv(100)\n"
              "print(len(d), round(time.monotonic()-t))\n")
    stalled = [b.client_popen(["python3", "-c", script, sent], stdout=subprocess.PIPE)
               for sent in ("", "GET /nosuch.html HTTP/1.1\r\nHost: x\r\n")]
    time.sleep(1)
    started = time.monotonic()
    status, _, _ = curl(b, "/nosuch.html")
    assert status == 404 and time.monotonic() - started < 5
    for p in stalled:
        out = p.stdout.read()
        p.wait(timeout=90)
        got, seconds = out.split()
        assert got == b"0"                 # closed, no answer
        assert 25 <= int(seconds) <= 40    # after the read time-out (30 s)


# --- info/file ------------------------------------------------------------------------------

def test_info_file(boards):
    b = boards["pw"]
    data = os.urandom(10_000) + b"end"
    readable = b.board_file("/tmp/readable.bin")
    readable.write_bytes(data)
    readable.chmod(0o644)
    private = b.board_file("/tmp/private.bin")
    private.write_bytes(b"secret")
    private.chmod(0o640)
    os.mkfifo(b.board_file("/tmp/fifo"))
    (b.root.parent / "outside.txt").write_text("outside the board root")
    os.symlink(b.root.parent / "outside.txt", b.board_file("/tmp/link"))
    auth = ("-u", "x:pw")

    status, head, body = curl(b, "/info/file?/tmp/readable.bin", *auth)
    assert status == 200 and "Content-Type: text/plain" in head
    assert body == data
    denied = [
        "/tmp/private.bin", "/tmp/fifo", "/etc/params.dat", "/etc/certs/cert_pkey.pem",
        "/tmp/../../outside.txt", "/tmp/link", "/nothing/here",
    ]
    for path in denied:
        status, _, body = curl(b, f"/info/file?{path}", *auth)
        assert (status, body) == (200, b"Sorry, access denied."), path
    # The stored parameters and the key stay private to the program.
    assert b.board_file("/etc/params.dat").stat().st_mode & 0o077 == 0
    assert b.board_file("/etc/certs/cert_pkey.pem").stat().st_mode & 0o077 == 0
    # Without the password: the 401 page and no content.
    status, _, body = curl(b, "/info/file?/tmp/readable.bin")
    assert status == 401 and data[:100] not in body
