"""The Actions group of the web interface: the upload forms' fields, a
parameter file, a printed file, firmware and the IPsec files uploaded, the
restart, factory defaults and the small actions, and the refusals (wrong
method, malformed bodies, other sites), each arriving as a page; and HEAD,
which gets GET's head and acts on none of them. curl in the client
namespace; one board for the module where the test does not end the
program."""

import base64
import re
import time

import pytest

import fw_image
import runner
from conftest import ui_text, wait_until
from ipp_wire import client_socket
from board_client import curl, kept, listening, start_board, stored
from web_pages import WEB_PORTS, fetch_each, multipart, page_title

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
PASSWORD = "pw"
ADMIN = f"admin:{PASSWORD}"
PAIRS = {"passwd": PASSWORD, "lp2_job_start": "<lp2>", "lp2_job_end": "</lp2>", "lp2_crlf": "off",
         "loo_print_file": "http://a.example, http://shop.example"}
PRINT_LINE = (r'httpd: file "(.*)" printed on lp(\d): job (\d+) ended in state (\d+), kind (\d+), '
              r'host (\S+), (\d+) bytes')
SELF = f"http://{BOARD_IP}"


def pages_board(workdir, pairs=PAIRS, **options):
    return start_board(workdir, pairs, ports=WEB_PORTS, product=PRODUCT, usb_printers=[PRINTER],
                       **options)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    b = pages_board(tmp_path_factory.mktemp("actions"))
    with kept(b):
        yield b


def post_body(b, path, body, tmp_path, content_type="multipart/form-data; boundary=xyz",
              *opts, https=False):
    f = tmp_path / "body.bin"
    f.write_bytes(body)
    return curl(b, path, "-H", f"Content-Type: {content_type}", "--data-binary", f"@{f}", *opts,
                https=https, user=ADMIN)


def h1(body):
    m = re.search(r"<H1>(.*?)</H1>", body, re.S)
    return m[1] if m else None


# --- Pages --------------------------------------------------------------------------------

def test_form_fields(shared):
    fields = {
        "action/load_params": [r'ACTION="/cgibin/load_params_en" ENCTYPE="multipart/form-data"',
                               r'type="file" name="parameters"'],
        "action/print_file": [r'ACTION="/cgibin/print_file_en" ENCTYPE="multipart/form-data"',
                              r'<SELECT NAME="lprt"', r'TYPE=FILE NAME="print_data"',
                              r'<OPTION VALUE=0 SELECTED>lp1</OPTION>',
                              r'<OPTION VALUE=7 >lp8</OPTION>'],
        "action/update1": [r'ACTION="/cgibin/update_en" ENCTYPE="multipart/form-data"',
                           r'TYPE=FILE NAME="binfile"', r"<TD>10\.4\.1</TD>"],
        "action/update2": [r'ACTION="/cgibin/configure_en"', r'NAME="dyn_update" TYPE=CHECKBOX',
                           r'NAME="dyn_update_url"', r'NAME="dyn_proxy" TYPE=CHECKBOX',
                           r'NAME="dyn_proxy_url"'],
    }
    for path, patterns in fields.items():
        _, _, body = curl(shared, f"{path}_en.html", user=ADMIN)
        for p in patterns:
            assert re.search(p, body), (path, p)
    _, _, body = curl(shared, "config/ipsec_files_en.html", https=True, user=ADMIN)
    for name in ("setkey_conf", "racoon_conf", "psk_txt"):
        assert f'<input type=file name="{name}" size="40">' in body
    assert body.count('action="/cgibin/ipsec_files_en" enctype="multipart/form-data"') == 3


# --- Refusals -------------------------------------------------------------------------------

