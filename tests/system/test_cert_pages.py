"""The certificate pages over HTTPS, spoken to by curl and checked with the
openssl tools in the client namespace: the first certificate's
fingerprints, a self-signed certificate and a request made on the page (the
request signed by a test CA and installed), PKCS#12 imports, wrong uploads
that must leave the working pair alone, the CA certificate list with its
limit, and requests the shown pages, HEAD and other sites must not act on.
One board for the module; each test lays out the certificate files it
starts from."""

import html
import re
import urllib.parse

import pytest

import runner
from conftest import ui_text, wait_until
from board_client import curl, kept, start_board
from web_pages import multipart, openssl, replaced, self_signed

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PASSWORD = "pw"
ADMIN = f"admin:{PASSWORD}"
CERTS = "/etc/certs"
KEY = f"{CERTS}/cert_pkey.pem"
SRV = f"{CERTS}/cert_srv.pem"
REQ = f"{CERTS}/cert_req.pem"
ROOT = f"{CERTS}/cert_root.pem"
SHOW = "config/cert.html"
ACT = "config/cert_protect.html"
CA_SHOW = "config/root_cert.html"
CA_ACT = "config/root_cert_protect.html"
NO_CERT = "The file holds no certificate: nothing was installed."
NOT_WHOLE = "The upload did not arrive whole: nothing was installed."
TOO_LARGE = "The file is larger than 64 KB, more than the device takes: nothing was installed."
NOT_P12 = "The file is not a PKCS#12 file: nothing was imported."
WRONG_P12_PASSWORD = "The password does not open the PKCS#12 file: nothing was imported."


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    self_signed(d, "ca", "/CN=Test CA/O=Tests")
    self_signed(d, "dev", "/CN=device-one/O=Tests/C=DE")
    self_signed(d, "other", "/CN=other-key")
    # The list's CA certificates differ by subject; one key of their own
    # serves them all.
    for i in range(9):
        self_signed(d, f"ca{i}", f"/CN=List CA {i}", key=d / "ca0.key" if i else None)
    # A server pair signed by the test CA.
    openssl(d, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "casigned.key", "-out",
            "casigned.csr", "-subj", "/CN=ca-signed")
    openssl(d, "x509", "-req", "-in", "casigned.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "casigned.pem", "-days", "30")
    return d


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("certs"), {"passwd": PASSWORD}, ports=(443,))
    wait_until(lambda: b.board_file(SRV).exists() and b.board_file(KEY).exists(),
               "the first key and certificate", timeout=90)
    with kept(b):
        yield b


def post(b, path, body, tmp_path, *opts, https=True):
    f = tmp_path / "body.bin"
    f.write_bytes(body)
    r = curl(b, path, "-H", "Content-Type: multipart/form-data; boundary=xyz",
             "--data-binary", f"@{f}", *opts, https=https, user=ADMIN, timeout=60)
    return r.status, r.body


def files(b):
    """The certificate directory: name -> bytes, or the link target."""
    d = b.board_file(CERTS)
    return {p.name: ("->" + str(p.readlink())) if p.is_symlink() else p.read_bytes()
            for p in d.iterdir()}


def lay_out(b, pki, key=None, cert=None, request=None):
    """The server's files: from pki by name, or none."""
    d = b.board_file(CERTS)
    for p in d.iterdir():
        if p.name in ("cert_pkey.pem", "cert_srv.pem", "cert_req.pem"):
            p.unlink()
    for name, path in ((key, KEY), (cert, SRV), (request, REQ)):
        if name:
            b.board_file(path).write_bytes((pki / name).read_bytes())
    b.board_file(KEY).chmod(0o600) if key else None


def served_fingerprint(b):
    r = b.client_run(f"openssl s_client -connect {BOARD_IP}:443 </dev/null 2>/dev/null | "
                     "openssl x509 -noout -fingerprint -sha256", timeout=30)
    return r.stdout.strip().split("=", 1)[-1]


def fingerprint(d, pem_bytes, digest="-sha256"):
    return openssl(d, "x509", "-noout", "-fingerprint", digest,
                   input=pem_bytes.decode()).strip().split("=", 1)[1]


def red(body):
    m = re.search(r'<font color="?red"?>(.*?)</font>', body)
    return m[1] if m else None


# --- Pages ------------------------------------------------------------------------------

