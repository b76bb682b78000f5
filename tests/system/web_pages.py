"""Helpers the web page tests share: a curl request from the client
namespace, multipart bodies, the pairs the board stored, the web server's
ports, and the openssl tool for keys and certificates."""

import contextlib
import re
import subprocess
import tempfile
from pathlib import Path

import runner
from conftest import param_store, printsrv_binary, ui_text, wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def fetch(b, path, *opts, https=False, user=None, timeout=30, host=BOARD_IP):
    """(status, head, body) of a curl request from the client namespace, with
    "user:password" when given; interim 100 Continue answers are skipped."""
    cmd = ["curl", "-s", "-i", "-k", "--globoff", "--max-time", str(timeout)]
    if user:
        cmd += ["-u", user]
    url = f"{'https' if https else 'http'}://{host}/{path}"
    r = subprocess.run(b._ns_cmd(b.client_ns, cmd + list(opts) + [url]), capture_output=True,
                       timeout=timeout + 10)
    out = r.stdout
    while out.startswith(CONTINUE):
        out = out[len(CONTINUE):]
    head, _, body = out.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d+)", head)
    return (int(m[1]) if m else None), head.decode("latin-1"), body.decode("utf-8", "replace")


def fetch_each(b, paths, https=False, user=None, timeout=30):
    """[(status, body)] of the paths, fetched in order by one curl in the
    client namespace (a process per page would cost more than the page);
    a page that did not arrive has status None."""
    scheme = "https" if https else "http"
    with tempfile.TemporaryDirectory() as d:
        cmd = ["curl", "-s", "-k", "--globoff", "--max-time", str(timeout), "-w", "%{http_code}\n"]
        if user:
            cmd += ["-u", user]
        for i, path in enumerate(paths):
            cmd += ["-o", f"{d}/{i}", f"{scheme}://{BOARD_IP}/{path}"]
        r = subprocess.run(b._ns_cmd(b.client_ns, cmd), capture_output=True, text=True,
                           timeout=timeout * len(paths) + 10)
        codes = r.stdout.split()
        assert len(codes) == len(paths), (r.stdout, r.stderr)
        out = []
        for i, code in enumerate(codes):
            body = Path(d, str(i))
            out.append((int(code) or None,
                        body.read_bytes().decode("utf-8", "replace") if body.exists() else ""))
        return out


def multipart(*parts, boundary="xyz", end=True):
    """A multipart body of (name, filename or None, content) parts."""
    out = b""
    for name, filename, content in parts:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"".encode()
        if filename is not None:
            out += f'; filename="{filename}"'.encode()
        out += b"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + b"\r\n"
    return out + (f"--{boundary}--\r\n".encode() if end else b"")


def stored(b, encoding="latin-1"):
    """The store's pairs, the last of each key winning."""
    data = b.board_file("/etc/params.dat").read_bytes()
    fields = data.split(b"\xff", 1)[0].split(b"\0")
    return {fields[i].decode(encoding, "replace"): fields[i + 1].decode(encoding, "replace")
            for i in range(0, len(fields) - 1, 2) if fields[i]}


def wait_listening(b, ports=(":80 ", ":443 "), timeout=30):
    """Until the board listens on every one of the TCP ports."""
    wait_until(lambda: all(p in b.board_run(["ss", "-ltn"]).stdout for p in ports),
               "the web server's ports", timeout)


def start_board(workdir, pairs=None, args=("-I", BOARD_IP), **options):
    """A board (no address of its own but args' -I) started with the stored
    pairs, or the store as it is for None, once it listens on ports 80 and
    443; options go to runner.Board."""
    b = runner.Board(printsrv_binary(), workdir=workdir, board_addr=None, args=list(args),
                     **options)
    b.setup()
    if pairs is not None:
        b.board_file("/etc/params.dat").write_bytes(param_store(pairs))
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    wait_listening(b)
    return b


@contextlib.contextmanager
def kept(b, lines=60):
    """b for the block; afterwards the tail of its log is printed and it is
    closed."""
    try:
        yield b
    finally:
        print(f"--- {b.log_path} ---\n{b.tail(lines)}")
        b.close()


def assert_page_shows(status, body, lang, labels, where):
    """A page answered whole: 200, no overrun marker, no format left unfilled,
    and each of the UI texts in the language."""
    assert status == 200, where
    assert "idOverrun" not in body, where
    assert not re.search(r"%[-0-9.]*[sdxlu]", body), where
    for label in labels:
        assert ui_text(lang, label) in body, (*where, label)


def openssl(d, *args, input=None):
    """The openssl tool's output, run in directory d; the test fails if it fails."""
    r = subprocess.run(["openssl", *args], cwd=d, capture_output=True, text=True, input=input)
    assert r.returncode == 0, f"openssl {' '.join(args)}: {r.stderr}"
    return r.stdout


def self_signed(d, name, subject, days=30):
    """name.key and a self-signed name.pem for the subject, in directory d."""
    openssl(d, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.pem", "-subj", subject, "-days", str(days))