PARAMS = ("parameters", "p.txt", b"# only a comment\n")
CORNERS = [  # (name, page, body, content type, extra curl options, status)
    ("no boundary", "cgibin/load_params", multipart(PARAMS), "multipart/form-data", (), 400),
    ("71-character boundary", "cgibin/load_params", multipart(PARAMS, boundary="b" * 71),
     "multipart/form-data; boundary=" + "b" * 71, (), 400),
    ("no empty line after the part headers", "cgibin/load_params",
     b'--xyz\r\nContent-Disposition: form-data; name="parameters"\r\nsys_contact = x\r\n--xyz--\r\n',
     None, (), 400),
    ("urlencoded", "cgibin/load_params", b"parameters=sys_contact+%3D+x",
     "application/x-www-form-urlencoded", (), 400),
    ("chunked", "cgibin/load_params", multipart(PARAMS), None, ("-H", "Transfer-Encoding: chunked"), 400),
    ("wrong part name", "cgibin/load_params", multipart(("params", "p.txt", b"sys_contact = x\n")),
     None, (), 400),
    ("empty parameter file", "cgibin/load_params", multipart(("parameters", "p.txt", b"")), None, (),
     400),
    ("lprt 9", "cgibin/print_file", multipart(("lprt", None, b"9"), ("print_data", "a.txt", b"x")),
     None, (), 400),
    ("lprt with a NUL", "cgibin/print_file",
     multipart(("lprt", None, b"1\x00"), ("print_data", "a.txt", b"x")), None, (), 400),
    ("empty print file", "cgibin/print_file",
     multipart(("lprt", None, b"0"), ("print_data", "a.txt", b"")), None, (), 400),
    ("firmware of 200 bytes", "cgibin/update", multipart(("binfile", "fw.bin", b"\0" * 200)), None, (),
     400),
    ("foreign Origin", "cgibin/load_params", multipart(("parameters", "p", b"sys_contact = evil\n")),
     None, ("-H", "Origin: http://evil.example"), 403),
    ("Origin null", "cgibin/load_params", multipart(("parameters", "p", b"sys_contact = evil\n")),
     None, ("-H", "Origin: null"), 403),
    ("foreign Referer", "cgibin/update", multipart(("binfile", "fw.bin", b"\0" * 300)), None,
     ("-H", "Referer: http://evil.example/page.html"), 403),
    ("wrong password", "cgibin/load_params", multipart(("parameters", "p", b"sys_contact = evil\n")),
     None, ("-u", "admin:wrong"), 401),
]


@pytest.mark.parametrize("name, page, body, ctype, opts, status", CORNERS,
                         ids=[c[0] for c in CORNERS])
def test_malformed_and_refused_uploads_answer_with_a_page(shared, tmp_path, name, page, body,
                                                          ctype, opts, status):
    before = stored(shared)
    mark = shared.mark()
    got, head, text = post_body(shared, page, body, tmp_path,
                                ctype or "multipart/form-data; boundary=xyz", *opts)
    assert got == status, (head, text)
    assert "</body></html>" in text  # a whole page, not a reset
    assert stored(shared) == before
    assert not re.search(PRINT_LINE, shared.output(since=mark))


def test_quoted_boundary_and_expect_continue(shared, tmp_path):
    # RFC 2046 allows blanks inside a quoted boundary, and other parameters
    # before it.
    body = multipart(PARAMS, boundary="q b")
    status, _, text = post_body(shared, "cgibin/load_params", body, tmp_path,
                                'multipart/form-data; charset=utf-8; boundary="q b"')
    assert status == 200 and h1(text) == ui_text("en", 375)
    body = multipart(PARAMS, boundary="qb")
    status, _, text = post_body(shared, "cgibin/load_params", body, tmp_path,
                                'multipart/form-data; boundary="qb"', "-H",
                                "Expect: 100-continue")
    assert status == 200 and h1(text) == ui_text("en", 375)


def test_continue_only_for_an_accepted_upload(shared, tmp_path):
    """A client that waits with "Expect: 100-continue" is told to send its
    body only when the upload is taken; a refusal comes as the final answer."""
    refused = tmp_path / "refused.bin"
    refused.write_bytes(multipart(("parameters", "p.txt", b"sys_contact = waited\n")))
    taken = tmp_path / "taken.bin"
    taken.write_bytes(multipart(PARAMS))
    cases = [  # (body, extra curl options, statuses)
        (refused, ("-u", f"admin:{PASSWORD}", "-H", "Origin: http://evil.example"), ["403"]),
        (refused, ("-u", "admin:wrong"), ["401"]),
        (refused, ("-u", f"admin:{PASSWORD}", "-X", "GET"), ["405"]),
        (taken, ("-u", f"admin:{PASSWORD}"), ["100", "200"]),
    ]
    for body, opts, statuses in cases:
        r = shared.client_run(["curl", "-s", "-i", "--max-time", "30", "--expect100-timeout",
                               "20", "-H", "Content-Type: multipart/form-data; boundary=xyz",
                               "-H", "Expect: 100-continue", "--data-binary", f"@{body}", *opts,
                               f"http://{BOARD_IP}/cgibin/load_params"], timeout=60)
        assert re.findall(r"^HTTP/1\.[01] (\d+)", r.stdout, re.M) == statuses, (opts, r.stdout)
        if statuses[-1] == "200":
            assert h1(r.stdout) == ui_text("en", 375)
    assert "sys_contact" not in stored(shared)


def test_get_is_not_allowed_on_uploads(shared):
    for page in ("cgibin/load_params", "cgibin/update", "cgibin/print_file"):
        assert curl(shared, page, user=ADMIN)[0] == 405


# --- Parameter file -------------------------------------------------------------------------

