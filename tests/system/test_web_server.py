"""The web server on port 80, spoken to with curl (and raw sockets where a
client must misbehave) from the client namespace: access levels and Basic
authentication, the 401 and 404 pages in every language, malformed
requests, silent clients and info/file."""

import base64
import os
import re
import subprocess
import time

import pytest

import runner
from conftest import REPO, server_pair, ui_text, wait_until
from board_client import LANGUAGES, curl, start_board
from web_pages import fetch_each
from test_raw_print import connections

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
SYS_NAME = 'Printer "A" \\ B'


@pytest.fixture(scope="module")
def device_pair():
    """A self-signed key and certificate for the boards' HTTPS: the tests'
    own pair, made once for the test run."""
    key, cert = server_pair()
    return key.decode(), cert.decode()


# The boards read a body the answer does not need for 5 s, not the board's
# half second: a wait for a body that does not come then stands out from a
# loaded machine's slow answers.
DRAIN_TICKS = 500


@pytest.fixture(scope="module")
def boards(tmp_path_factory, device_pair):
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
            # The key laid down readable by others: the start makes it private.
            made[name] = start_board(
                tmp_path_factory.mktemp(name), pairs or None, ports=(80, 443),
                env={"PRINTSRV_WEB_DRAIN_TICKS": str(DRAIN_TICKS)},
                files={"/etc/certs/cert_pkey.pem": device_pair[0],
                       "/etc/certs/cert_srv.pem": device_pair[1]},
                before=lambda b: b.board_file("/etc/certs/cert_pkey.pem").chmod(0o644))
        yield made
    finally:
        for b in made.values():
            print(b.logs(40))
            b.close()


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
    r = subprocess.run(board.client_command(["/usr/bin/python3", "-c", script]), input=data,
                       capture_output=True, timeout=timeout)
    seconds, _, out = r.stdout.partition(b"\n")
    return out, float(seconds or 0)


# Pages of each level: a level-0 image, a level-1 status page, the level-1
# history clear, the level-0 "check mail now" action (it shows the mail
# page), and level-2 pages.
ACCESS = [
    # path,                      open, pw,  pw_ac
    ("/logo1.png",               200,  200, 200),
    ("/status/general.html",     200,  200, 401),
    ("/cgibin/clrhistory",       200,  200, 401),
    ("/cgibin/pop3now",          200,  200, 200),
    ("/cgibin/configure_de",     200,  401, 401),
    ("/info/dir",                403,  401, 401),
    ("/nosuch.html",             404,  404, 404),
]


# The file views are closed (403) while no password is set, and open to it.
WITH_PASSWORD = {"/info/dir": 200}


def statuses(b, url, *users):
    """The status of a GET of url for each user ("name:password", or None
    for no credentials), asked in that order by one curl; None for no answer."""
    cmd = ["curl"]
    for i, user in enumerate(users):
        cmd += [*(["--next"] if i else []), "-s", "-k", "--globoff", "--max-time", "30",
                "-o", "/dev/null", "-w", "%{http_code}\n", *(["-u", user] if user else []), url]
    r = b.client_run(cmd, timeout=30 * len(users) + 10)
    codes = r.stdout.split()
    assert len(codes) == len(users), (r.stdout, r.stderr)
    return [int(c) or None for c in codes]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("path,open_,pw,pw_ac", ACCESS)
def test_access_levels(boards, path, open_, pw, pw_ac, scheme):
    for name, expect in (("open", open_), ("pw", pw), ("pw_ac", pw_ac)):
        # The right password passes with any user name, a wrong one does not.
        got = statuses(boards[name], f"{scheme}://{BOARD_IP}{path}", None, "anyone:pw",
                       "anyone:px")
        assert got == [expect, WITH_PASSWORD.get(path, open_) if name != "open" else open_,
                       expect], (name, path)


def test_401_names_the_device_as_an_escaped_realm(boards):
    status, head, body = curl(boards["pw_ac"], "/status/general.html", text=False)
    assert status == 401
    assert 'WWW-Authenticate: Basic realm="Printer \\"A\\" \\\\ B"' in head
    assert b"CHARSET=UTF-8" in body


