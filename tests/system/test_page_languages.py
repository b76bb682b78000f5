"""Every page of the web interface in every language, from two boards: each
page answers whole (no overrun marker, no format left unfilled) with its
labels in the language, the configuration forms post to the language's
cgibin/configure, and the pages that take keys refuse plain HTTP.  The
board stores long texts of "&" (each shown as "&amp;"), so the pages that
show them run long.  curl in the client namespace, one process for each
language's pages."""

import contextlib

import pytest

from conftest import wait_until
from board_client import LANGUAGES, kept, start_board
from web_pages import WEB_PORTS, assert_page_shows, fetch_each

PASSWORD = "pw"
# Two boards: one of the edition with IPsec and the actions' pages, and one
# of the edition whose pages offer the status page's mode, with eight ports.
PRODUCTS = {"ipsec": {"hw_project": "303", "hw_major": "1"},
            "eight": {"printer_ports": "8", "device_types": "UUUUUUUU"}}
PRINTER = "p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
AMPERSANDS = {key: "&" * size for key, size in (
    ("group", 255), ("dns_domain", 255), ("sntp_server", 255), ("nf_trap_ip1", 255),
    ("nf_trap_ip2", 255), ("dyn_proxy_url", 255), ("sys_contact", 64), ("sys_location", 64),
    ("nf_smtp_srv", 128), ("nf_pop3_srv", 128), ("loo_print_file", 128))}
HTTPS_REQUIRED = "<H1>HTTPS access is required</H1>"


def row(path, labels=(), https=False, plain=None, configure=False, board="ipsec"):
    """A page: its path without the language suffix (none for a path
    without ".html"), the UI texts it shows, whether it is fetched over
    HTTPS, its status over plain HTTP when that is checked as well (403
    with the HTTPS notice), whether its form is a configuration form (posted to
    cgibin/configure) and the board that shows it."""
    return path, tuple(labels), https, plain, configure, board


PAGES = [
    # The system, the network and the printer ports.
    row("config/general", (61, 51, 83, 131, 132, 133, 134, 146, 149, 266), configure=True, board="eight"),
    row("config/tcp", (62, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165), configure=True, board="eight"),
    row("config/ipv6", (63, 166, 167, 168, 169), configure=True, board="eight"),
    row("config/dns", (64, 267, 268, 269), configure=True, board="eight"),
    row("config/ntp", (65, 285, 286, 287), configure=True, board="eight"),
    row("config/bonjour", (61,), configure=True, board="eight"),
    row("config/protection", (67, 232, 305, 306, 307, 246), https=True, configure=True, board="eight"),
    row("config/lrs", (70, 320, 321, 322, 323, 324, 325, 266, 224), configure=True, board="eight"),
    row("config/pprinter", (58, 151, 153, 155, 468, 469), configure=True, board="eight"),
    row("config/thinprint", (326, 327, 328, 53, 329, 330), configure=True, board="eight"),
    *[row(f"config/lprinter{n}", (68, *range(308, 320)), configure=True, board="eight")
      for n in ("", *range(1, 9))],
    # Mail, notification and 802.1X.
    row("config/mail", (59, 270, 271, 273, 274, 277, 278, 281, 284), board="eight"),
    row("config/notify", (66, 288, 289), board="eight"),
    row("config/mailnf", (288, 296, 297, 298, 299, 300, 301, 45), board="eight"),
    *[row(f"config/mailnf{i}", (288, 296, 300), board="eight") for i in range(1, 6)],
    row("config/snmp", (289, 156, 302, 303, 304, 300), board="eight"),
    *[row(f"config/snmp{i}", (289, 302), board="eight") for i in range(1, 6)],
    row("config/authenticate", (246, 247, 248, 249, 250, 252, 240), https=True, plain=403,
        board="eight"),
    # Certificates.
    row("config/certs", (69, 350, 240), https=True, plain=200),
    row("config/cert", (69, 227, 229, 230, 231, 368), https=True, plain=200),
    row("config/cert_protect", (69, 368, 242), https=True, plain=200),
    row("config/root_cert", (240, 233, 234, 235, 239, 244), https=True, plain=200),
    row("config/root_cert_protect", (240, 233, 244), https=True, plain=200),
    # IPsec.
    row("status/ipsec", (56, 170, 171, 172), https=True, plain=403),
    row("config/ipsec", (61, 175, 173, 174, 176, 177), https=True, plain=403),
    row("config/ipsec_rules", (61, *range(181, 193), 178, 179, 180), https=True, plain=403),
    row("config/iaddr_tmpl", (193, 101, 194, 195, 196, 197), https=True, plain=403),
    *[row(f"config/iserv_tmpl{n}", (198, 101, 194), https=True, plain=403)
      for n in ("", 1, 2, 3, 4)],
    *[row(f"config/ipsec_tmpl{n}", (200, 201, 202, 199, 203), https=True, plain=403)
      for n in ("", 1, 2, 3, 4)],
    *[row(f"config/ipsec_ike{n}", range(206, 219), https=True, plain=403)
      for n in ("", 1, 2, 3, 4)],
    row("config/ipsec_files", (225, 219, 220, 221, 223), https=True),
    # Actions.
    row("action/restart", (72, 331, 332)),
    row("action/default", (73, 333, 334)),
    row("action/update", (75, 74, 335, 336, 337)),
    row("action/update1", (74, 85, 341, 342, 224)),
    row("action/update2", (335, 346, 347, 348)),
    row("action/print_file", (336, 323, 343, 344)),
    row("action/load_params", (337, 345, 342)),
    # Information.
    row("info"),
    *[row(f"info/{name}") for name in (
        "tasks", "memory", "params", "net", "tcp", "nat", "dns", "rip", "lpd", "printer",
        "netbios", "discover", "inetd", "jobs", "rawparams")],
]


def in_language(path, lang):
    return path if path == "info" else f"{path}_{lang}.html"


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    """The boards by name, each started once its web server listens and its
    first key and certificate (which the certificate pages show) are made."""
    with contextlib.ExitStack() as stack:
        out = {}
        for name, product in PRODUCTS.items():
            b = start_board(tmp_path_factory.mktemp(name),
                            {"passwd": PASSWORD, "bonjour": "off", **AMPERSANDS},
                            ports=WEB_PORTS, product=product, usb_printers=[PRINTER])
            out[name] = stack.enter_context(kept(b))
        for b in out.values():
            wait_until(lambda: b.board_file("/etc/certs/cert_srv.pem").exists(),
                       "the first key and certificate", timeout=90)
        yield out


def check(boards, lang, rows, https=False):
    """The rows' pages fetched in the language, one curl for each board's;
    (row, status, body) for each."""
    out = []
    for name, b in boards.items():
        mine = [r for r in rows if r[5] == name]
        answers = fetch_each(b, [in_language(r[0], lang) for r in mine], https=https,
                             user=f"admin:{PASSWORD}")
        out += [(r, *a) for r, a in zip(mine, answers)]
    return out


@pytest.mark.parametrize("lang", LANGUAGES)
def test_every_page_in_every_language(boards, lang):
    for https in (False, True):
        for (path, labels, _, _, configure, _), status, body in check(
                boards, lang, [r for r in PAGES if r[2] == https], https):
            assert_page_shows(status, body, lang, labels, (path, lang))
            if configure:
                assert f'ACTION="/cgibin/configure_{lang}" METHOD=POST>' in body, (path, lang)
    for (path, _, _, plain, _, _), status, body in check(boards, lang, [r for r in PAGES if r[3]]):
        assert status == plain, (path, lang)
        if plain == 403:
            assert HTTPS_REQUIRED in body, (path, lang)