PARAMETER_FILES = [  # (name, the file, heading, lines the answer holds)
    ("comments only", b"# comments only\r\n\n#x = y\n", 375, []),
    ("no \"=\"", b"sys_contact maintenance\n", 374,
     ['<LI>Line 1: not of the form &quot;key = value&quot;']),
    ("a refused line stores nothing",
     b"sys_contact = Desk 7\r\nno_such_key = 1\r\nsys_contact maintenance\r\n", 374,
     ["<P>Nothing of the file was stored.",
      "<LI>Line 2: no_such_key is not a setting of this device",
      '<LI>Line 3: not of the form &quot;key = value&quot;']),
    ("an address group over 255", b"sys_contact = X\nip_gate = 300.1.1.1\n", 374,
     ["<LI>Line 2: ip_gate is not an IPv4 address"]),
    ("a value a form refuses", b"job_rcvtmout = 12ab\nlp2_tcp_port = 631\n", 374,
     ["<LI>Line 1: job_rcvtmout is not a number from 0 to 65535",
      "<LI>Line 2: lp2_tcp_port is the port of IPP already"]),
    ("the values in force", b"nf_pop3_poll = 1\nsys_location =\n", 375,
     ["<P>Unchanged: nf_pop3_poll, sys_location</P>"]),
    ("over 64 KB", b"sys_contact = " + b"x" * 70000 + b"\n", 374,
     ["<P>Nothing of the file was stored: it goes on past the 65536 bytes a parameter file "
      "may hold.</P>"]),
    ("a key given twice, last the value in force", b"nf_pop3_poll = 7\nnf_pop3_poll = 1\n", 375,
     ["<P>Unchanged: nf_pop3_poll</P>"]),
]


@pytest.mark.parametrize("name, text, heading, lines", PARAMETER_FILES,
                         ids=[c[0] for c in PARAMETER_FILES])
def test_parameter_file_results(shared, tmp_path, name, text, heading, lines):
    before = stored(shared)
    starts = shared.starts
    status, _, body = post_body(shared, "cgibin/load_params",
                                multipart(("parameters", "p.txt", text)), tmp_path)
    assert status == 200 and h1(body) == ui_text("en", heading), body
    for line in lines:
        assert line in body, (line, body)
    assert "Stored" not in body
    assert stored(shared) == before
    assert shared.starts == starts and shared.exit_codes == []


def test_an_address_group_over_255_is_refused_every_way(shared, tmp_path):
    """ip_gate = 300.1.1.1 through the TCP/IP form, a parameter file, FTP's
    parameters file and an SNMP set: each refuses it, nothing is stored and
    nothing restarts."""
    starts = shared.starts
    status, _, body = curl(shared, "cgibin/configure_en", "--data",
                           "ip_gate=300.1.1.1&page=39", user=ADMIN)
    assert status == 200 and re.search(
        rf"<LI>{ui_text('en', 158)} is not an IPv4 address", body), body
    status, _, body = post_body(shared, "cgibin/load_params",
                                multipart(("parameters", "p.txt", b"ip_gate = 300.1.1.1\n")),
                                tmp_path)
    assert status == 200 and "<LI>Line 1: ip_gate is not an IPv4 address" in body, body
    file = tmp_path / "ftp.txt"
    file.write_text("ip_gate = 300.1.1.1\n")
    r = shared.client_run(["curl", "-sv", "--max-time", "20", "-u", ADMIN, "-T", str(file),
                           f"ftp://{BOARD_IP}/parameters"], timeout=60)
    assert r.returncode != 0 and "< 550-Line 1: ip_gate is not an IPv4 address" in r.stderr, r
    # With a password set, Set takes the password as its community.
    r = shared.client_run(["snmpset", "-v1", "-c", PASSWORD, "-t", "3", "-r", "1", BOARD_IP,
                           "1.3.6.1.4.1.4871.2.4.3.0", "s", "300.1.1.1"], timeout=30)
    assert "badValue" in r.stdout + r.stderr, r
    assert "ip_gate" not in stored(shared)
    assert shared.starts == starts and shared.exit_codes == []


def test_snmp_sets_are_held_to_the_forms_checks(shared):
    """Values the store's types take but a form refuses: a logical printer
    on LPD's port, a mask that is no mask, a host name with "_" and "!".  An
    SNMP set of each answers badValue and stores nothing; a set of the value
    in force is taken."""
    starts = shared.starts
    before = stored(shared)
    for oid, kind, value in [("1.3.6.1.4.1.4871.2.3.2.1.5.1", "i", "515"),
                             ("1.3.6.1.4.1.4871.2.4.2.0", "a", "255.0.255.0"),
                             ("1.3.6.1.2.1.1.5.0", "s", "bad_name!")]:
        r = shared.client_run(["snmpset", "-v1", "-c", PASSWORD, "-t", "3", "-r", "1", BOARD_IP,
                               oid, kind, value], timeout=30)
        assert "badValue" in r.stdout + r.stderr, (oid, value, r)
    r = shared.client_run(["snmpset", "-v1", "-c", PASSWORD, "-t", "3", "-r", "1", BOARD_IP,
                           "1.3.6.1.4.1.4871.2.3.2.1.5.1", "i", "9100"], timeout=30)
    assert r.returncode == 0 and "INTEGER: 9100" in r.stdout, r
    assert stored(shared) == before
    assert shared.starts == starts and shared.exit_codes == []


