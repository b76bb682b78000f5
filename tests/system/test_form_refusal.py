"""A configuration form is applied whole or not at all: one refused value
stores nothing of the form and restarts nothing, and the answer is the form
again with the typed values and the refused field named.  Passwords are
stored exactly as typed into their empty fields, a password longer than the
setting holds is refused, a wrong-length WEP key keeps the stored one, and
the pages show no row for a key the board cannot set.  One board of product
303 with a WLAN adapter; curl from the client namespace, Chromium for the
password; stored pairs are read back from /etc/params.dat."""

import base64
import html
import re
import urllib.parse

import pytest

import runner
from conftest import ui_text, wait_until
from board_client import BOARD_IP, curl, kept, listening, start_board, stored
from web_pages import WEB_PORTS, fetch_each, send_each

INVALID = 357  # "At least one of the parameters is invalid"
RESTARTING = 338
NOTHING = 375  # "Nothing to be changed."
KEPT = 476  # "%s was kept: ***** stands for the stored value."
WEP_KEY = "0x0123456789"


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("board"), pairs={"wifi_wepkey1": WEP_KEY},
                    ports=WEB_PORTS, product={"hw_project": "303"}, wlan="wlan0")
    with kept(b):
        yield b


def form_data(page, body, pairs):
    """The posted body of the page's form (body: the page) sent with pairs."""
    # The form's own page: "form" where "page" names the page shown after saving.
    own = re.search(r'name="form" value="(\d+)"', body, re.I) or \
        re.search(r'name="page" value="(\d+)"', body, re.I)
    return urllib.parse.urlencode(list(pairs) + [("page", own[1])])


def submit(b, page, pairs, https=True, user=None):
    """(status, body) of the page's form sent with pairs (a posted body, as
    the browser sends the forms that change settings), over HTTPS, which
    every form page answers."""
    status, _, body = curl(b, f"{page}_en.html", https=https, user=user)
    assert status == 200, (page, body[:300])
    status, _, answer = curl(b, "cgibin/configure_en", "--data-binary",
                             form_data(page, body, pairs), https=https, user=user)
    return status, answer


def field_value(body, name):
    """The value attribute of the input named name, unescaped; None without one."""
    for tag in re.findall(r"<input[^>]*>", body, re.I):
        if re.search(rf'name="{re.escape(name)}"', tag, re.I):
            m = re.search(r'value="([^"]*)"', tag, re.I)
            return html.unescape(m[1]) if m else None
    return None


# (the form's page, the refused pair, the field's label on the page: a UI
# text or the text itself)
REFUSED = [
    ("config/tcp", ("ip_gate", "300.1.1.1"), 158),
    ("config/tcp", ("ip_mask", "255.0.255.0"), 157),
    ("config/tcp", ("sys_name", "my printer!"), 159),
    ("config/ipv6", ("ipv6_addr", "zz::1"), 166),
    ("config/ntp", ("sntp_server", "not a host!"), 286),
    ("config/general", ("job_rcvtmout", "abcd"), 149),
    ("config/mailnf", ("nf_mail_addr1", "not-an-email"), 298),
    ("config/snmp", ("nf_trap_ip1", "999.1.1.1"), 156),
    ("config/lprinter1", ("lp1_tcp_port", "0"), 316),
    ("config/lprinter1", ("lp1_tcp_port", "9101"), 316),  # logical printer 2's
    ("action/update2", ("dyn_update_url", "ftp//bad url"), 346),
    ("config/iaddr_tmpl", ("iaddr_tmpl4_ip_remote", "10.0.0.0/33"), f"{ui_text('en', 195)} 4"),
    ("config/ipsec_ike1", ("ipsec_key_exchange1_lifetime_ph1", "abc"), 215),
    ("config/thinprint", ("tp_port", "631"), 326),  # IPP's
    # A NUL is refused as any control character is, never stored cut short.
    ("config/general", ("sys_descr", "a\0b"), 83),
    ("config/ntp", ("sntp_server", "ntp\0.example"), 286),
    ("config/general", ("job_rcvtmout", "12\0"), 149),
    ("config/tcp", ("sys_location", "bell\x07"), 160),
]


