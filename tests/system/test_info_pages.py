"""The information pages and the administrator's file views: stored texts
show as text, and the directory browser and file viewer open only with the
password and only inside the board root. curl in the client namespace."""

import html
import os
import re
import signal
import urllib.parse

import pytest

from conftest import wait_until
from board_client import BOARD_IP, curl, start_board

PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
PASSWORD = "pw"
ADMIN = f"admin:{PASSWORD}"
NAME = "<b>Box</b>"
INFO = ["info", "info/tasks.html", "info/memory.html", "info/params.html", "info/net.html",
        "info/tcp.html", "info/nat.html", "info/dns.html", "info/rip.html", "info/lpd.html",
        "info/printer.html", "info/netbios.html", "info/discover.html", "info/inetd.html",
        "info/jobs.html", "info/rawparams.html"]


def start(workdir, pairs, before=None):
    return start_board(workdir, pairs, before=before, ports=(80,), product=PRODUCT,
                       usb_printers=[PRINTER])


# Long values of "&", each shown as "&amp;": the escaped list is well over
# 16 KB.
AMPERSANDS = {key: "&" * size for key, size in (
    ("group", 255), ("dns_domain", 255), ("sntp_server", 255), ("nf_trap_ip1", 255),
    ("nf_trap_ip2", 255), ("dyn_proxy_url", 255), ("sys_contact", 64), ("sys_location", 64),
    ("nf_smtp_srv", 128), ("nf_pop3_srv", 128), ("loo_print_file", 128))}


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    def files(b):
        # Files of the board root the views must show, refuse or escape.
        b.board_file("/proc/meminfo").write_text("MemTotal: 1024 kB <i>\n")
        b.board_file("/proc/version").write_text("Linux version 6.1.0 (gcc <12>) #1 SMP\n")
        many = b.board_file("/var/many")
        many.mkdir()
        for i in range(400):
            (many / f"f{i:03d}").write_text("x")
        odd = b.board_file("/var/<img src=x onerror=alert(1)>")
        odd.write_text("odd file\n")
        os.chmod(odd, 0o644)
        os.symlink("/etc", b.board_file("/var/abs_link"))
        os.symlink("../../../../../../../../etc", b.board_file("/var/out_link"))
        os.symlink("../etc", b.board_file("/var/in_link"))

    b = start(tmp_path_factory.mktemp("info"),
              {"passwd": PASSWORD, "sys_name": NAME, **AMPERSANDS}, before=files)
    try:
        yield b
    finally:
        print(b.logs(40))
        b.close()


def test_blocks_and_stored_texts(board):
    _, _, body = curl(board, "info/params.html", user=ADMIN)
    assert "&lt;b&gt;Box&lt;/b&gt;" in body and NAME not in body
    assert re.search(r"passwd\s*=\s*\*\*\*\*\*", body)
    _, _, body = curl(board, "info/memory.html", user=ADMIN)
    assert "Memory Statistic" in body and "MemTotal: 1024 kB &lt;i&gt;" in body
    _, _, body = curl(board, "info", user=ADMIN)
    assert "General Information" in body
    assert "(gcc &lt;12&gt;) " in body and "#1 SMP" in body
    for page, mark in (("info/printer.html", "Bidirectional"), ("info/tasks.html", "httpd"),
                       ("info/inetd.html", "80"), ("info/lpd.html", "LPD")):
        _, _, body = curl(board, page, user=ADMIN)
        assert mark in body, page
    _, _, body = curl(board, "info/nat.html", user=ADMIN)
    for name in ("http_port", "nat_local", "nat_remote", "nat1_src", "nat24_dst", "nat24_udp"):
        assert f'NAME="{name}"' in body, name


def test_parameters_page_shows_the_whole_list(board):
    # The list the FTP export gives, whole, however long its escaped text.
    export = board.client_run(["curl", "-s", "-u", f"admin:{PASSWORD}",
                               f"ftp://{BOARD_IP}/parameters"]).stdout
    assert export.count("&") > 1500
    status, _, body = curl(board, "info/params.html", user=ADMIN)
    m = re.search(r"<tr><td><pre>\n(.*)</pre></td></tr></tbody></table>\n</body></html>", body,
                  re.S)
    assert status == 200 and m, body[-300:]
    assert html.unescape(m[1]) == export and "&&" not in m[1] and len(m[1]) > 16384


def test_file_views_need_the_password_and_stay_in_the_root(board):
    assert curl(board, "info/dir?/etc")[0] == 401
    status, _, body = curl(board, "info/dir?/etc", user=ADMIN)
    assert status == 200
    assert "<h3>/etc</h3>" in body and "&lt;parent directory&gt;" in body
    status, _, body = curl(board, "info/dir?%2Fsim", user=ADMIN)
    assert re.search(r'<font color="green">button0</font>', body), body
    status, _, body = curl(board, "info/dir?/var", user=ADMIN)
    assert "&lt;img src=x onerror=alert(1)&gt;" in body and "<img src=x" not in body
    link = re.search(r'<a href="(/info/file\?[^"]*onerror[^"]*)">', body)[1]
    assert curl(board, link[1:], user=ADMIN).body == "odd file\n"
    assert "abs_link -> /etc</td>" in body
    assert 'info/dir?%2Fetc">/etc' not in body
    assert "out_link -> ../../" in body and not re.search(r'href="[^"]*">\.\./\.\./', body)
    assert re.search(r'in_link -> <a href="/info/dir\?%2Fetc">\.\./etc</a>', body)
    _, _, body = curl(board, "info/dir?/var/many", user=ADMIN)
    assert all(f">f{i:03d}<" in body for i in range(400))
    root = str(board.board_file("/"))
    for query in ("/../..", "/var/abs_link", "/var/out_link", "%2F..%2F..%2Fetc"):
        status, _, body = curl(board, f"info/dir?{query}", user=ADMIN)
        assert status == 200 and "access denied" in body and "<h3>/" not in body, query
        status, _, body = curl(board, f"info/file?{query}/passwd", user=ADMIN)
        assert "Sorry, access denied." in body, query
    for page in ("info/dir?/", "info/dir?/etc", "info/dir?/var", "info"):
        assert root.rstrip("/") not in curl(board, page, user=ADMIN).body, page


def test_file_views_closed_without_a_password(tmp_path):
    b = start(tmp_path / "nopw", {})
    try:
        for page in ("info/dir?/etc", "info/file?/etc/hosts"):
            status, _, body = curl(b, page)
            assert status == 403 and "Set a device password to use the file views" in body
        assert curl(b, "info")[0] == 200
    finally:
        b.close()


def uptimes(body):
    """Alive and Restart time of the general information, in seconds."""
    found = []
    for label in ("Alive time", "Restart time"):
        m = re.search(rf"{label} \(Days:hh\.mm\.ss\)<TD> (\d+):(\d+)\.(\d+)\.(\d+)", body)
        assert m, body
        d, h, mi, s = map(int, m.groups())
        found.append(((d * 24 + h) * 60 + mi) * 60 + s)
    return found


def test_alive_and_restart_time_count_from_the_programs_start(board):
    """The times count from this start of the program, not from the
    machine's (or the board's) boot, and begin again after a restart."""
    starts = board.starts
    board.signal(signal.SIGINT)  # the restart request
    board.wait_for_starts(starts + 1, timeout=60)
    wait_until(lambda: curl(board, "info", user=ADMIN)[0] == 200, "the information page")
    _, _, body = curl(board, "info", user=ADMIN)
    alive, restart = uptimes(body)
    assert alive < 60 and restart < 60, (alive, restart)