def test_parameter_file_from_the_export_restarts_with_its_values(shared, tmp_path):
    export = shared.client_run(["curl", "-s", f"ftp://{BOARD_IP}/parameters", "-u",
                                f"admin:{PASSWORD}"]).stdout
    assert "sys_contact" in export and "passwd = *****" in export
    text = re.sub(r"(?m)^sys_contact\s*=.*$", "sys_contact = Desk <b>7</b>", export)
    text = "# loaded from the browser\r\n\r\n" + text.replace("\n", "\r\n", 5)
    # With a line it refuses, nothing of it is stored.
    status, _, body = post_body(
        shared, "cgibin/load_params",
        multipart(("parameters", "params.txt", (text + "no_such_key = 1\n").encode())), tmp_path)
    assert status == 200 and h1(body) == ui_text("en", 374)
    assert re.search(r"<LI>Line \d+: no_such_key is not a setting", body), body
    assert "sys_contact" not in stored(shared)
    # As exported, with the one change: that change is stored, every other
    # line (the password's mask too) is unchanged, and the restart follows.
    starts = shared.starts
    status, _, body = post_body(shared, "cgibin/load_params",
                                multipart(("parameters", "params.txt", text.encode())), tmp_path)
    assert status == 200 and h1(body) == ui_text("en", 338), re.findall(r"<LI>.*", body)
    assert "<P>Stored: sys_contact</P>" in body, body
    assert re.search(r"<P>Unchanged: [^<]*\bpasswd\b", body), body
    assert "Refused" not in body
    shared.wait_for_starts(starts + 1, timeout=60)
    assert shared.exit_codes[-1] == 1
    assert stored(shared)["sys_contact"] == "Desk <b>7</b>"
    assert stored(shared)["passwd"] == PASSWORD
    listening(shared, WEB_PORTS)
    shared.stop()
    shared.start()
    shared.wait_for_output(runner.BANNER, timeout=30, since=0)
    listening(shared, WEB_PORTS)
    assert stored(shared)["sys_contact"] == "Desk <b>7</b>"


def test_parameter_file_changing_the_address(tmp_path):
    """An ip_addr line: stored with ip_set_by 12, and after the restart the
    device answers at the new address.  No -I here, which would set the
    address again at each start."""
    new_ip = "198.51.100.7"
    b = start_board(tmp_path / "addr", {
        **PAIRS, "ip_addr": BOARD_IP, "ip_mask": "255.255.255.0", "ip_dhcp": "off",
        "ip_bootp": "off", "ip_zconf": "off"}, args=(), ports=WEB_PORTS, product=PRODUCT,
        usb_printers=[PRINTER])
    try:
        starts = b.starts
        status, _, body = post_body(
            b, "cgibin/load_params",
            multipart(("parameters", "p.txt", f"# new place\nip_addr = {new_ip}\n".encode())), tmp_path)
        assert status == 200 and h1(body) == ui_text("en", 338), body
        b.wait_for_starts(starts + 1, timeout=60)
        assert b.exit_codes[-1] == 1
        assert stored(b)["ip_addr"] == new_ip and stored(b)["ip_set_by"] == "12"
        wait_until(lambda: f"inet {new_ip}/24" in b.board_run(["ip", "-4", "addr", "show",
                                                                 "eth0"]).stdout,
                   "the new address", timeout=60)
        r = b.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                          "20", "--retry", "10", "--retry-connrefused", "--retry-delay", "1",
                          f"http://{new_ip}/status/general_en.html"], timeout=60)
        assert r.stdout == "200", r
    finally:
        print(b.logs(40))
        b.close()


# --- Printing -------------------------------------------------------------------------------

def test_print_file_on_lp2(shared, tmp_path):
    data = bytes(range(256)) * 40 + b"\r\n--xy is no delimiter\r\n"
    mark = shared.mark()
    before = shared.usb_received("p1")
    status, head, body = post_body(
        shared, "cgibin/print_file",
        multipart(("lprt", None, b"1"), ("print_data", "my report.pdf", data)), tmp_path)
    assert status == 200 and h1(body) == ui_text("en", 373)
    m = shared.wait_for_output(PRINT_LINE, since=mark)
    assert (m[1], m[2], m[4], m[5], m[6], int(m[7])) == ("my", "2", "9", "5", CLIENT_IP, len(data))
    assert shared.usb_received("p1")[len(before):] == b"<lp2>" + data + b"</lp2>"
    # A body cut inside the file: the job ends aborted and the page says so,
    # with 400 (the client's own fault, not one to send again as it is).
    body = multipart(("lprt", None, b"1"), ("print_data", "cut.txt", b"partial " * 100), end=False)[:-2]
    head = (f"POST /cgibin/print_file HTTP/1.1\r\nHost: {BOARD_IP}\r\nContent-Length: "
            f"{len(body) + 5000}\r\nContent-Type: multipart/form-data; boundary=xyz\r\n\r\n")
    f = tmp_path / "cut.bin"
    f.write_bytes(head.encode() + body)
    mark = shared.mark()
    r = shared.client_run(["sh", "-c", f"nc -N -w 10 {BOARD_IP} 80 < {f}"])
    assert r.stdout.startswith("HTTP/1.0 400 ") and ui_text("en", 372) in r.stdout, r.stdout
    m = shared.wait_for_output(PRINT_LINE, since=mark)
    assert (m[1], m[4]) == ("cut.txt", "8")


