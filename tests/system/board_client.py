"""What the system tests do to a board from its client namespace, and read
back from it: a board started and ready for its services, HTTP requests with
curl, raw jobs with nc, mail through the board's sendmail service, the jobs
it logged and the pairs it stored.

    b = start_board(make_board, {"passwd": "pw"}, ports=(80,))
    status, head, body = curl(b, "config/general_en.html", user="admin:pw")
    assert send(b, b"data\\f").returncode == 0
    wait_until(lambda: jobs(b), "the job")
"""

import base64
import collections
import contextlib
import re
import socket
import ssl
import time

import runner
from conftest import param_store, printsrv_binary, store_pairs, wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
SENDMAIL_PORT = 7025  # the test service that mails what it reads
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
TCP_JOB = r"tcpd: job (\d+) from (\S+) (\w+), (\d+) bytes, (\d+) pages"
# The languages of the board's pages, by their codes in the page names.
LANGUAGES = ("en", "de", "fr", "es", "it", "pt", "jp", "cn", "zh", "kr")
STORE_SIZE = 8192  # the parameter store's flash sector


def store_image(pairs):
    """A whole parameter store sector holding the pairs ({key: value} or
    (key, value) pairs, in order), the rest 0xFF as erased flash."""
    data = param_store(pairs)
    return data + b"\xff" * (STORE_SIZE - len(data))


def start_board(make, pairs=None, args=("-I", BOARD_IP), files=None, before=None, ports=(),
                udp=(), claim=None, ready=runner.BANNER, start=True, **options):
    """A started board without an address of its own (args' -I gives it
    one), made by make (the make_board fixture) or, for a path, on a board
    root there that the caller closes.  The stored pairs are laid down
    first (a parameter store of them, or bytes as the whole store file; the
    store as it is for None), then files ({board path: text or bytes}), and
    before(board) runs; the board is returned once its output matched ready
    (a pattern, or each of several in turn; None: at once), the simulated
    USB printer named by claim (or each of several) was claimed and it
    listens on the TCP ports and has the UDP ports bound.  With start=False
    it is returned set up, not started."""
    if callable(make):
        b = make(board_addr=None, args=list(args), **options)
    else:
        b = runner.Board(printsrv_binary(), workdir=make, board_addr=None, args=list(args),
                         **options)
    try:
        b.setup()
        if pairs is not None:
            b.board_file("/etc/params.dat").write_bytes(
                pairs if isinstance(pairs, bytes) else param_store(pairs))
        for path, content in (files or {}).items():
            f = b.board_file(path)
            f.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                f.write_bytes(content)
            else:
                f.write_text(content)
        if before:
            before(b)
        if not start:
            return b
        b.start()
        for pattern in (ready,) if isinstance(ready, str) else ready or ():
            b.wait_for_output(pattern, timeout=60)
        for name in (claim,) if isinstance(claim, str) else claim or ():
            wait_usb_log(b, name, r"^claim 0$")
        listening(b, ports, timeout=60)
        listening(b, udp, timeout=60, udp=True)
    except BaseException:
        # A board of the caller's own is closed here; make's fixture closes its.
        if not callable(make):
            if b.log_path.exists():
                print(b.logs(60))
            b.close()
        raise
    return b


@contextlib.contextmanager
def module_boards(tmp_path_factory):
    """Makes boards (as the make_board fixture does) for a module's tests;
    at the end each one's log tail is printed and the board closed."""
    made = []

    def make(**options):
        options.setdefault("workdir", tmp_path_factory.mktemp("board"))
        b = runner.Board(printsrv_binary(), **options)
        made.append(b)
        return b

    try:
        yield make
    finally:
        for b in made:
            print(b.logs(60))
            b.close()


@contextlib.contextmanager
def kept(b, lines=60):
    """b for the block; afterwards the tail of its log is printed and it is
    closed."""
    try:
        yield b
    finally:
        print(b.logs(lines))
        b.close()