def test_a_401_comes_at_once_after_the_body_the_request_announced(boards):
    """The 401 waits for no body that the request did not announce: a GET
    (whose client keeps its side open, as browsers and curl do) is answered
    at once.  A POST's body, by length or in chunks, is read first, so that
    the client, still sending, gets the whole answer and no reset."""
    data = b"y" * (256 << 10)
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 50000]), data[i:i + 50000])
                       for i in range(0, len(data), 50000)) + b"0\r\n\r\n"
    head = f"HTTP/1.1\r\nHost: {BOARD_IP}\r\n"
    requests = {
        "GET": f"GET /status/general.html {head}\r\n".encode(),
        "POST": f"POST /status/general.html {head}Content-Length: {len(data)}\r\n\r\n".encode()
                + data,
        "POST chunked": f"POST /status/general.html {head}Transfer-Encoding: chunked\r\n\r\n"
                        .encode() + chunked,
    }
    for name, request in requests.items():
        seconds = []
        for _ in range(3):
            out, took = raw(boards["pw_ac"], request)
            assert out.startswith(b"HTTP/1.0 401 Unauthorized\r\n"), (name, out[:200])
            assert out.endswith(b"</body></html>\r\n\r\n"), (name, out[-200:])
            seconds.append(took)
        # Waiting for a body that does not come would take the drain's 5 s
        # each time; the quickest of three answers shows there was no wait.
        assert min(seconds) < DRAIN_TICKS / 100 / 2, (name, seconds)


def b64(text):
    return base64.b64encode(text).decode()


@pytest.mark.parametrize("authorization,expect", [
    (None, 401),
    ("Basic", 401),
    ("Basic " + "A" * 1024, 401),
    ("Basic " + b64(b"x" * 140 + b":pw"), 401),   # longer than any credential
    ("Basic " + b64(b"pw"), 200),                 # no colon: the whole text
    ("Basic " + b64(b"admin:wrong"), 401),
    ("Basic " + b64(b"admin:pw"), 200),
    ("Digest " + b64(b"admin:pw"), 401),
])
def test_credentials(boards, authorization, expect):
    opts = ["-H", f"Authorization: {authorization}"] if authorization else []
    status, _, _ = curl(boards["pw_ac"], "/status/general.html", *opts, text=False)
    assert status == expect


@pytest.mark.parametrize("lang", LANGUAGES)
def test_401_and_404_pages_in_every_language(boards, lang):
    status, head, body = curl(boards["pw_ac"], f"/status/general_{lang}.html", text=False)
    assert status == 401
    assert "charset=UTF-8" in head
    text = body.decode("utf-8")
    assert f"<TITLE>401 {ui_text(lang, 16)}</TITLE>" in text
    assert 'CONTENT="text/html; CHARSET=UTF-8"' in text

    status, head, body = curl(boards["open"], f"/nosuch_{lang}.html", text=False)
    assert status == 404
    assert "charset=UTF-8" in head
    text = body.decode("utf-8")
    assert f"<H1>404 {ui_text(lang, 377)}</H1>" in text
    assert f"/nosuch.html {ui_text(lang, 378)}" in text
    # The device's own language is untouched by any of these.
    status, _, body = curl(boards["open"], "/nosuch.html", text=False)
    assert ui_text("en", 378) in body.decode("utf-8")


@pytest.mark.parametrize("path,main", [
    ("/", "/home_en.html"),
    ("/index.html", "/home_en.html"),
    ("/index_de.html", "/home_de.html"),
    ("/index_en.html?mf=24", "/status/general_en.html"),
    ("/index_fr.html?mf=999", "/home_fr.html"),
    ("/index.html?mf=25", "/home_en.html"),
    ("/x/hp/jetdirect", "/home_en.html"),
])
def test_frameset_names_its_main_frame(boards, path, main):
    status, head, body = curl(boards["open"], path, text=False)
    assert status == 200
    assert "Content-type: text/html" in head and "Pragma" not in head
    lang = main.split("_")[-1][:2]
    assert f'<FRAME SRC="/links_{lang}.html"'.encode() in body
    assert f'<FRAME SRC="{main}" NAME="Main">'.encode() in body
    assert f'<FRAME SRC="/copyright_{lang}.html"'.encode() in body
    assert f"<TITLE>{ui_text(lang, 50)}</TITLE>".encode() in body