def test_first_certificate_shows_its_bits_and_fingerprints(board, pki, tmp_path):
    lay_out(board, pki, key="dev.key", cert="dev.pem")
    _, _, body = curl(board, f"{SHOW}", https=True, user=ADMIN, timeout=60)
    pem = board.board_file(SRV).read_bytes()
    assert "2048 &nbsp; bit" in body
    assert fingerprint(tmp_path, pem, "-sha256") in body
    assert fingerprint(tmp_path, pem, "-sha1") in body
    assert "device-one" in body
    # The shown page asks for no password; its actions go to the protected one.
    status, _, body = curl(board, SHOW, https=True, timeout=60)
    assert status == 200
    assert 'ACTION="/config/cert_protect_en.html"' in body
    assert curl(board, ACT, https=True, timeout=60)[0] == 401


def test_the_shown_page_and_the_query_reader_act_on_nothing(board, pki):
    lay_out(board, pki, key="dev.key", cert="dev.pem")
    ca = openssl(pki, "x509", "-hash", "-noout", "-in", "ca.pem").strip() + ".0"
    board.board_file(f"{CERTS}/{ca}").write_bytes((pki / "ca.pem").read_bytes())
    before, params = files(board), board.board_file("/etc/params.dat").read_bytes()
    for query in ("passwd=x", "delete_cert=1", "sub_cert=1&cert_cn=x&cert_o=o&cert_l=l&cert_c=DE",
                  "pkcs12_req=1"):
        assert curl(board, f"{SHOW}?{query}", https=True, user=ADMIN, timeout=60)[0] == 200, query
    assert curl(board, f"{ACT}?passwd=x", https=True, user=ADMIN, timeout=60)[0] == 200
    # A GET or HEAD of the acting page (a link, an image elsewhere) shows it
    # and does nothing.
    for query in ("delete_cert=1", "sub_cert=1&cert_cn=x&cert_o=o&cert_l=l&cert_c=DE"):
        status, _, body = curl(board, f"{ACT}?{query}", "-I", https=True, user=ADMIN, timeout=60)
        assert (status, body) == (200, ""), query
        assert curl(board, f"{ACT}?{query}", https=True, user=ADMIN, timeout=60)[0] == 200, query
    assert curl(board, f"{CA_ACT}?delete={ca}", https=True, user=ADMIN, timeout=60)[0] == 200
    assert files(board) == before
    assert board.board_file("/etc/params.dat").read_bytes() == params
    # Other sites' requests to the acting pages are refused before anything is done.
    for path, form in ((ACT, "delete_cert=1"), (CA_ACT, f"delete={ca}")):
        status, _, body = curl(board, path, "--data", form, "-H", "Origin: http://evil.example",
                               https=True, user=ADMIN, timeout=60)
        assert status == 403 and "other sites" in body, path
    assert files(board) == before
    board.board_file(f"{CERTS}/{ca}").unlink()


def form_query(body, fields):
    """The creation form's offered values with fields replacing some."""
    values = dict(re.findall(r'<input name="(cert_[a-z0-9_]+)" value="([^"]*)"', body))
    values = {k: html.unescape(v) for k, v in values.items()}
    values.update(fields)
    return urllib.parse.urlencode(values)


def wait_for_mode(b, text_id, timeout=120):
    def shown():
        status, _, body = curl(b, SHOW, user=ADMIN, timeout=60)
        return body if status == 200 and ui_text("en", text_id) in body else None
    return wait_until(shown, f"UI text {text_id} on the certificate page", timeout=timeout)