def listening(b, ports, timeout=30, udp=False):
    """Until the board listens on every one of the TCP ports (udp: has a
    socket bound to each of the UDP ports).  The board namespace's socket
    tables are read straight from /proc while printsrv runs (a look costs
    next to nothing, where ss in the namespace costs a process start); ss
    looks while it is not running."""
    if not ports:
        return
    wanted = set(ports)
    marks = [f":{p} " for p in ports]

    def open_now():
        if b.pid:
            return wanted <= b.listening_ports(udp=udp)
        return all(m in b.board_run(["ss", "-lun" if udp else "-ltn"]).stdout for m in marks)

    wait_until(open_now, f"ports {', '.join(map(str, ports))} to open", timeout)


def wait_usb_log(b, name, pattern, count=1, timeout=40):
    """Until the simulated USB printer name logged a line matching pattern
    (a regular expression in multi-line mode) count times in all."""
    wait_until(lambda: len(re.findall(pattern, b.usb_log(name), re.M)) >= count,
               lambda: f"{name}: {count} x {pattern!r}; its log:\n{b.usb_log(name)[-3000:]}",
               timeout)


def snmp(b, tool, *args, community="wombat", wait=2, retries=1, options=(), address=BOARD_IP,
         timeout=300):
    """An SNMPv1 tool (snmpget, snmpgetnext, snmpwalk, snmpset) run from
    the client namespace against the board with the community, numeric
    OIDs and the tool's own wait and retries for each request; its
    CompletedProcess, output as text."""
    return b.client_run([tool, "-v1", "-c", community, "-On", *options, "-t", str(wait), "-r",
                         str(retries), address, *args], timeout=timeout)


def snmp_text(b, tool, *args, **kw):
    """What snmp() printed, answers and complaints in one text."""
    r = snmp(b, tool, *args, **kw)
    return r.stdout + r.stderr


class Reply(collections.namedtuple("Reply", "status head body")):
    """(status or None, head, body) of a request; rc is curl's exit code."""

    rc = 0


def curl(b, path, *opts, https=False, user=None, host=BOARD_IP, data=None, timeout=30,
         text=True):
    """A curl request from the client namespace for path on the board (with
    or without its leading slash), with "user:password" when given and data
    as the posted body; interim 100 Continue answers are skipped.  The body
    is text read as UTF-8, or bytes for text=False.  A request without curl
    options, to an IPv4 address, is made here instead (_plain_request): the
    same request, answer and exit status, without a curl started for it."""
    if data is not None:
        data = data.encode() if isinstance(data, str) else data
    target = path.removeprefix("/")
    # (curl drops a fragment and resolves dot segments: such paths stay its own)
    if (not opts and re.fullmatch(r"[0-9.]+", host) and re.fullmatch(r"[!-~]*", target)
            and "#" not in target
            and not re.search(r"(^|/)\.\.?(/|$)", target.partition("?")[0])):
        out, rc = _plain_request(b, target, https, user, host, data, timeout)
    else:
        cmd = ["curl", "-s", "-i", "-k", "--globoff", "--max-time", str(timeout)]
        if user:
            cmd += ["-u", user]
        if data is not None:
            cmd += ["--data-binary", "@-"]
        url = f"{'https' if https else 'http'}://{host}/{target}"
        r = b.client_subprocess(cmd + list(opts) + [url], capture_output=True, input=data,
                                timeout=timeout + 10)
        out, rc = r.stdout, r.returncode
    while out.startswith(CONTINUE):
        out = out[len(CONTINUE):]
    head, _, body = out.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d+)", head)
    reply = Reply(int(m[1]) if m else None, head.decode("latin-1"),
                  body.decode("utf-8", "replace") if text else body)
    reply.rc = rc
    return reply