def test_404_shows_the_requested_name_as_text(boards):
    status, _, body = curl(boards["open"], "/a'b&c.html", text=False)
    assert status == 404
    assert b"/a&#39;b&amp;c.html " in body


@pytest.mark.parametrize("length", ["-5", "99999999999", "12a", ""])
def test_malformed_content_length_gets_400_and_the_next_request_is_served(boards, length):
    out, _ = raw(boards["open"],
                 f"POST /printer/lp1 HTTP/1.1\r\nContent-Length: {length}\r\n\r\nxyz".encode())
    assert out.startswith(b"HTTP/1.0 400 Bad Request\r\n"), out
    status, _, _ = curl(boards["open"], "/nosuch.html", text=False)
    assert status == 404


def test_stalled_clients_are_closed_without_answer_while_others_are_served(boards):
    # One client sends nothing (a browser's spare connection), one stops
    # inside its head; both hold a server task until the request-head bound.
    b = boards["open"]
    script = ("import socket,sys,time\n"
              f"s=socket.create_connection(('{BOARD_IP}',80),timeout=90)\n"
              "s.sendall(sys.argv[1].encode())\n"
              "t=time.monotonic()\n"
              "d=s.recv(100)\n"
              "print(len(d), round(time.monotonic()-t))\n")
    stalled = [b.client_popen(["/usr/bin/python3", "-c", script, sent], stdout=subprocess.PIPE)
               for sent in ("", f"GET /nosuch.html HTTP/1.1\r\nHost: {BOARD_IP}\r\n")]
    wait_until(lambda: len(connections(b, 80, "ESTAB")) >= 2, "both stalled clients connected")
    started = time.monotonic()
    status, _, _ = curl(b, "/nosuch.html", text=False)
    assert status == 404 and time.monotonic() - started < 5
    for p in stalled:
        out = p.stdout.read()
        p.wait(timeout=90)
        got, seconds = out.split()
        assert got == b"0"                 # closed, no answer
        assert 9 <= int(seconds) <= 15     # after the request-head bound (10 s)


# --- TLS on request --------------------------------------------------------------------------

UPGRADE_CLIENT = r"""
import socket, ssl, sys
def head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(4096)
        if not d:
            break
        data += d
    return data
def rest(s):
    data = b""
    while True:
        try:
            d = s.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not d:
            break
        data += d
    return data
s = socket.create_connection((sys.argv[1], 80), timeout=30)
injected = sys.argv[4].encode().decode("unicode_escape").encode() if len(sys.argv) > 4 else b""
s.sendall(("OPTIONS * HTTP/1.1\r\nHost: " + sys.argv[1] + "\r\nUpgrade: " + sys.argv[2] +
           "\r\nConnection: Upgrade\r\n\r\n").encode() + injected)
answer = head(s)
sys.stdout.write(repr(answer) + "\n")
if not answer.startswith(b"HTTP/1.1 101"):
    sys.stdout.write(repr(rest(s)) + "\n")
    sys.exit(0)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
t = ctx.wrap_socket(s)
sys.stdout.write(t.version() + "\n")
t.sendall(sys.argv[3].encode().decode("unicode_escape").encode())
sys.stdout.write(repr(head(t) + rest(t)) + "\n")
"""