def test_self_signed_certificate_made_on_the_page(board, pki, tmp_path):
    lay_out(board, pki, key="dev.key", cert="dev.pem")
    status, _, body = curl(board, ACT, "--data", "delete_cert=1",
                           https=True, user=ADMIN, timeout=60)
    assert status == 200
    assert not any(board.board_file(p).exists() for p in (KEY, SRV, REQ))
    assert 'name="cert_val_start_y" value="' in body and ui_text("en", 365) in body
    assert re.search(r'name="cert_val_end_y" value="\d{4}"', body)
    assert '<option value="2048" SELECTED>' in body and 'value="1024"' not in body

    # Refused fields: the red text, and nothing is made.
    for fields in ({"cert_c": ""}, {"cert_cn": "a\r\nb"}, {"rsaKeyLen": "1024"},
                   {"rsaKeyLen": "abc"}, {"rsaKeyLen": "99999999999"},
                   {"cert_val_end_m": "13"}):
        q = form_query(body, {"cert_cn": "x", "cert_o": "o", "cert_l": "l", "cert_c": "DE",
                              **fields})
        status, _, page = curl(board, ACT, "--data", f"{q}&sub_cert=1", user=ADMIN, timeout=60)
        assert status == 200
        assert red(page) == ui_text("en", 357), fields
    assert not board.board_file(KEY).exists()

    cn = "\"'><script>x&amp;"  # no "/": the one-line name form splits there
    q = form_query(body, {"cert_cn": cn, "cert_o": "Org & Co", "cert_l": "Town",
                          "cert_c": "DE", "cert_st": "  padded  "})
    status, _, page = curl(board, ACT, "--data", f"{q}&rsaKeyLen=2048&sub_cert=1",
                           user=ADMIN, timeout=60)
    assert status == 200
    assert "Refresh" in page
    # While it is made: the seconds in steps of 5, and the fields being used.
    assert re.search(re.escape(ui_text("en", 351)).replace("%d", r"\d*[05]"), page)
    assert "Org &amp; Co" in page and cn not in page
    done = wait_for_mode(board, 352)
    assert cn not in done
    m = re.search(r"<td>Common name</td>\n<td>(.*?)</td>", done)
    assert m and html.unescape(m[1]) == cn
    assert "<td>padded</td>" in done
    pem = board.board_file(SRV).read_bytes()
    assert served_fingerprint(board) == fingerprint(tmp_path, pem)


def test_request_signed_by_a_ca_is_installed_and_other_keys_are_refused(board, pki, tmp_path):
    lay_out(board, pki)
    # Without a key there is no HTTPS: the request is asked for over plain HTTP.
    _, _, body = curl(board, ACT, user=ADMIN, timeout=60)
    q = form_query(body, {"cert_cn": "printer.example", "cert_o": "Org", "cert_l": "Town",
                          "cert_c": "DE"})
    assert curl(board, ACT, "--data", f"{q}&sub_req=1", user=ADMIN, timeout=60)[0] == 200
    page = wait_for_mode(board, 354)
    m = re.search(r'<pre style="background-color: #ade1f9;">(.*?)</pre>', page, re.S)
    req = html.unescape(m[1])
    assert "BEGIN CERTIFICATE REQUEST" in req
    (tmp_path / "dev.csr").write_text(req)
    openssl(tmp_path, "x509", "-req", "-in", "dev.csr", "-CA", str(pki / "ca.pem"), "-CAkey",
            str(pki / "ca.key"), "-CAcreateserial", "-out", "signed.pem", "-days", "30")
    assert ui_text("en", 369) in page  # the upload form of the signed certificate

    # A certificate of another key: the error, and no file changes.
    before = files(board)
    status, page = post(board, ACT, multipart(("cert_file", "c.pem",
                                               (pki / "other.pem").read_bytes()),
                                              ("sub_load", None, b"Load")), tmp_path,
                        https=False)
    assert status == 200 and ui_text("en", 360) in page
    assert files(board) == before
    # A file without a certificate, and one cut short: each says so.
    for body, said in ((multipart(("cert_file", "c.pem", b"not a certificate\n")), NO_CERT),
                       (multipart(("cert_file", "c.pem", b"-----BEGIN"), end=False), NOT_WHOLE)):
        status, page = post(board, ACT, body, tmp_path, https=False)
        assert status == 200 and red(page) == said
    assert files(board) == before

    # Text before the certificate and CR LF lines are fine.
    signed = b"Certificate:\r\n  issued by the test CA\r\n" + (tmp_path / "signed.pem").read_bytes()
    status, page = post(board, ACT, multipart(("cert_file", "s.pem", signed),
                                              ("sub_load", None, b"Load")), tmp_path,
                        https=False)
    assert status == 200 and ui_text("en", 355) in page and "Test CA" in page
    assert served_fingerprint(board) == fingerprint(tmp_path, (tmp_path / "signed.pem").read_bytes())
    # Said once, after the installation; a later visit shows the certificate alone.
    _, _, page = curl(board, SHOW, https=True, user=ADMIN, timeout=60)
    assert "Test CA" in page and ui_text("en", 355) not in page

    # Installed and issued by a CA (mode 5): another key is still refused.
    before = files(board)
    status, page = post(board, ACT, multipart(("cert_file", "c.pem",
                                               (pki / "other.pem").read_bytes())), tmp_path)
    assert red(page) == ui_text("en", 360)
    assert files(board) == before
    assert served_fingerprint(board) == fingerprint(tmp_path, (tmp_path / "signed.pem").read_bytes())


