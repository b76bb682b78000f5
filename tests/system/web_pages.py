"""Helpers the web page tests share: pages fetched by one curl, multipart
bodies, the web server's ports, the checks of a whole page, and the
openssl tool for keys and certificates."""

import html
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from board_client import BOARD_IP
from conftest import ui_text

WEB_PORTS = (80, 443)  # the web server's, which a board with pages listens on


def fetch_each(b, paths, https=False, user=None, timeout=30, follow=False, types=False):
    """[(status, body)] of the paths, fetched in order by one curl in the
    client namespace (a process per page would cost more than the page);
    a page that did not arrive has status None.  follow: redirects are
    followed, and the status and body are those of the last answer.
    types: [(status, content type, body)]."""
    scheme = "https" if https else "http"
    with tempfile.TemporaryDirectory() as d:
        cmd = ["curl", "-s", "-k", "--globoff", "--max-time", str(timeout),
               "-w", "%{http_code} %{content_type}\n"]
        if follow:
            cmd.append("-L")
        if user:
            cmd += ["-u", user]
        for i, path in enumerate(paths):
            cmd += ["-o", f"{d}/{i}", f"{scheme}://{BOARD_IP}/{path.removeprefix('/')}"]
        r = b.client_subprocess(cmd, capture_output=True, text=True,
                                timeout=timeout * len(paths) + 10)
        answers = r.stdout.splitlines()
        assert len(answers) == len(paths), (r.stdout, r.stderr)
        out = []
        for i, answer in enumerate(answers):
            code, _, kind = answer.partition(" ")
            body = Path(d, str(i))
            text = body.read_bytes().decode("utf-8", "replace") if body.exists() else ""
            out.append((int(code) or None, kind, text) if types else (int(code) or None, text))
        return out


def send_each(b, requests, https=False, user=None, timeout=30):
    """[(status, body)] of the requests, (path, posted body as bytes or
    text, or None for a GET) each, sent in order by one curl in the client
    namespace, as "user:password" when given; a request that got no answer
    has status None."""
    scheme = "https" if https else "http"
    with tempfile.TemporaryDirectory() as d:
        cmd = ["curl"]
        for i, (path, data) in enumerate(requests):
            cmd += [*(["--next"] if i else []), "-s", "-k", "--globoff", "--max-time",
                    str(timeout), "-w", "%{http_code}\n", "-o", f"{d}/{i}"]
            if user:
                cmd += ["-u", user]
            if data is not None:
                sent = Path(d, f"{i}.in")
                sent.write_bytes(data.encode() if isinstance(data, str) else data)
                cmd += ["--data-binary", f"@{sent}"]
            cmd.append(f"{scheme}://{BOARD_IP}/{path.removeprefix('/')}")
        r = b.client_subprocess(cmd, capture_output=True, text=True,
                                timeout=timeout * len(requests) + 10)
        answers = r.stdout.split()
        assert len(answers) == len(requests), (r.stdout, r.stderr)
        out = []
        for i, code in enumerate(answers):
            body = Path(d, str(i))
            text = body.read_bytes().decode("utf-8", "replace") if body.exists() else ""
            out.append((int(code) or None, text))
        return out


def page_title(body):
    """A page's title as a browser shows it (the first TITLE element, its
    white space collapsed); empty when it has none."""
    m = re.search(r"<title[^>]*>(.*?)</title>", body, re.I | re.S)
    return " ".join(html.unescape(m[1]).split()) if m else ""


def replaced(element):
    """True once the browser's element has left the page (its document was
    replaced).  Chromium reports an element of a replaced document either as
    stale or as a node that "does not belong to the document", depending on
    when it is asked."""
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException

    try:
        element.is_enabled()
        return False
    except StaleElementReferenceException:
        return True
    except WebDriverException as e:
        if "does not belong to the document" in str(e):
            return True
        raise


def multipart(*parts, boundary="xyz", end=True):
    """A multipart body of (name, filename or None, content) parts."""
    out = b""
    for name, filename, content in parts:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"".encode()
        if filename is not None:
            out += f'; filename="{filename}"'.encode()
        out += b"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + b"\r\n"
    return out + (f"--{boundary}--\r\n".encode() if end else b"")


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


def self_signed(d, name, subject, days=30, key=None):
    """name.key and a self-signed name.pem for the subject, in directory d;
    with key (the path of a key file) name.key is a copy of that key, which
    spares a new RSA key where a test needs a new certificate, not a new key."""
    if key:
        shutil.copyfile(key, Path(d, f"{name}.key"))
        made = ["-key", f"{name}.key"]
    else:
        made = ["-newkey", "rsa:2048", "-keyout", f"{name}.key"]
    openssl(d, "req", "-x509", *made, "-nodes", "-out", f"{name}.pem", "-subj", subject,
            "-days", str(days))