def test_print_file_on_a_busy_port_fails_at_once(shared, tmp_path):
    """While a raw job holds the printer's port, the upload is not queued:
    "Printing failed." comes at once, with 503 as printing by POST answers a
    busy printer, and the printer gets none of it."""
    shared.usb_control("p1 write hold")
    mark = shared.mark()
    raw = shared.client_popen(["sh", "-c",
                               f"head -c 3000000 /dev/zero | nc -N -w 60 {BOARD_IP} 9100"])
    try:
        shared.wait_for_output(r"job \d+ processing-stopped", timeout=30, since=mark)
        mark = shared.mark()
        started = time.monotonic()
        status, _, body = post_body(
            shared, "cgibin/print_file",
            multipart(("lprt", None, b"0"), ("print_data", "busy.txt", b"MARK-BUSY" * 100)), tmp_path)
        assert status == 503 and h1(body) == ui_text("en", 372), body
        assert time.monotonic() - started < 10
        assert not re.search(PRINT_LINE, shared.output(since=mark))
    finally:
        shared.usb_control("p1 write release")
        raw.wait(timeout=60)
    assert b"MARK-BUSY" not in shared.usb_received("p1")


def test_print_file_cross_origin_answers(shared):
    cases = [  # (Origin header or None, Access-Control-Allow-Origin or None)
        ("http://shop.example", "http://shop.example"),
        ("http://shop.exampl", None),
        ("http://evil.example", None),
    ]
    for origin, allowed in cases:
        opts = ["-X", "OPTIONS"] + (["-H", f"Origin: {origin}"] if origin else [])
        status, head, _ = curl(shared, "cgibin/print_file", *opts, user=ADMIN)
        assert status == 200
        m = re.search(r"Access-Control-Allow-Origin: ([^\r\n]*)", head)
        assert (m[1] if m else None) == allowed, (origin, head, stored(shared))
    # Without a blank after the colon the value is not kept: no header.
    r = shared.client_run(["sh", "-c", f"printf 'OPTIONS /cgibin/print_file HTTP/1.1\\r\\n"
                           f"Origin:http://shop.example\\r\\n\\r\\n' | nc -w 5 {BOARD_IP} 80"])
    assert "200 OK" in r.stdout and "Access-Control-Allow-Origin" not in r.stdout


# --- IPsec files ------------------------------------------------------------------------------

def test_ipsec_files_upload_and_delete(shared, tmp_path):
    files = {"setkey_conf": ("setkey.conf", 0o644), "racoon_conf": ("racoon.conf", 0o644),
             "psk_txt": ("psk.txt", 0o400)}
    for name, (fname, mode) in files.items():
        content = f"# {name}\n".encode() * 10
        status, _, body = post_body(shared, "cgibin/ipsec_files", multipart((name, fname, content)),
                                    tmp_path, https=True)
        assert status == 200, body
        path = shared.board_file(f"/etc/ipsec/{fname}")
        assert path.read_bytes() == content
        assert path.stat().st_mode & 0o777 == mode
        assert f'name="delete" value="/etc/ipsec/{fname}"' in body
    assert shared.board_file("/etc/ipsec").stat().st_mode & 0o777 == 0o755
    # Refused: over plain HTTP, too large, cut, and deletes of other paths.
    psk = shared.board_file("/etc/ipsec/psk.txt")
    old = psk.read_bytes()
    status, _, _ = post_body(shared, "cgibin/ipsec_files", multipart(("psk_txt", "p", b"new")), tmp_path)
    assert status == 403
    status, _, body = post_body(shared, "cgibin/ipsec_files",
                                multipart(("psk_txt", "p", b"k" * 65537)), tmp_path, https=True)
    assert status == 200 and ui_text("en", 371) in body
    status, _, body = post_body(shared, "cgibin/ipsec_files",
                                multipart(("psk_txt", "p", b"cut"), end=False)[:-2], tmp_path,
                                https=True)
    assert ui_text("en", 371) in body
    assert psk.read_bytes() == old
    passwd = shared.board_file("/etc/passwd")
    passwd.write_text("root::0:0::/:/bin/sh\n")
    for query in ("delete=/etc/passwd", "delete=/etc/ipsec/../passwd",
                  "delete=%2Fetc%2Fipsec%2F..%2Fpasswd", "delete=%2Fetc%2Fpasswd"):
        status, _, _ = curl(shared, "cgibin/ipsec_files_en", "--data", query, https=True,
                            user=ADMIN)
        assert status == 200
        assert passwd.exists(), query
    assert curl(shared, "cgibin/ipsec_files_en", "--data", "delete=%2Fetc%2Fipsec%2Fpsk.txt",
                "-H", "Origin: https://evil.example", https=True, user=ADMIN)[0] == 403
    assert psk.exists()
    for name, (fname, _) in files.items():
        status, _, body = curl(shared, "cgibin/ipsec_files_en", "--data",
                               f"delete=%2Fetc%2Fipsec%2F{fname}", https=True, user=ADMIN)
        assert status == 200
        assert not shared.board_file(f"/etc/ipsec/{fname}").exists()
        assert f'<input type=file name="{name}"' in body