def test_uploads_that_hold_no_usable_certificate_change_nothing(board, pki, tmp_path):
    lay_out(board, pki, key="dev.key", request="casigned.csr")  # mode 4: waiting for a certificate
    before = files(board)
    own = (pki / "dev.pem").read_bytes()
    lines = own.split(b"\n")
    bodies = [  # (the body, what the page says)
        (multipart(("cert_file", "a.pem", b"\n".join(lines[1:]))), NO_CERT),  # no begin line
        (multipart(("cert_file", "a.pem", lines[0] + b"\n" + b"QUJD\n" * 100 + lines[-2])),
         NO_CERT),
        (multipart(("cert_file", "a.pem", own), end=False), NOT_WHOLE),  # no closing delimiter
        (multipart(("cert_file", "a.pem", own + b" " * 70000)), TOO_LARGE),
    ]
    for body, said in bodies:  # no certificate yet: no HTTPS either
        status, page = post(board, ACT, body, tmp_path, https=False)
        assert status == 200 and red(page) == said
        assert files(board) == before
    # The same certificate whole is installed.
    status, page = post(board, ACT, multipart(("cert_file", "a.pem", own)), tmp_path,
                        https=False)
    assert board.board_file(SRV).read_bytes().replace(b"\r\n", b"\n") == own.rstrip(b"\n")


def p12(d, name, password, legacy=False):
    args = ["pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.pem", "-out",
            f"{name}{'-legacy' if legacy else ''}.p12", "-passout", f"pass:{password}"]
    openssl(d, *(args + (["-legacy"] if legacy else [])))
    return (d / f"{name}{'-legacy' if legacy else ''}.p12").read_bytes()


def test_pkcs12_import(board, pki, tmp_path):
    lay_out(board, pki, key="dev.key", cert="dev.pem")
    # Each import brings a key unlike the one served before it, so that a key
    # left unreplaced breaks the served pair.
    self_signed(tmp_path, "imp", "/CN=imported", key=pki / "other.key")
    self_signed(tmp_path, "imp2", "/CN=imported-legacy", key=pki / "ca0.key")
    aes, legacy = p12(tmp_path, "imp", "s3cret"), p12(tmp_path, "imp2", "s3cret", legacy=True)
    # Over HTTPS the import stands beside the current certificate.
    _, _, page = curl(board, ACT, https=True, user=ADMIN, timeout=60)
    assert "device-one" in page
    assert 'name="PrivateKeyPWD"' in page and 'name="pkcs12_req"' in page

    before = files(board)
    status, page = post(board, ACT, multipart(("pkcs12_req", "k.p12", aes),
                                              ("PrivateKeyPWD", None, b"wrong")), tmp_path)
    assert status == 200 and red(page) == WRONG_P12_PASSWORD
    # A file that is no PKCS#12 file (a PEM certificate) is named so.
    status, page = post(board, ACT, multipart(("pkcs12_req", "k.p12", (pki / "dev.pem").read_bytes()),
                                              ("PrivateKeyPWD", None, b"s3cret")), tmp_path)
    assert status == 200 and red(page) == NOT_P12
    assert files(board) == before
    assert served_fingerprint(board) == fingerprint(tmp_path, (pki / "dev.pem").read_bytes())

    # The password after the file, as browsers send it, and before it.
    for data, name, order in ((aes, "imp", "after"), (legacy, "imp2", "before")):
        parts = [("pkcs12_req", "k.p12", data), ("PrivateKeyPWD", None, b"s3cret"),
                 ("pkcs12_req", None, b"Load PKCS12")]
        if order == "before":
            parts = [parts[1], parts[0], parts[2]]
        status, page = post(board, ACT, multipart(*parts), tmp_path)
        assert status == 200, order
        pem = (tmp_path / f"{name}.pem").read_bytes()
        assert served_fingerprint(board) == fingerprint(tmp_path, pem), order
    assert sorted(n for n in files(board) if not re.fullmatch(r"[0-9a-f]{8}\.0|cert_root\.pem", n)) \
        == ["cert_pkey.pem", "cert_srv.pem"]
    var = board.board_file("/var")
    assert not [p for p in var.rglob("*") if "pkcs12" in p.name]

    # Over plain HTTP: a link to the page over HTTPS, and a posted file is refused.
    status, _, page = curl(board, f"{ACT}?pkcs12_req=1", user=ADMIN, timeout=60)
    assert status == 200 and 'name="PrivateKeyPWD"' not in page
    link = re.search(r'<a href="(https://[^"]*)">', page)[1]
    assert link == f"https://{BOARD_IP}:443/config/cert_protect_en.html?pkcs12_req=1"
    # The link opens the form over HTTPS although it comes from the plain page.
    status, _, page = curl(board, link.split("/", 3)[3], "-H", f"Referer: http://{BOARD_IP}/{ACT}",
                           https=True, user=ADMIN, timeout=60)
    assert status == 200 and 'name="PrivateKeyPWD"' in page
    before = files(board)
    status, _ = post(board, ACT, multipart(("pkcs12_req", "k.p12", aes),
                                           ("PrivateKeyPWD", None, b"s3cret")), tmp_path,
                     https=False)
    assert status == 403
    assert files(board) == before

    # Without a certificate there is no HTTPS: the import goes over plain
    # HTTP, as the creation does (the creation form's button opens it).
    lay_out(board, pki, key="dev.key")
    _, _, page = curl(board, ACT, "--data", "pkcs12_req=1", user=ADMIN, timeout=60)
    assert 'name="PrivateKeyPWD"' in page and "https://" not in page
    status, page = post(board, ACT, multipart(("pkcs12_req", "k.p12", aes),
                                              ("PrivateKeyPWD", None, b"s3cret")), tmp_path,
                        https=False)
    assert status == 200
    pem = (tmp_path / "imp.pem").read_bytes()
    wait_until(lambda: served_fingerprint(board) == fingerprint(tmp_path, pem),
               "HTTPS serving the certificate imported over HTTP")