def unverified():
    """A TLS client context that takes the board's certificate unchecked
    (self-signed, or made for another name), as `curl -k` does."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def _plain_request(b, target, https, user, host, data, timeout):
    """What `curl -s -i -k --globoff [-u user] [--data-binary @-] URL` writes
    for a GET (or a POST of data) of /target, and its exit status, from a
    socket of the client namespace.  The board's server ends every answer
    by closing the connection (over TLS with a close_notify: an end without
    one is curl's receive error, 56).  Stricter than curl in one way: every
    byte up to the close is read and an end without close_notify is 56 even
    after a whole Content-length, where curl stops at that length.  A curl
    start costs more processor time than most pages it fetches, and the
    tests fetch thousands."""
    deadline = time.monotonic() + timeout

    def left():
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout
        return remaining

    lines = [f"{'GET' if data is None else 'POST'} /{target} HTTP/1.1", f"Host: {host}",
             "User-Agent: board-client", "Accept: */*"]
    if user:
        lines.append(f"Authorization: Basic {base64.b64encode(user.encode()).decode()}")
    if data is not None:
        lines += ["Content-Type: application/x-www-form-urlencoded",
                  f"Content-Length: {len(data)}"]
    request = "".join(f"{line}\r\n" for line in lines).encode() + b"\r\n" + (data or b"")
    try:
        sock = runner._in_namespace(b.client_ns, lambda: socket.create_connection(
            (host, 443 if https else 80), timeout=timeout))
    except socket.timeout:
        return b"", 28  # curl: timed out
    except OSError:
        return b"", 7  # curl: failed to connect
    out = b""
    with contextlib.ExitStack() as stack:
        stack.callback(sock.close)
        try:
            if https:
                sock.settimeout(left())
                sock = unverified().wrap_socket(sock, suppress_ragged_eofs=False)
                stack.callback(sock.close)
        except socket.timeout:
            return b"", 28
        except OSError:
            return b"", 35  # curl: TLS connect error
        try:
            sock.settimeout(left())
            sock.sendall(request)
        except socket.timeout:
            return b"", 28
        except OSError:
            pass  # answered before the whole body was taken: the answer is read
        try:
            while True:
                sock.settimeout(left())
                chunk = sock.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            return out, 28
        except OSError:
            return out, 56 if out else 52  # curl: receive error, or no answer at all
    if not out:
        return out, 52  # curl: empty reply from server
    head, _, body = out.partition(b"\r\n\r\n")
    length = re.search(rb"^content-length:\s*(\d+)\s*$", head, re.I | re.M)
    return out, 18 if length and len(body) < int(length[1]) else 0  # curl: partial file


def curl_run(b, *args, timeout=120):
    """curl run with args (any protocol) in the client namespace, given
    timeout - 10 seconds; its CompletedProcess, output as text."""
    return b.client_run(["curl", "-sS", "--max-time", str(timeout - 10), *args], timeout=timeout)


def send(b, data, *nc_opts, port=9100, half_close=True, timeout=120):
    """data sent to a raw printing port with nc, which (for half_close)
    closes its sending side at the end, and reads the back channel until
    the board closes."""
    cmd = ["nc", *(["-N"] if half_close else []), *nc_opts, BOARD_IP, str(port)]
    return b.client_subprocess(cmd, input=data, capture_output=True, timeout=timeout)


def sendmail(b, recipient="ann@example.com", subject="test", body="body", timeout=90):
    """One mail through the board's sendmail service; its answer."""
    r = b.client_run(["socat", "-t", "60", "-", f"TCP:{BOARD_IP}:{SENDMAIL_PORT}"],
                     input=f"{recipient}\n{subject}\n{body}\n", timeout=timeout)
    return r.stdout.strip()


def jobs(b, pages=False):
    """The raw jobs the board logged as ended, each line with its byte and
    page counts: (id, state, bytes), and the pages for pages=True."""
    return [(int(m[1]), m[3], int(m[4]), *((int(m[5]),) if pages else ()))
            for m in re.finditer(TCP_JOB, b.output(), re.M)]


def button_presses(b):
    """The MIB's count of the button's presses (counted as the board takes
    each one), or the tool's complaint."""
    r = b.client_run(["snmpget", "-v1", "-c", "wombat", "-On", "-Oqv", "-t", "2", "-r", "0",
                      BOARD_IP, "1.3.6.1.4.1.4871.2.1.40.0"])
    return r.stdout.strip() or r.stderr


def stored(b):
    """The pairs in the board's parameter store, texts read as UTF-8, the
    last of each key winning; none while there is no store."""
    return {k: v for k, v in store_pairs(b) if k}