def test_a_refused_value_stores_nothing_and_comes_back_named(board):
    starts = board.starts
    before = board.board_file("/etc/params.dat").read_bytes()
    # The pages in one curl, then each form, sent with a refused value beside
    # a valid change of the same form's kind, in another: nothing is stored,
    # so every page shows what it showed before the first post.
    pages = fetch_each(board, [f"{page}_en.html" for page, _, _ in REFUSED], https=True)
    posts = []
    for (page, pair, _), (status, body) in zip(REFUSED, pages):
        assert status == 200, (page, body[:300])
        data = form_data(page, body, [("sys_contact", "Desk 7"), pair])
        posts.append(("cgibin/configure_en", data))
    answers = send_each(board, posts, https=True)
    problems = []
    for (page, (key, typed), named), (status, body) in zip(REFUSED, answers):
        assert status == 200, (page, key)
        assert ui_text("en", INVALID) in body and ui_text("en", RESTARTING) not in body, key
        # Named by the label the page shows it with.
        label = ui_text("en", named) if isinstance(named, int) else named
        if not re.search(rf"<LI>{re.escape(label)} [^<]+", body):
            problems.append((key, label, re.findall(r"<LI>[^\n]*", body)))
        # The form again, the typed value in its field (a NUL, which no
        # text can hold, as the control character it was read as).
        assert field_value(body, key) == typed.replace("\0", "\x1a"), (key, body[:3000])
    assert not problems, problems
    assert board.board_file("/etc/params.dat").read_bytes() == before
    # Nothing restarts: the server still answers, and it was never started again.
    assert curl(board, "home_en.html")[0] == 200
    assert board.starts == starts


def test_a_nul_in_a_posted_value_is_refused_with_its_reason(board):
    starts = board.starts
    before = board.board_file("/etc/params.dat").read_bytes()
    for value in ("nul%00tail", "tab%09tail"):
        status, _, body = curl(board, "cgibin/configure_en", "--data",
                               f"sys_contact={value}&page=3")
        assert status == 200
        assert ui_text("en", INVALID) in body and ui_text("en", RESTARTING) not in body, value
        # Page 3 shows no such field: it is named by its key.
        assert "<LI>sys_contact holds a control character" in body, \
            (value, re.findall(r"<LI>[^\n]*", body))
    assert board.board_file("/etc/params.dat").read_bytes() == before
    assert curl(board, "home_en.html")[0] == 200
    assert board.starts == starts


def test_wep_key_of_the_wrong_length_keeps_the_stored_one(board):
    for mode, key in (("1", "abcdef"), ("2", "0123"), ("4", "0123456789")):
        status, body = submit(board, "config/wavlan",
                              [("wvlan_keymod", mode), ("wifi_wepkey1", key)])
        assert status == 200 and re.search(r"<LI>[^<]*1 [^<]*WEP key", body), (mode, key)
        assert stored(board)["wifi_wepkey1"] == WEP_KEY
    status, body = submit(board, "config/wavlan", [("wifi_psk", "1234567")])
    assert re.search(r"<LI>[^<]* is not a pass phrase of 8 to 63", body)
    assert "wifi_psk" not in stored(board)


def test_no_row_for_a_key_the_board_cannot_set(board):
    # Product 303 keeps the status page mode, the port mode and the logical
    # printers' banner page modes hidden.
    for page, key, label in (("config/general", "sp_mode", 131),
                             ("config/pprinter", "pp1_port_mode", 155),
                             ("config/lprinter2", "lp2_mode", 314)):
        status, _, body = curl(board, f"{page}_en.html")
        assert status == 200
        assert key not in body and ui_text("en", label) not in body, page