@pytest.mark.parametrize("password,imported", [
    ("p" * 64, True),        # as many characters as the field takes
    ("\u00e9" * 64, True),   # as many, of two bytes each
    ("p" * 65, False),
], ids=["64-ascii", "64-two-byte", "65-ascii"])
def test_pkcs12_password_as_long_as_its_field(board, pki, tmp_path, password, imported):
    lay_out(board, pki, key="dev.key", cert="dev.pem")
    _, _, page = curl(board, f"{ACT}?pkcs12_req=1", https=True, user=ADMIN, timeout=60)
    assert 'name="PrivateKeyPWD" maxlength="64"' in page
    self_signed(tmp_path, "long", "/CN=long-password", key=pki / "other.key")
    data = p12(tmp_path, "long", password)
    before = files(board)
    status, page = post(board, ACT, multipart(("pkcs12_req", "k.p12", data),
                                              ("PrivateKeyPWD", None, password.encode())), tmp_path)
    assert status == 200
    if imported:
        pem = (tmp_path / "long.pem").read_bytes()
        assert served_fingerprint(board) == fingerprint(tmp_path, pem)
    else:
        assert red(page) == "The password is longer than 64 characters: nothing was imported."
        assert files(board) == before


def test_pkcs12_password_with_a_nul_is_refused_not_cut(board, pki, tmp_path):
    # The file's password is what precedes the NUL: read cut, it would import.
    lay_out(board, pki, key="dev.key", cert="dev.pem")
    self_signed(tmp_path, "nul", "/CN=nul-password", key=pki / "other.key")
    data = p12(tmp_path, "nul", "s3cret")
    before = files(board)
    status, page = post(board, ACT, multipart(("pkcs12_req", "k.p12", data),
                                              ("PrivateKeyPWD", None, b"s3cret\x00junk")),
                        tmp_path)
    assert status == 200
    assert red(page) == "The password holds a NUL character: nothing was imported."
    assert files(board) == before


# --- CA certificates -----------------------------------------------------------------------

def subject_hash(d, name):
    return openssl(d, "x509", "-noout", "-subject_hash", "-in", f"{name}.pem").strip()


def clear_cas(b):
    for p in b.board_file(CERTS).iterdir():
        if re.fullmatch(r"[0-9a-f]{8}\.0|cert_root\.pem", p.name):
            p.unlink()