# --- Actions --------------------------------------------------------------------------------

def test_clear_history_keeps_running_jobs_only(shared, tmp_path):
    status, _, _ = post_body(shared, "cgibin/print_file",
                             multipart(("lprt", None, b"0"), ("print_data", "clear-me.txt", b"x" * 100)),
                             tmp_path)
    assert status == 200
    wait_until(lambda: "clear-me.txt" in curl(shared, "status/jobs_en.html", user=ADMIN)[2],
               "the printed file in the job history")
    table = shared.board_file("/var/JobList.1")
    before = table.stat().st_mtime_ns if table.exists() else None
    status, _, body = curl(shared, "status/jobs_en.html", user=ADMIN)
    assert "cgibin/clrhistory" in body
    status, _, body = curl(shared, "cgibin/clrhistory_en", "-d", "", user=ADMIN)
    assert status == 200
    assert "clear-me.txt" not in body and ">my<" not in body
    # The table is saved at once, without the finished job.
    assert table.stat().st_mtime_ns != before
    assert b"clear-me.txt" not in table.read_bytes()


def test_only_a_post_acts(shared, tmp_path):
    """GET and HEAD of an acting page (a link, an image of a page elsewhere,
    a prefetch) get the same head and do nothing: the history, the IPsec file
    and the setting stay until the POST."""
    status, _, _ = post_body(shared, "cgibin/print_file",
                             multipart(("lprt", None, b"0"), ("print_data", "kept.txt", b"x" * 10)),
                             tmp_path)
    assert status == 200
    jobs = lambda: "kept.txt" in curl(shared, "status/jobs_en.html", user=ADMIN)[2]
    wait_until(jobs, "the printed file in the job history")
    psk = shared.board_file("/etc/ipsec/psk.txt")
    psk.parent.mkdir(exist_ok=True)
    psk.write_text("key\n")
    cases = [  # (path, form, https, the status of a GET, whether the action is still undone)
        ("cgibin/clrhistory_en", "", False, 200, jobs),
        ("cgibin/ipsec_files_en", "delete=%2Fetc%2Fipsec%2Fpsk.txt", True, 200, psk.exists),
        ("cgibin/configure_en", "sys_location=Head+test&page=35&S_K_P=Save", False, 405,
         lambda: stored(shared).get("sys_location") != "Head test"),
    ]
    for path, form, https, get_status, undone in cases:
        status, head, body = curl(shared, f"{path}?{form}", "-I", https=https, user=ADMIN)
        assert status == get_status and body == "", path
        assert undone(), path
        assert curl(shared, f"{path}?{form}", https=https, user=ADMIN)[:2] == (status, head), path
        assert undone(), path
        assert curl(shared, path, "--data", form, https=https, user=ADMIN)[0] == 200, path
        assert not undone(), path


def test_restart_from_another_site_is_refused(shared):
    starts = shared.starts
    assert curl(shared, "cgibin/restart_en", "-d", "", "-H",
                "Referer: http://evil.example/x.html", user=ADMIN)[0] == 403
    assert curl(shared, "cgibin/restart_en", "-d", "", "-H",
                "Host: evil.example", "-H", "Origin: http://evil.example", user=ADMIN)[0] == 403
    # A bare GET (a link, an image elsewhere) gets the page that asks.
    status, _, body = curl(shared, "cgibin/restart_en", user=ADMIN)
    assert status == 200 and 'ACTION="/cgibin/restart_en" METHOD=POST' in body
    time.sleep(0.5)
    assert shared.starts == starts