def upgrade(board, token, then="GET /nosuch_de.html HTTP/1.1\\r\\n\\r\\n", injected=None):
    """An OPTIONS request with Upgrade (and, in the same write, the bytes
    injected, as a man in the middle would put them in), then the request
    then inside TLS: the answer in clear, the TLS version and all that came
    over TLS."""
    extra = [injected] if injected else []
    r = subprocess.run(board.client_command(["/usr/bin/python3", "-c", UPGRADE_CLIENT,
                                                       BOARD_IP, token, then, *extra]),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [eval(line) if line.startswith("b") else line for line in r.stdout.splitlines()]


ALLOW = b"Allow: GET, HEAD, POST, OPTIONS\r\n"
# The answer to the OPTIONS request that asked for TLS: the connection stays open.
OPTIONS_ANSWER = b"HTTP/1.1 200 OK\r\n" + ALLOW + b"Content-Length: 0\r\n\r\n"
# Any other OPTIONS answer: the server closes after it.
OPTIONS_CLOSE = b"HTTP/1.1 200 OK\r\n" + ALLOW + b"Content-Length: 0\r\nConnection: close\r\n\r\n"


def test_options_upgrade_switches_to_tls_and_serves_the_next_request(boards):
    answer, version, page = upgrade(boards["open"], "TLS/1.0")
    assert answer == (b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                      b"Upgrade: TLS/1.2\r\n\r\n")
    assert version.startswith("TLSv1.")
    # The OPTIONS request is answered over TLS, then the next request.
    assert page.startswith(OPTIONS_ANSWER)
    assert page[len(OPTIONS_ANSWER):].startswith(b"HTTP/1.0 404 Not found\r\n")
    assert ui_text("de", 378).encode() in page


def test_upgrade_to_ssl3_and_upgrade_inside_tls_do_not_switch(boards):
    answer, page = upgrade(boards["open"], "SSL/3.0")
    assert answer == OPTIONS_CLOSE  # OPTIONS * answered plainly
    # Inside TLS a second Upgrade is an ordinary request: no second handshake.
    answer, version, page = upgrade(boards["open"], "TLS/1.2",
                                    then="OPTIONS * HTTP/1.1\\r\\nUpgrade: TLS/1.0\\r\\n\\r\\n")
    assert answer.startswith(b"HTTP/1.1 101")
    assert page == OPTIONS_ANSWER + OPTIONS_CLOSE


def test_a_request_sent_in_clear_behind_the_upgrade_is_never_answered(boards):
    b = boards["open"]
    mark = b.mark()
    answer, version, page = upgrade(b, "TLS/1.2",
                                    injected="GET /nosuch_fr.html HTTP/1.1\\r\\n\\r\\n")
    assert answer.startswith(b"HTTP/1.1 101")
    # Over TLS: the answer to OPTIONS, then the one to the request sent over
    # TLS; never one to the request put in clear behind the head.
    assert page.startswith(OPTIONS_ANSWER)
    assert page[len(OPTIONS_ANSWER):].startswith(b"HTTP/1.0 404 Not found\r\n")
    assert ui_text("de", 378).encode() in page
    assert ui_text("fr", 378).encode() not in page
    b.wait_for_output(r"httpd: 32 bytes sent in clear before the switch to TLS dropped",
                      since=mark)


def test_https_port_ignores_upgrade(boards):
    r = subprocess.run(boards["open"].client_command([
        "curl", "-s", "-k", "-i", "--max-time", "20", "-X", "OPTIONS", "-H", "Upgrade: TLS/1.0",
        "--request-target", "*", f"https://{BOARD_IP}/"]), capture_output=True, timeout=30)
    assert r.stdout == OPTIONS_CLOSE, r.stdout


# --- HEAD and OPTIONS -----------------------------------------------------------------------

HEAD_CASES = [
    # board, path, GET's status
    ("open", "/", 200),
    ("open", "/status/general_en.html", 200),
    ("open", "/logo1.png", 200),
    ("open", "/info/file?/nothing/here", 403),  # no password: the file views are closed
    ("pw", "/info/file?/nothing/here", 401),
    ("open", "/nosuch.html", 404),
    ("pw_ac", "/status/general.html", 401),
]


@pytest.mark.parametrize("name,path,status", HEAD_CASES, ids=[f"{c[0]}{c[1]}" for c in HEAD_CASES])
def test_head_answers_as_get_without_the_body(boards, name, path, status):
    get, _ = raw(boards[name], f"GET {path} HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n".encode())
    head, _ = raw(boards[name], f"HEAD {path} HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n".encode())
    get_head, _, body = get.partition(b"\r\n\r\n")
    assert int(get_head.split()[1]) == status and body
    assert b"\r\nConnection: close" in get_head
    assert head == get_head + b"\r\n\r\n"


@pytest.mark.parametrize("name,target,answer", [
    ("open", "*", OPTIONS_CLOSE),
    ("open", "/status/general_en.html", OPTIONS_CLOSE),
    ("pw_ac", "/status/general.html", OPTIONS_CLOSE),  # names methods, shows nothing
    ("open", "/printer/lp1", b"HTTP/1.1 200 OK\r\nAllow: POST, OPTIONS\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n"),
    ("open", "/nosuch.html", b"HTTP/1.0 404 Not found\r\n"),
])
def test_options_names_the_methods_of_a_page(boards, name, target, answer):
    out, _ = raw(boards[name], f"OPTIONS {target} HTTP/1.1\r\nHost: {BOARD_IP}\r\n\r\n".encode())
    assert out.startswith(answer), out


def test_link_checker_finds_no_broken_link_among_the_built_pages(boards, tmp_path):
    b = boards["open"]
    r = subprocess.run(b.client_command([
        "wget", "--spider", "-r", "-l", "3", "--no-check-certificate", "-nv", "-P", str(tmp_path),
        f"http://{BOARD_IP}/"]), capture_output=True, text=True, timeout=120)
    out = r.stdout + r.stderr
    checked = set(re.findall(r"URL: ?(\S+)", out))
    assert {f"http://{BOARD_IP}{p}" for p in (
        "/", "/links_en.html", "/home_en.html", "/status/general_en.html",
        "/status/jobs_en.html", "/logo1.png")} <= checked, out
    # What it reports broken are the pages not built yet: GET finds none of them either.
    m = re.search(r"Found \d+ broken links?\.\n\n(.*?)\n\n", out, re.S)
    broken = m[1].split() if m else []
    for url in broken:
        scheme, _, rest = url.partition("://")
        assert curl(b, rest[rest.index("/"):], https=scheme == "https", text=False)[0] == 404, url


def test_every_content_page_is_titled_as_its_heading(boards):
    """Each HTML page of the page table (in two languages, over HTTPS, so
    that the HTTPS-only pages answer too) has a title, the heading its title
    block shows when it has one.  The frameset names the device itself; the
    menu and the copyright strip are frames, never a page of their own.  A
    page this board does not have (404) and a text one are passed by."""
    table = (REPO / "data/web_pages.cpp").read_text()
    names = re.findall(r'\{\s*\d+, "([^"]+)\.html",', table)
    frames = {"index", "links", "copyright"}
    titled = set()
    for lang in ("en", "de"):
        pages = [name for name in names if name not in frames]
        answers = fetch_each(boards["open"], [f"/{name}_{lang}.html" for name in pages],
                             https=True, types=True)
        for name, (status, kind, text) in zip(pages, answers):
            if status == 404 or "text/plain" in kind:
                continue
            titled.add(name)
            title = re.search(r"<TITLE>([^<]*)</TITLE>", text)
            assert status == 200 and title and title[1].strip(), (name, lang, status)
            heading = re.search(r'<tr class="b1"><th align="left">[^<]*</th>'
                                r'<th align="right">([^<]*)</th>', text)
            if heading:
                assert title[1] == heading[1], (name, lang)
    assert len(titled) > 60, titled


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

    status, head, body = curl(b, "/info/file?/tmp/readable.bin", *auth, text=False)
    assert status == 200 and "Content-Type: text/plain" in head
    assert body == data
    denied = [
        "/tmp/private.bin", "/tmp/fifo", "/etc/params.dat", "/etc/certs/cert_pkey.pem",
        "/tmp/../../outside.txt", "/tmp/link", "/nothing/here",
    ]
    for path in denied:
        status, _, body = curl(b, f"/info/file?{path}", *auth, text=False)
        assert (status, body) == (200, b"Sorry, access denied."), path
    # The stored parameters and the key stay private to the program.
    assert b.board_file("/etc/params.dat").stat().st_mode & 0o077 == 0
    assert b.board_file("/etc/certs/cert_pkey.pem").stat().st_mode & 0o077 == 0
    # Without the password: the 401 page and no content.
    status, _, body = curl(b, "/info/file?/tmp/readable.bin", text=False)
    assert status == 401 and data[:100] not in body