def test_ca_list_show_eap_delete_and_limit(board, pki, tmp_path):
    clear_cas(board)
    # A file without a certificate says so; over plain HTTP an upload is refused.
    status, page = post(board, CA_ACT, multipart(("cert_file", "ca.pem", b"garbage\n")), tmp_path)
    assert status == 200 and red(page) == NO_CERT
    # A file over the size limit says so, not that it was cut.
    status, page = post(board, CA_ACT, multipart(("cert_file", "ca.pem",
                                                  (pki / "ca0.pem").read_bytes() + b" " * 70000)),
                        tmp_path)
    assert status == 200 and red(page) == TOO_LARGE
    status, _ = post(board, CA_ACT, multipart(("cert_file", "ca.pem",
                                               (pki / "ca0.pem").read_bytes())), tmp_path,
                     https=False)
    assert status == 403 and not [n for n in files(board) if n.endswith(".0")]
    h = subject_hash(pki, "ca0")
    status, page = post(board, CA_ACT, multipart(("cert_file", "ca.pem",
                                                  (pki / "ca0.pem").read_bytes()),
                                                 ("submit_cert_load", None, b"Load")), tmp_path)
    assert status == 200
    assert f"<td>{h}.0</td>" in page and 'title="List CA 0"' in page
    assert f'name="EAP" value="{h}.0" checked' in page  # self-signed: it became the root
    assert files(board)["cert_root.pem"] == f"->{h}.0"

    for lang in ("en", "de", "jp"):
        _, _, page = curl(board, f"config/root_cert_protect_{lang}.html", "--data", f"show={h}.0",
                          https=True, user=ADMIN, timeout=60)
        assert f"{ui_text(lang, 241)} {h}.0" in page and "List CA 0" in page, lang
    # A Show click sends the checked root choice of the same form along.
    _, _, page = curl(board, CA_ACT, "--data", f"EAP={h}.0&show={h}.0",
                      https=True, user=ADMIN, timeout=60)
    assert f"{ui_text('en', 241)} {h}.0" in page

    # Names that are not listed CA files remove nothing.
    before = files(board)
    for name in ("../cert_srv.pem", "%2Fetc%2Fpasswd", "0123abcd.0", "cert_root.pem"):
        curl(board, CA_ACT, "--data", f"delete={name}", https=True, user=ADMIN, timeout=60)
    assert files(board) == before

    # Fill the list to eight: the notice replaces the form and a ninth is refused.
    for i in range(1, 8):
        post(board, CA_ACT, multipart(("cert_file", "ca.pem", (pki / f"ca{i}.pem").read_bytes())),
             tmp_path)
    _, _, page = curl(board, CA_SHOW, https=True, user=ADMIN, timeout=60)
    assert ui_text("en", 245) in page and 'name="cert_file"' not in page
    post(board, CA_ACT, multipart(("cert_file", "ca.pem", (pki / "ca8.pem").read_bytes())),
         tmp_path)
    assert f"{subject_hash(pki, 'ca8')}.0" not in files(board)
    assert len([n for n in files(board) if n.endswith(".0")]) == 8

    # EAP picks another root; deleting the root removes its link with it.
    h7 = subject_hash(pki, "ca7")
    _, _, page = curl(board, CA_ACT, "--data", f"EAP={h}.0&submit_wpa_ca_cert=Save",
                      https=True, user=ADMIN, timeout=60)
    assert files(board)["cert_root.pem"] == f"->{h}.0"
    curl(board, CA_ACT, "--data", f"EAP={h7}.0", https=True, user=ADMIN, timeout=60)
    assert files(board)["cert_root.pem"] == f"->{h7}.0"
    _, _, page = curl(board, "config/root_cert_protect_de.html", "--data", f"delete={h7}.0",
                      https=True, user=ADMIN, timeout=60)
    assert f"{h7}.0" not in files(board) and "cert_root.pem" not in files(board)
    assert ui_text("de", 244) in page  # seven left: the upload form again
    # The shown page does not act.
    curl(board, f"{CA_SHOW}?delete={h}.0", https=True, user=ADMIN, timeout=60)
    assert f"{h}.0" in files(board)
    clear_cas(board)