def test_restart_and_default_settings(tmp_path):
    b = pages_board(tmp_path / "b", pairs={**PAIRS, "sys_name": "Renamed"})
    try:
        starts = b.starts
        # GET and HEAD get the page that asks, and neither restarts nor resets.
        for p in ("cgibin/restart_en", "cgibin/default_en"):
            assert curl(b, p, "-I", user=ADMIN)[0] == 200 and curl(b, p, user=ADMIN)[0] == 200
        time.sleep(1)
        assert (b.starts, b.exit_codes) == (starts, [])
        status, head, body = curl(b, "cgibin/restart_en", "-d", "", "-H",
                                  f"Referer: {SELF}/action/x.html", user=ADMIN)
        assert status == 200 and h1(body) == ui_text("en", 338)
        assert re.search(r'url=http://198\.51\.100\.2(:80)?/status/general_en\.html', body), body
        b.wait_for_starts(starts + 1, timeout=60)
        assert b.exit_codes[-1] == 1
        listening(b, WEB_PORTS)
        assert stored(b)["sys_name"] == "Renamed"
        status, head, body = curl(b, "cgibin/default_en", "-d", "", user=ADMIN)
        assert status == 200 and h1(body) == ui_text("en", 349)
        b.wait_for_starts(starts + 2, timeout=60)
        listening(b, WEB_PORTS)
        assert "sys_name" not in stored(b)
    finally:
        print(b.logs(40))
        b.close()


# --- Firmware -------------------------------------------------------------------------------

def test_firmware_refused_then_accepted(tmp_path):
    b = pages_board(tmp_path / "fw")
    try:
        starts = b.starts
        payload = fw_image.payload_bytes(4000)
        bad = [fw_image.build(payload, crc_value=1, project=303), fw_image.build(payload, project=999),
               fw_image.build(payload, length=runner.UPDATE_PARTITION_BYTES + 1, project=303)]
        for image in bad:
            status, _, body = post_body(b, "cgibin/update", multipart(("binfile", "fw.bin", image)),
                                        tmp_path)
            assert status == 200 and h1(body) == (f"{ui_text('en', 371)} the file is not a firmware "
                                                  "image for this device; nothing was written."), body
        part = b.board_file("/dev/mtdblock1").read_bytes()
        assert part[:4] == runner.BS_BACKUP.to_bytes(4, "big") and part[4:].count(0) == len(part) - 4
        image = fw_image.build(fw_image.payload_bytes(300_000), project=303)
        # While an image comes, the store is held: a parameter file stores
        # nothing and says so ("Download error:"), not "Nothing to be changed.".
        slow = tmp_path / "slow.bin"
        slow.write_bytes(multipart(("binfile", "fw.bin", image)))
        sender = b.client_popen(["curl", "-s", "-o", "/dev/null", "-u", f"admin:{PASSWORD}",
                                 "--limit-rate", "4k", "-H",
                                 "Content-Type: multipart/form-data; boundary=xyz",
                                 "--data-binary", f"@{slow}", f"http://{BOARD_IP}/cgibin/update"])
        mark = b.mark()
        try:
            wait_until(lambda: ui_text("en", 339) in curl(b, "action/update1_en.html",
                                                          user=ADMIN)[2],
                       "the image to be received")
            status, _, body = post_body(b, "cgibin/load_params",
                                        multipart(("parameters", "p.txt", b"sys_contact = held\n")),
                                        tmp_path)
            assert status == 200 and h1(body).startswith(ui_text("en", 371)), body
        finally:
            sender.kill()
            sender.wait(timeout=10)
        b.wait_for_output(r"httpd: firmware upload: result", timeout=30, since=mark)
        assert "sys_contact" not in stored(b) and b.starts == starts
        # A second upload while an image comes gets its code: the first is
        # held short of its end until the second was answered.
        whole = multipart(("binfile", "fw.bin", image))
        auth = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
        held = client_socket(b, port=80)
        with held:
            held.sendall(f"POST /cgibin/update HTTP/1.0\r\nHost: {BOARD_IP}\r\n"
                         f"Authorization: Basic {auth}\r\n"
                         "Content-Type: multipart/form-data; boundary=xyz\r\n"
                         f"Content-Length: {len(whole)}\r\n\r\n".encode() + whole[:-1000])
            wait_until(lambda: ui_text("en", 339) in curl(b, "action/update1_en.html",
                                                          user=ADMIN)[2],
                       "the held image to be received")
            status, _, body = post_body(b, "cgibin/update", whole, tmp_path)
            assert status == 200 and h1(body) == (
                f"{ui_text('en', 371)} another firmware update is in progress; "
                "nothing was written."), body
            held.sendall(whole[-1000:])
            reply = b""
            while chunk := held.recv(65536):
                reply += chunk
        head, _, body = reply.decode("latin-1").partition("\r\n\r\n")
        assert head.split(" ")[1] == "200", head
        assert ui_text("en", 340).split("%")[0] in body or ui_text("en", 338) in body, body
        b.wait_for_starts(starts + 1, timeout=60)
        assert b.exit_codes[-1] == 2
        part = b.board_file("/dev/mtdblock1").read_bytes()
        assert part[:4] == runner.BS_UPDATE.to_bytes(4, "big")
        assert part[4:4 + len(image)] == image
    finally:
        print(b.logs(40))
        b.close()