def test_password_typed_into_its_field_is_stored_as_typed(browser, board):
    from selenium.webdriver.common.by import By

    site = f"https://127.0.0.1:{board.forward_to_loopback(443, target=BOARD_IP)}"
    browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": True})
    browser.execute_cdp_cmd("Network.enable", {})

    def save_password(typed, again, user=None, delete=False):
        auth = {"Authorization": "Basic " + base64.b64encode(f"admin:{user}".encode()).decode()}
        browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": auth if user else {}})
        browser.get(f"{site}/config/protection_en.html")
        field = browser.find_element(By.NAME, "passwd")
        assert field.get_attribute("value") == ""  # never the stored password
        assert field.get_attribute("placeholder") == ("*****" if user else "")
        field.click()
        field.send_keys(typed)
        browser.find_element(By.NAME, "passwd_again").send_keys(again)
        if delete:
            browser.find_element(By.NAME, "passwd_delete").click()
        browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
        wait_until(lambda: any(ui_text("en", t) in browser.page_source
                               for t in (RESTARTING, INVALID, NOTHING)), "the answer to Save")
        return browser.page_source

    starts = board.starts
    # Refused, and nothing stored: a mismatch, and 20 characters where the
    # setting holds 16 (no field cuts it short).
    for typed, again in (("Xyz12345", "Xyz12354"), ("Abcdefghij0123456789",) * 2):
        page = save_password(typed, again)
        assert re.search(rf"<li>{ui_text('en', 232)} [^<]+", page, re.I), typed
        assert typed not in page  # a password is never written back into the page
        assert "passwd" not in stored(board)
    assert board.starts == starts
    # Typed into the empty field: stored exactly so, and the password that works.
    mark = board.mark()
    page = save_password("Xyz 1+2&3", "Xyz 1+2&3")
    assert ui_text("en", RESTARTING) in page
    browser.get("about:blank")
    board.wait_for_starts(starts + 1, timeout=60)
    board.wait_for_output(runner.BANNER, timeout=30, since=mark)
    listening(board, WEB_PORTS)
    assert stored(board)["passwd"] == "Xyz 1+2&3"
    assert curl(board, "config/general_en.html", user="admin:Xyz 1+2&3")[0] == 200
    # With a password set the field stays empty; left empty, Save keeps it,
    # and with nothing stored there is nothing to restart for.
    page = save_password("", "", user="Xyz 1+2&3")
    assert ui_text("en", NOTHING) in page and "was kept" not in page
    # "*****" typed into both fields keeps it too, and the answer says so.
    page = save_password("*****", "*****", user="Xyz 1+2&3")
    assert ui_text("en", NOTHING) in page
    assert ui_text("en", KEPT).replace("%s", ui_text("en", 232)) in page, page
    browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
    browser.get("about:blank")
    assert board.starts == starts + 1
    assert stored(board)["passwd"] == "Xyz 1+2&3"
    # Delete, ticked beside the empty fields, removes it: the pages open without one.
    page = save_password("", "", user="Xyz 1+2&3", delete=True)
    browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
    browser.get("about:blank")
    board.wait_for_starts(starts + 2, timeout=60)
    listening(board, WEB_PORTS)
    assert stored(board).get("passwd", "") == ""
    assert curl(board, "config/general_en.html")[0] == 200


CUT_FORM = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], 80), timeout=20)
body = b"sys_contact=Cut&page=39"
s.sendall(b"POST /cgibin/configure_en HTTP/1.1\r\nHost: " + sys.argv[1].encode() +
          b"\r\nOrigin: http://" + sys.argv[1].encode() +
          b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 200"
          b"\r\n\r\n" + body)
s.shutdown(socket.SHUT_WR)
answer = b""
while chunk := s.recv(4096):
    answer += chunk
print(answer.split(b"\r\n", 1)[0].decode())
"""


def test_a_form_cut_short_is_refused(board):
    # The body announces 200 bytes and the client closes after 23: what came
    # is not the form the user sent, so nothing of it is stored.
    starts = board.starts
    r = board.client_run(["/usr/bin/python3", "-c", CUT_FORM, BOARD_IP], timeout=30)
    assert " 400 " in r.stdout, r
    assert stored(board).get("sys_contact") != "Cut"
    assert board.starts == starts