def test_over_plain_http_the_pages_link_to_https_and_refuse_changes(board, pki, tmp_path):
    """With a certificate installed, HTTPS is there to use: over plain HTTP
    the pages show, link to themselves over HTTPS where a form would change
    a certificate, and refuse every change as uploads are refused."""
    lay_out(board, pki, key="dev.key", cert="dev.pem")
    clear_cas(board)
    # The server certificate: beside it, a link to the PKCS#12 form over HTTPS.
    for path in (SHOW, ACT):
        status, _, page = curl(board, path, user=ADMIN, timeout=60)
        assert status == 200 and "device-one" in page, path
        assert 'name="PrivateKeyPWD"' not in page, path
        m = re.search(r'<a href="(https://[^"]*)">([^<]*)</a>', page)
        assert m and m.groups() == (
            f"https://{BOARD_IP}:443/config/cert_protect_en.html?pkcs12_req=1",
            ui_text("en", 367)), path

    # Two CA certificates, the first the root.
    h0, h1 = subject_hash(pki, "ca0"), subject_hash(pki, "ca1")
    for h, name in ((h0, "ca0"), (h1, "ca1")):
        board.board_file(f"{CERTS}/{h}.0").write_bytes((pki / f"{name}.pem").read_bytes())
    board.board_file(ROOT).symlink_to(f"{h0}.0")
    for lang, path, page_no in (("en", CA_SHOW, 27), ("de", CA_SHOW, 27), ("en", CA_ACT, 28)):
        shown = path.replace(".html", f"_{lang}.html")
        status, _, page = curl(board, shown, user=ADMIN, timeout=60)
        assert status == 200 and 'title="List CA 1"' in page, shown
        # The root shown, not offered; no form that could only be refused.
        assert f'name="EAP" value="{h0}.0" checked disabled>' in page, shown
        assert 'name="cert_file"' not in page and "submit_wpa_ca_cert" not in page, shown
        m = re.search(r'<a href="(https://[^"]*)" target="_top">([^<]*)</a>', page)
        assert m and m.groups() == (f"https://{BOARD_IP}:443/index_{lang}.html?mf={page_no}",
                                    ui_text(lang, 244)), shown
    # The link opens the frame set with the page in it, whose forms are there.
    _, _, frames = curl(board, "index_en.html?mf=27", https=True, timeout=60)
    assert 'SRC="/config/root_cert_en.html" NAME="Main"' in frames
    _, _, page = curl(board, CA_SHOW, https=True, timeout=60)
    assert 'name="cert_file"' in page and "submit_wpa_ca_cert" in page and "disabled" not in page
    # Show works over plain HTTP; Delete is left to the page over HTTPS.
    status, _, page = curl(board, CA_ACT, "--data", f"show={h1}.0", user=ADMIN, timeout=60)
    assert status == 200 and f"{ui_text('en', 241)} {h1}.0" in page and "List CA 1" in page
    assert 'name="delete"' not in page and "index_en.html?mf=28" in page

    # Deleting a CA or picking the root gets the answer an upload gets, and
    # nothing changes.
    before = files(board)
    refused = post(board, CA_ACT, multipart(("cert_file", "ca.pem",
                                             (pki / "ca2.pem").read_bytes())), tmp_path,
                   https=False)
    assert refused[0] == 403
    for form in (f"delete={h0}.0", f"delete={h1}.0&back=Back", f"EAP={h1}.0",
                 f"EAP={h1}.0&submit_wpa_ca_cert=Save"):
        r = curl(board, CA_ACT, "--data", form, user=ADMIN, timeout=60)
        assert (r.status, r.body) == refused, form
    assert files(board) == before
    # Over HTTPS the same requests act.
    curl(board, CA_ACT, "--data", f"EAP={h1}.0", https=True, user=ADMIN, timeout=60)
    assert files(board)["cert_root.pem"] == f"->{h1}.0"
    curl(board, CA_ACT, "--data", f"delete={h0}.0", https=True, user=ADMIN, timeout=60)
    assert f"{h0}.0" not in files(board)
    clear_cas(board)


def test_start_turns_a_plain_root_file_into_a_link(tmp_path, pki):
    (tmp_path / "relink").mkdir()
    h = subject_hash(pki, "ca")

    def plain_root_file(b):
        d = b.board_file(CERTS)
        d.mkdir(parents=True, exist_ok=True)
        (d / "cert_root.pem").write_bytes((pki / "ca.pem").read_bytes())
        (d / f"{h}.0").symlink_to("cert_root.pem")

    b = start_board(tmp_path / "relink", before=plain_root_file)
    d = b.board_file(CERTS)
    try:
        wait_until(lambda: (d / "cert_root.pem").is_symlink(), "the root link", timeout=30)
        assert str((d / "cert_root.pem").readlink()) == f"{h}.0"
        assert not (d / f"{h}.0").is_symlink()
        assert (d / f"{h}.0").read_bytes() == (pki / "ca.pem").read_bytes()
    finally:
        b.close()


# --- In a browser --------------------------------------------------------------------------