# --- A browser uses the forms ------------------------------------------------------------------

def test_browser_prints_loads_settings_and_restarts(browser, tmp_path):
    """Chromium fills the Download Area's forms and presses their buttons:
    the file reaches lp2, the parameter file is stored and restarts the
    device, and the restart page restarts it; the browser's Origin and
    Referer name the device itself."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    b = pages_board(tmp_path / "forms", pairs={k: v for k, v in PAIRS.items() if k != "passwd"})
    try:
        site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"

        def submit_and_wait(text):
            browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            WebDriverWait(browser, 30).until(lambda d: text in d.page_source)

        doc = tmp_path / "browser page.txt"
        doc.write_bytes(b"printed from the browser\r\n" * 50)
        browser.get(site + "/action/print_file_en.html")
        Select(browser.find_element(By.NAME, "lprt")).select_by_visible_text("lp2")
        browser.find_element(By.NAME, "print_data").send_keys(str(doc))
        mark = b.mark()
        submit_and_wait(ui_text("en", 373))
        m = b.wait_for_output(PRINT_LINE, since=mark)
        assert (m[1], m[2], m[4], m[5], int(m[7])) == ("browser", "2", "9", "5", doc.stat().st_size)
        assert b.usb_received("p1").endswith(b"<lp2>" + doc.read_bytes() + b"</lp2>")

        params = tmp_path / "settings.txt"
        params.write_text("# from the browser\nsys_contact = Desk 9\n")
        browser.get(site + "/action/load_params_en.html")
        browser.find_element(By.NAME, "parameters").send_keys(str(params))
        starts = b.starts
        submit_and_wait(ui_text("en", 338))
        b.wait_for_starts(starts + 1, timeout=60)
        assert stored(b)["sys_contact"] == "Desk 9"
        listening(b, WEB_PORTS)
        # The restart page's script opens its page once the board answers
        # again; the next page is opened after that, not raced by it.
        WebDriverWait(browser, 60).until(lambda d: "AbortController" not in d.page_source)

        browser.get(site + "/action/restart_en.html")
        starts = b.starts
        submit_and_wait(ui_text("en", 338))
        b.wait_for_starts(starts + 1, timeout=60)
        assert b.exit_codes[-1] == 1
    finally:
        print(b.logs(40))
        b.close()


# --- One browser walks the links -------------------------------------------------------------

# Pages other parts of the interface build; their links are listed, not failed.
ELSEWHERE = ("/config/", "/status/wavelan", "/cgibin/pop3now", "/cgibin/scanwifi")
# The configuration pages that are built: their links must not be missing.
BUILT_CONFIG = tuple(f"/config/{name}" for name in (
    "general", "tcp", "ipv6", "dns", "ntp", "bonjour", "pprinter", "lprinter", "thinprint",
    "certs", "cert_en", "cert_protect", "root_cert", "ipsec_en", "ipsec_rules", "iaddr_tmpl",
    "iserv_tmpl", "ipsec_tmpl", "ipsec_ike"))


def test_browser_walks_every_link(browser, tmp_path):
    b = pages_board(tmp_path / "walk", pairs={})
    try:
        site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"
        paths = set()
        # The certificate overview's entries are a level below the menu.
        for start in ("/links_en.html", "/action/update_en.html", "/info",
                      "/config/certs_en.html"):
            browser.get(site + start)
            # Every link's target in one request to the browser, not one per link.
            for href in browser.execute_script(
                    "return Array.from(document.getElementsByTagName('a'),"
                    " a => a.href || a.getAttribute('href') || '')"):
                m = re.match(r"http://(127\.0\.0\.1:\d+|198\.51\.100\.2(:80)?)(/[^#]*)", href)
                if m:
                    paths.add(m[3])
        assert any(p.startswith("/info/") for p in paths) and any("action/" in p for p in paths)
        assert {"/config/cert_en.html", "/config/root_cert_en.html"} <= paths
        # Each target is fetched by one curl that follows redirects as the
        # browser would (a browser's load of each costs many times its
        # fetch); a target that does not arrive counts as missing too.
        walk = sorted(paths)
        missing = [path for path, (status, body) in zip(walk, fetch_each(b, walk, follow=True))
                   if status is None or "404" in page_title(body)]
        print("links to pages built elsewhere:", [p for p in missing if p.startswith(ELSEWHERE)])
        assert [p for p in missing if not p.startswith(ELSEWHERE) or p.startswith(BUILT_CONFIG)] \
            == []
        assert any(p.startswith(BUILT_CONFIG) for p in paths)
    finally:
        b.close()