def test_browser_creates_a_certificate_and_keeps_ca_certificates(board, pki, browser, tmp_path):
    """Chromium over HTTPS (the loopback forward, the device's own
    certificate accepted): the buttons of the shown page lead to the
    protected one, whose Delete leaves no key and so no HTTPS; the creation
    form as a user fills it over plain HTTP; then over HTTPS again a PKCS#12
    file picked with its password typed after it, and the CA page's file
    upload, Show, EAP and Delete."""
    from selenium.webdriver.common.by import By

    lay_out(board, pki, key="dev.key", cert="dev.pem")
    clear_cas(board)
    port = board.forward_to_loopback(443, target=BOARD_IP)
    site = f"https://127.0.0.1:{port}"
    plain_port = board.forward_to_loopback(80, target=BOARD_IP)
    self_signed(tmp_path, "imp", "/CN=picked-in-browser", key=pki / "other.key")
    p12(tmp_path, "imp", "br0wser")  # imp.p12
    browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": True})
    try:
        # The credentials once, on a page that asks for them; the browser keeps them.
        browser.get(f"https://any:{PASSWORD}@127.0.0.1:{port}/config/cert_protect_en.html")
        browser.get(f"{site}/config/cert_en.html")
        assert "device-one" in browser.page_source
        browser.find_element(By.NAME, "delete_cert").click()
        wait_until(lambda: browser.find_elements(By.NAME, "cert_cn"), "the creation form")
        assert "cert_protect_en.html" in browser.current_url
        assert not board.board_file(KEY).exists()

        # No key, no HTTPS: the next certificate is made over plain HTTP.
        browser.get(f"http://any:{PASSWORD}@127.0.0.1:{plain_port}/config/cert_protect_en.html")
        typed = {"cert_cn": "<b>x&amp;", "cert_o": "Org", "cert_l": "Town", "cert_c": ""}
        for name, text in typed.items():
            browser.find_element(By.NAME, name).send_keys(text)
        browser.find_element(By.NAME, "sub_cert").click()
        wait_until(lambda: red(browser.page_source) == ui_text("en", 357), "the refusal")
        assert browser.find_element(By.NAME, "cert_cn").get_attribute("value") == "<b>x&amp;"
        assert not board.board_file(KEY).exists()
        browser.find_element(By.NAME, "cert_c").send_keys("DE")
        browser.find_element(By.NAME, "sub_cert").click()
        wait_until(lambda: ui_text("en", 352) in browser.page_source, "the new certificate",
                   timeout=120)  # the page refreshes itself until then
        cell = browser.find_element(By.XPATH, "//td[text()='Common name']/following-sibling::td")
        assert cell.text == "<b>x&amp;"
        made = board.board_file(SRV).read_bytes()
        wait_until(lambda: served_fingerprint(board) == fingerprint(tmp_path, made),
                   "HTTPS serving the made certificate")

        # PKCS#12: the form over HTTPS, the file picked, then the password typed.
        browser.get(f"{site}/config/cert_protect_en.html?pkcs12_req=1")
        browser.find_element(By.CSS_SELECTOR, "input[type=file][name=pkcs12_req]").send_keys(
            str(tmp_path / "imp.p12"))
        browser.find_element(By.NAME, "PrivateKeyPWD").send_keys("br0wser")
        browser.find_element(By.CSS_SELECTOR, "input[type=submit][name=pkcs12_req]").click()
        pem = (tmp_path / "imp.pem").read_bytes()
        wait_until(lambda: served_fingerprint(board) == fingerprint(tmp_path, pem),
                   "HTTPS serving the imported certificate")
        browser.get(f"{site}/config/cert_en.html")
        assert "picked-in-browser" in browser.page_source
        assert not [p for p in board.board_file("/var").rglob("*") if "pkcs12" in p.name]

        browser.get(f"{site}/config/root_cert_en.html")
        browser.find_element(By.NAME, "cert_file").send_keys(str(pki / "ca.pem"))
        browser.find_element(By.NAME, "submit_cert_load").click()
        h = subject_hash(pki, "ca")
        wait_until(lambda: f"{h}.0" in browser.page_source, "the CA in the list")
        # The list names the CA too: the details count only once the list's
        # document has been replaced.
        listed = browser.find_element(By.TAG_NAME, "html")
        browser.find_element(By.XPATH, f"//button[@name='show' and @value='{h}.0']").click()
        wait_until(lambda: replaced(listed) and "Test CA" in browser.page_source and
                   ui_text("en", 241) in browser.page_source, "the CA's details")
        browser.find_element(By.XPATH, f"//button[@name='delete' and @value='{h}.0']").click()
        wait_until(lambda: f"{h}.0" not in files(board), "the CA removed")
        assert "cert_root.pem" not in files(board)
    finally:
        browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": False})
