"""The notification, mail, WLAN and 802.1X pages, driven with curl from the
client namespace as a browser would: each page's form is read from the
page and sent back to cgibin/configure with what a user typed, and what
was stored is read from the board's /etc/params.dat.  The WLAN pages run on
a board with a WLAN interface (the runner's veth) whose simulated supplicant
is scripted through sim/wpa_script and sim/wpa_bss."""

import base64
import email
import re
import time
import urllib.parse
from html.parser import HTMLParser

import pytest

import runner
from conftest import Sink, ui_text, wait_until
from board_client import curl, listening, start_board, stored
from test_dot1x import certs  # noqa: F401 - the fixture
from web_pages import WEB_PORTS

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
EIGHT_PORTS = {"printer_ports": "8", "device_types": "UUUUUUUU"}


def notify_board(workdir, product=None, pairs=None, **options):
    """A started board listening on the web server's ports, with the pairs
    stored when there are any."""
    return start_board(workdir, pairs or None, ports=WEB_PORTS, product=product, **options)


class Forms(HTMLParser):
    """The forms of a page with their fields in document order, as a browser
    sees them."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self._select = None
        self._textarea = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        a = {k: (v if v is not None else "") for k, v in attrs}
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "name": a.get("name"),
                               "method": a.get("method", "get").lower(), "fields": []})
        if not self.forms:
            return
        fields = self.forms[-1]["fields"]
        if tag == "input" and "name" in a:
            kind = a.get("type", "text").lower()
            fields.append({"name": a["name"], "type": kind, "value": a.get("value", ""),
                           "checked": "checked" in a, "maxlength": a.get("maxlength")})
        elif tag == "select":
            self._select = {"name": a.get("name"), "type": "select", "options": [],
                            "value": None}
            fields.append(self._select)
        elif tag == "option" and self._select is not None:
            self._select["options"].append(a.get("value", ""))
            if "selected" in a and self._select["value"] is None:
                self._select["value"] = a.get("value", "")
        elif tag == "textarea":
            self._textarea = {"name": a.get("name"), "type": "textarea", "value": "",
                              "placeholder": a.get("placeholder")}
            fields.append(self._textarea)

    def handle_endtag(self, tag):
        if tag == "select":
            if self._select["value"] is None and self._select["options"]:
                self._select["value"] = self._select["options"][0]
            self._select = None
        elif tag == "textarea":
            self._textarea = None

    def handle_data(self, data):
        if self._textarea is not None:
            self._textarea["value"] += data

    def config_form(self):
        return next(f for f in self.forms if "cgibin/configure" in f["action"])


def field(form, name):
    return next(f for f in form["fields"] if f["name"] == name)


def pairs_of(form, typed=None, ticks=None, button=None):
    """The pairs a browser sends: typed values replace the text fields',
    ticks set checkboxes ({name: bool} or {(name, value): bool})."""
    typed, ticks = typed or {}, ticks or {}
    out = []
    for f in form["fields"]:
        kind = f["type"]
        if kind in ("submit", "reset", "button"):
            continue
        if kind == "checkbox":
            on = ticks.get((f["name"], f["value"]), ticks.get(f["name"], f["checked"]))
            if on:
                out.append((f["name"], f["value"]))
            continue
        out.append((f["name"], typed.get(f["name"], f["value"])))
    if button:
        out.append(button)
    return out


def submit(b, form, pairs, https=False, lang="en"):
    """The form's pairs posted to cgibin/configure, as every form is; (status, body)."""
    assert form["method"] == "post"
    r = curl(b, f"cgibin/configure_{lang}", https=https, data=urllib.parse.urlencode(pairs))
    return r.status, r.body


def page_form(b, path, https=False):
    status, _, body = curl(b, path, https=https)
    assert status == 200, body[:300]
    return Forms(body).config_form(), body


# --- A board with eight USB ports and no WLAN ---------------------------------------------

@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = notify_board(tmp_path_factory.mktemp("notify"), product=EIGHT_PORTS)
    try:
        yield b
    finally:
        print(b.logs(60))
        b.close()


def test_forms_are_posted_and_no_wlan_pages_without_an_adapter(board):
    for path, https in (("config/mail", False), ("config/mailnf5", False),
                        ("config/authenticate", True), ("config/snmp", False),
                        ("config/notify", False)):
        assert page_form(board, f"{path}_en.html", https=https)[0]["method"] == "post", path
    for path, https in (("status/wavelan_en.html", False), ("config/wavlan_en.html", True)):
        assert curl(board, path, https=https)[0] == 404


def test_ports_past_the_pages_are_edited_on_the_last_page(board):
    _, _, body = curl(board, "config/mailnf_en.html")
    for n, page in [(1, "mailnf"), (2, "mailnf1"), (6, "mailnf5")]:
        assert f'HREF="/config/{page}_en.html" TARGET="Main">USB{n}</A>' in body
    for n in (7, 8):
        assert f'HREF="/config/mailnf5_en.html?port={n}" TARGET="Main">USB{n}</A>' in body
    _, _, body = curl(board, "config/snmp_en.html")
    for n in range(1, 6):
        assert f'HREF="/config/snmp{n}_en.html" TARGET="Main">USB{n}</A>' in body
    for n in (6, 7, 8):
        assert f'HREF="/config/snmp5_en.html?port={n}" TARGET="Main">USB{n}</A>' in body
    assert "nf1_trap_mask1" in body  # config/snmp.html edits port 1
    assert "nf1_trap_mask1" in curl(board, "config/snmp1_en.html").body
    assert "nf2_trap_mask1" in curl(board, "config/snmp2_en.html").body
    # A port that is none of the device's, or on another page, is ignored.
    assert "nf6_mail_mask1" in curl(board, "config/mailnf5_en.html?port=9").body
    assert "nf3_mail_mask1" in curl(board, "config/mailnf2_en.html?port=7").body

    for n in (7, 8):
        form, body = page_form(board, f"config/mailnf5_en.html?port={n}")
        assert f"nf{n}_mail_mask1" in body and "nf6_" not in body
        pairs = pairs_of(form, typed={f"nf{n}_mAccPCntTime1": "12"},
                         ticks={(f"nf{n}_mail_mask1", "2"): True, (f"nf{n}_mail_mask2", "8"): True,
                                f"nf{n}_mAccPCnt2": True},
                         button=("S_K_P", "1"))
        assert submit(board, form, pairs)[0] == 200
        s = stored(board)
        assert (s[f"nf{n}_mail_mask1"], s[f"nf{n}_mail_mask2"]) == ("2", "8")
        assert s[f"nf{n}_mAccPCntTime1"] == "12" and s[f"nf{n}_mAccPCnt2"] == "on"


def test_mail_pages_store_what_was_typed(board):
    typed = {"nf_smtp_srv": "mail.example", "nf_smtp_port": "587", "nf_smtp_sndr": "ps@example",
             "nf_smtp_user": "ps-user", "nf_smtp_pwd": "smtp-pw", "nf_pop3_srv": "198.51.100.9",
             "nf_pop3_port": "995", "nf_pop3_user": "pop-user", "nf_pop3_passwd": "pop-pw",
             "nf_pop3_poll": "10080", "nf_pop3_limit": "65535", "nf_pop3_secure": "2"}
    form, _ = page_form(board, "config/mail_en.html")
    pairs = pairs_of(form, typed=typed, ticks={"nf_smtp_ssl": True, "nf_pop3": True},
                     button=("S_K_P", "1"))
    assert submit(board, form, pairs)[0] == 200
    s = stored(board)
    for key, value in typed.items():
        assert s[key] == value, key
    assert s["nf_smtp_ssl"] == "on" and s["nf_pop3"] == "on"
    # With no signature stored, the identity is a placeholder and is not saved.
    assert "nf_smtp_sign" not in s

    form, body = page_form(board, "config/mail_en.html")
    assert re.search(r"<OPTION VALUE=0 >[^<]*<OPTION VALUE=1 >APOP<OPTION VALUE=2 SELECTED>SSL",
                     body)
    assert field(form, "nf_smtp_sign")["value"] == ""
    assert field(form, "nf_smtp_sign")["placeholder"].startswith("Name  : PS-HOST")
    for key in ("nf_smtp_pwd", "nf_pop3_passwd"):  # empty, the mask its placeholder
        assert field(form, key)["value"] == ""
        assert f'NAME="{key}" TYPE=PASSWORD VALUE="" PLACEHOLDER="*****"' in body
    assert "smtp-pw" not in body and "pop-pw" not in body
    # The trap communities are secrets too: masked, and an unchanged save
    # keeps them.
    curl(board, "cgibin/configure_en", data="nf_trap_com2=trap-secret&page=66&S_K_P=1")
    traps, traps_body = page_form(board, "config/snmp_en.html")
    assert "trap-secret" not in traps_body and field(traps, "nf_trap_com2")["value"] == ""
    assert 'NAME="nf_trap_com2" TYPE=PASSWORD VALUE="" PLACEHOLDER="*****"' in traps_body
    submit(board, traps, pairs_of(traps, button=("S_K_P", "1")))
    assert stored(board).get("nf_trap_com2") == "trap-secret"
    # MAXLENGTH follows each parameter's limit.
    assert field(form, "nf_smtp_srv")["maxlength"] == "128"
    assert field(form, "nf_pop3_poll")["maxlength"] == "5"
    # An unchanged save keeps every secret, and an address set before the restart.
    assert field(form, "nf_pop3_srv")["value"] == "198.51.100.9"
    assert submit(board, form, pairs_of(form, button=("S_K_P", "1")))[0] == 200
    s = stored(board)
    assert s["nf_smtp_pwd"] == "smtp-pw" and s["nf_pop3_passwd"] == "pop-pw"
    assert s["nf_pop3_srv"] == "198.51.100.9"
    assert "nf_smtp_sign" not in s

    form, _ = page_form(board, "config/mailnf_en.html")
    pairs = pairs_of(form, typed={"nf_mail_addr1": "a@example", "nf_mail_addr2": "b@example",
                                  "nf_mAccHistTime1": "744", "nf_mAccHistCnt2": "30"},
                     ticks={"nf_mail_pr1": True, ("nf1_mail_mask1", "2"): True,
                            ("nf1_mail_mask1", "8"): True},
                     button=("S_K_P", "1"))
    submit(board, form, pairs)
    s = stored(board)
    assert (s["nf_mail_addr1"], s["nf_mail_addr2"]) == ("a@example", "b@example")
    assert (s["nf_mAccHistTime1"], s["nf_mAccHistCnt2"]) == ("744", "30")
    assert s["nf_mail_pr1"] == "on" and s["nf1_mail_mask1"] == "10"
    # Unticking every box stores the mask 0.
    form, _ = page_form(board, "config/mailnf_en.html")
    assert field(form, "nf1_mail_mask1")["checked"] is False  # 0x8000 is the first box
    ticks = {(f["name"], f["value"]): False for f in form["fields"] if f["type"] == "checkbox"}
    submit(board, form, pairs_of(form, ticks=ticks, button=("S_K_P", "1")))
    s = stored(board)
    assert s["nf1_mail_mask1"] == "0" and s["nf_mail_pr1"] == "off"

    form, _ = page_form(board, "config/snmp_en.html")
    pairs = pairs_of(form, typed={"nf_trap_ip1": CLIENT_IP, "nf_trap_com1": "c" * 16},
                     ticks={"nf_trap_pr1": True, ("nf1_trap_mask1", "2"): True},
                     button=("S_K_P", "1"))
    submit(board, form, pairs)
    s = stored(board)
    assert (s["nf_trap_ip1"], s["nf_trap_com1"], s["nf_trap_pr1"]) == (CLIENT_IP, "c" * 16, "on")
    assert s["nf1_trap_mask1"] == "2"


def test_notify_save_restarts_nothing(board):
    starts = board.starts
    form, _ = page_form(board, "config/notify_en.html")
    status, body = submit(board, form, pairs_of(form, button=("S_K_P", "Save")))
    assert status == 200 and ui_text("en", 288) in body
    time.sleep(2)
    assert board.starts == starts


ESCAPED = ["<script>alert(1)</script>", "\"'><b>x&amp;", "a\r\nb"]
TEXT_FIELDS = [  # (page, https, key)
    ("config/mail_en.html", False, "nf_smtp_srv"),
    ("config/mail_en.html", False, "nf_smtp_sndr"),
    ("config/mail_en.html", False, "nf_smtp_user"),
    ("config/mail_en.html", False, "nf_smtp_sign"),
    ("config/mailnf_en.html", False, "nf_mail_addr1"),
    ("config/snmp_en.html", False, "nf_trap_ip1"),
    ("config/authenticate_en.html", True, "eap_auth_name"),
    ("config/authenticate_en.html", True, "eap_auth_anonymous_name"),
]


# Fields a form holds to their meaning (a host, a mail address): markup is refused.
CHECKED = {"nf_smtp_srv", "nf_mail_addr1", "nf_trap_ip1"}


def test_stored_texts_show_as_typed(board):
    for page, https, key in TEXT_FIELDS:
        first = stored(board).get(key)
        for value in ESCAPED:
            before = stored(board).get(key)
            form, _ = page_form(board, page, https=https)
            submit(board, form, pairs_of(form, typed={key: value}, button=("S_K_P", "1")),
                   https=https)
            now = stored(board).get(key)
            status, _, body = curl(board, page, https=https)
            shown = field(Forms(body).config_form(), key)["value"]
            if "\r\n" in value and key != "nf_smtp_sign":
                assert now == before, (key, now)  # refused: the old value stays
            elif now == value:
                if "\r\n" in value:
                    assert ">a\r\nb</TEXTAREA>" in body  # the signature keeps its line breaks
                else:
                    assert shown == value, (key, value)
            assert "<script>alert" not in body and "'><b>x" not in body, (key, value)
        if key in CHECKED:
            assert stored(board).get(key) == first, key
        else:
            assert stored(board).get(key) in (None, *ESCAPED, ""), key
    # Values that fit every field of this list were stored.
    s = stored(board)
    assert s["nf_smtp_sndr"] == "\"'><b>x&amp;" and s["eap_auth_name"] == "\"'><b>x&amp;"


def test_secrets_are_never_shown_and_kept_by_an_unchanged_save(board):
    form, _ = page_form(board, "config/authenticate_en.html", https=True)
    pairs = pairs_of(form, typed={"eap_auth_type": "6", "eap_auth_inner": "3",
                                  "eap_auth_pwd": "eap-pw"}, button=("S_K_P", "1"))
    submit(board, form, pairs, https=True)
    s = stored(board)
    assert (s["eap_auth_type"], s["eap_auth_inner"], s["eap_auth_pwd"]) == ("6", "3", "eap-pw")
    form, body = page_form(board, "config/authenticate_en.html", https=True)
    assert "eap-pw" not in body and field(form, "eap_auth_pwd")["value"] == ""
    assert 'NAME="eap_auth_pwd" TYPE=PASSWORD VALUE="" PLACEHOLDER="*****"' in body
    # "---" can be chosen again.
    submit(board, form, pairs_of(form, typed={"eap_auth_inner": "0"}, button=("S_K_P", "1")),
           https=True)
    s = stored(board)
    assert s["eap_auth_inner"] == "0" and s["eap_auth_pwd"] == "eap-pw"
    # The store never takes the mask itself.
    curl(board, "cgibin/configure_en", data="nf_smtp_pwd=*****&page=66&S_K_P=1")
    assert stored(board).get("nf_smtp_pwd") != "*****"


# --- Status mails and traps as set on the pages ----------------------------------------------

def paper_out_after_restart(b, starts, mark, plug=False):
    """Waits for the restart a save began and for printer p1's claim (plugging it in
    first with plug), then runs it out of paper, which raises the printer status that
    mails and traps report."""
    b.wait_for_starts(starts + 1, timeout=60)
    b.wait_for_output(runner.BANNER, timeout=60, since=mark)
    listening(b, WEB_PORTS, timeout=60)
    if plug:
        b.usb_control("p1 plug")
    # The status is watched once the port has asked the printer's status
    # after its claim: the paper-out is then a change.
    wait_until(lambda: re.search(r"^claim 0$.*^get_port_status ", b.usb_log("p1"), re.M | re.S),
               "the claim and the first status", 60)
    b.usb_control("p1 paperout")


def test_mail_set_on_the_pages_arrives_with_auth_and_signature(tmp_path):
    printer = "p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
    b = notify_board(tmp_path / "board", product={"hw_project": "303", "hw_major": "1"},
                     usb_printers=[printer])
    try:
        sink = Sink(b, tmp_path / "sink", "--auth", "ps-user:s3cret")
        form, _ = page_form(b, "config/mail_en.html")
        pairs = pairs_of(form, typed={"nf_smtp_srv": CLIENT_IP, "nf_smtp_user": "ps-user",
                                      "nf_smtp_pwd": "s3cret", "nf_smtp_sndr": "ps@example.com",
                                      "nf_smtp_sign": "Line one\r\nLine two"},
                         button=("S_K_P", "1"))
        submit(b, form, pairs)
        form, _ = page_form(b, "config/mailnf_en.html")
        submit(b, form, pairs_of(form, typed={"nf_mail_addr1": "ops@example.com"},
                                 ticks={"nf_mail_pr1": True, ("nf1_mail_mask1", "2"): True},
                                 button=("S_K_P", "1")))
        # An unchanged save of the mail page keeps the password; then the restart.
        starts, mark = b.starts, b.mark()
        form, _ = page_form(b, "config/mail_en.html")
        status, body = submit(b, form, pairs_of(form))
        assert status == 200 and ui_text("en", 338) in body
        paper_out_after_restart(b, starts, mark)
        wait_until(lambda: sink.messages(), "the status mail", timeout=60)
        mail = email.message_from_bytes(base64.b64decode(sink.messages()[0]["data"]))
        assert mail["To"] == "ops@example.com"
        assert "Line one\r\nLine two" in mail.get_payload()
    finally:
        print(b.logs(60))
        b.close()


# --- WLAN ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def wlan_board(tmp_path_factory):
    # The survey page reloads itself for about 3 s, not the board's 16 s.
    b = notify_board(tmp_path_factory.mktemp("wlan"), product={"hw_project": "297"},
                     wlan="wlan0", env={"PRINTSRV_SURVEY_REFRESH_TICKS": "300"})
    try:
        # The supplicant refuses an event while no monitor is attached: the
        # tests' events wait for the board's.
        log = b.board_file("/sim/wpa.log")
        wait_until(lambda: log.exists() and "ATTACH" in log.read_text().splitlines(),
                   "the board's monitor attached", 60)
        yield b
    finally:
        print(b.logs(60))
        b.close()


def refresh_of(body):
    return re.search(r'<META HTTP-EQUIV="Refresh" content="(\d+); url=[^"]*/status/wavelan_en',
                     body)


def test_survey_without_results_stops_reloading(wlan_board):
    # The simulated supplicant takes the scan and never reports results.
    status, _, body = curl(wlan_board, "status/wavelan_en.html")
    assert status == 200 and refresh_of(body)
    assert ui_text("en", 99).replace("%d", "0") in body
    def stopped():
        status, _, body = curl(wlan_board, "status/wavelan_en.html")
        return status == 200 and not refresh_of(body) and body
    body = wait_until(stopped, "the page to stop reloading")
    assert ui_text("en", 379) in body  # the reload button stays


SPECIAL = {  # bssid: (ssid as the supplicant writes it, flags)
    "02:00:00:00:00:01": ("<script>x</script>", "[WPA2-PSK-CCMP][ESS]"),
    "02:00:00:00:00:02": ("a\\\"b'c", "[WEP][ESS]"),
    "02:00:00:00:00:03": ("Caf\\xc3\\xa9", "[ESS]"),
    "02:00:00:00:00:04": ("", "[IBSS]"),
    "02:00:00:00:00:05": ("bell\\x07", "[ESS]"),
}


def test_survey_rows_are_escaped_bounded_and_preset_page_37(wlan_board):
    b = wlan_board
    bss = b.board_file("/sim/wpa_bss")
    bss.mkdir(exist_ok=True)
    stations = dict(SPECIAL)
    for i in range(len(SPECIAL) + 1, 151):
        stations[f"02:00:00:00:{i // 256:02x}:{i % 256:02x}"] = (f"net{i}", "[WPA2-PSK-CCMP][ESS]")
    for i, (bssid, (ssid, flags)) in enumerate(stations.items()):
        (bss / bssid).write_text(f"id={i}\nbssid={bssid}\nfreq=2437\nlevel=-50\nsnr=40\n"
                                 f"noise=-90\nflags={flags}\nssid={ssid}\n")
        b.wpa_script(f"event CTRL-EVENT-BSS-ADDED {i} {bssid}")
    wait_until(lambda: b.board_file("/sim/wpa.log").read_text().count("BSS ") >= 150,
               "the stations read", 60)
    time.sleep(1)
    b.wpa_script("event CTRL-EVENT-SCAN-RESULTS ")

    def results():
        status, _, body = curl(b, "status/wavelan_en.html")
        return status == 200 and "Caf\u00e9" in body and body

    body = wait_until(results, "the survey's results on the page")
    assert not refresh_of(body)
    assert "&lt;script&gt;x&lt;/script&gt;" in body and "<script>x" not in body
    assert "a&quot;b&#39;c" in body and "Caf\u00e9" in body and "bell." in body
    rows = re.findall(r"<tr><td[^>]*>(?:<input type=\"submit\" value=\"(\d+)\"|\s*(\d+)\s*</td>)",
                      body)
    assert len(rows) == 100
    # The ad-hoc network has no button; the rows are numbered in list order.
    assert rows[3] == ("", "4") and rows[0] == ("1", "")
    assert ui_text("en", 474).replace("%d", "50") in body
    assert ui_text("en", 105) in body  # the station without SSID
    # The survey's buttons open page 37 over HTTPS.
    assert f'<FORM ACTION="https://{BOARD_IP}:443/config/wavlan_en.html" METHOD=GET>' in body

    def preset(n):
        form, body = page_form(b, f"config/wavlan_en.html?preset={n}", https=True)
        return form

    form = preset(2)
    assert field(form, "wifi_name")["value"] == "a\"b'c"
    assert (field(form, "wifi_mode")["value"], field(form, "wifi_encrypt")["value"]) == ("1", "2")
    assert field(form, "eap_auth_type")["value"] == "1"
    form = preset(1)
    assert field(form, "wifi_name")["value"] == "<script>x</script>"
    assert field(form, "wifi_encrypt")["value"] == "9"
    assert field(preset(3), "wifi_name")["value"] == "Caf\u00e9"
    assert field(preset(5), "wifi_name")["value"] == ""  # control bytes: no name of it
    stored_name = stored(b).get("wifi_name", "")
    for n in ("0", "151", "-1", "abc"):
        assert field(preset(n), "wifi_name")["value"] == stored_name, n
    # A station removed meanwhile: no preset.
    b.wpa_script("event CTRL-EVENT-BSS-REMOVED 149 02:00:00:00:00:96")
    wait_until(lambda: field(preset(150), "wifi_name")["value"] == stored_name, "the removal")


def test_wlan_page_keys_and_what_it_stores(wlan_board):
    b = wlan_board
    status, _, body = curl(b, "config/wavlan_en.html")
    assert status == 403 and "HTTPS access is required" in body
    form, _ = page_form(b, "config/wavlan_en.html", https=True)
    typed = {"wifi_mode": "1", "wifi_name": "home net", "wifi_encrypt": "6",
             "wifi_psk": "secret-psk-1", "wifi_roamthold": "70", "wifi_roamivalshort": "9",
             "wifi_roamivallong": "300", "eap_auth_name": "user"}
    submit(b, form, pairs_of(form, typed=typed, ticks={"wifi_roaming": True},
                             button=("S_K_P", "1")), https=True)
    s = stored(b)
    for key, value in typed.items():
        assert s[key] == value, key
    assert s["wifi_roaming"] == "on"
    form, body = page_form(b, "config/wavlan_en.html", https=True)
    assert "secret-psk-1" not in body and field(form, "wifi_psk")["value"] == ""
    assert 'NAME="wifi_psk" VALUE="" PLACEHOLDER="*****"' in body
    submit(b, form, pairs_of(form, button=("S_K_P", "1")), https=True)
    assert stored(b)["wifi_psk"] == "secret-psk-1"
    # A 26-digit WEP key is stored with "0x"; the page then marks its mode, so a
    # new key typed without touching the mode is taken as what it is.
    key1, key2 = "0123456789abcdef0123456789", "fedcba9876543210fedcba9876"
    submit(b, form, pairs_of(form, typed={"wifi_encrypt": "1", "wifi_keyid": "1",
                                          "wvlan_keymod": "4", "wifi_wepkey1": key1},
                             button=("S_K_P", "1")), https=True)
    assert stored(b)["wifi_wepkey1"] == "0x" + key1
    form, body = page_form(b, "config/wavlan_en.html", https=True)
    assert field(form, "wvlan_keymod")["value"] == "4" and key1 not in body
    assert field(form, "wifi_wepkey1")["value"] == ""
    assert 'NAME="wifi_wepkey1" VALUE="" PLACEHOLDER="*****"' in body
    submit(b, form, pairs_of(form, button=("S_K_P", "1")), https=True)
    assert stored(b)["wifi_wepkey1"] == "0x" + key1  # unchanged save
    submit(b, form, pairs_of(form, typed={"wifi_wepkey1": key2}, button=("S_K_P", "1")),
           https=True)
    assert stored(b)["wifi_wepkey1"] == "0x" + key2
    # The 802.1X page answers on a WLAN board too and names MD5 plainly.
    status, _, body = curl(b, "config/authenticate_en.html", https=True)
    assert status == 200 and ">MD5\n" in body


# --- In a browser ----------------------------------------------------------------------------

def test_browser_saves_the_mail_page_as_typed(browser, tmp_path):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    b = notify_board(tmp_path / "board")
    try:
        site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"
        browser.get(f"{site}/config/mail_en.html")
        typed = {"nf_smtp_sndr": "\"'><b>x&amp;", "nf_smtp_user": "<script>alert(1)</script>",
                 "nf_smtp_pwd": "pw-typed"}
        for key, value in typed.items():
            box = browser.find_element(By.NAME, key)
            box.clear()
            box.send_keys(value)
        sign = browser.find_element(By.NAME, "nf_smtp_sign")
        sign.send_keys("one", Keys.ENTER, "two")
        browser.find_element(By.NAME, "nf_smtp_ssl").click()
        starts = b.starts
        browser.find_element(By.CSS_SELECTOR, "input[type=submit][value=Save]").click()
        # Off the restart page once it shows: its script would open a page of
        # its own once the board answers again, racing the page opened below.
        wait_until(lambda: ui_text("en", 338) in browser.page_source, "the restart page")
        browser.get("about:blank")
        b.wait_for_starts(starts + 1, timeout=60)
        listening(b, WEB_PORTS, timeout=60)
        s = stored(b)
        assert s["nf_smtp_sign"] == "one\r\ntwo" and s["nf_smtp_ssl"] == "on"
        assert s["nf_smtp_pwd"] == "pw-typed"

        browser.get(f"{site}/config/mail_en.html")
        for key in ("nf_smtp_sndr", "nf_smtp_user"):
            assert browser.find_element(By.NAME, key).get_attribute("value") == typed[key]
        pwd = browser.find_element(By.NAME, "nf_smtp_pwd")
        assert pwd.get_attribute("value") == "" and pwd.get_attribute("placeholder") == "*****"
        assert browser.find_element(By.NAME, "nf_smtp_sign").get_attribute("value") == "one\ntwo"
        box = 'input[name="nf_smtp_ssl"][type="checkbox" i]'  # behind its hidden "off"
        assert browser.find_element(By.CSS_SELECTOR, box).is_selected()
        with pytest.raises(NoAlertPresentException):
            browser.switch_to.alert.text
        # Saving it unchanged keeps the password; with nothing stored since
        # the restart, there is nothing to restart for.
        starts = b.starts
        browser.find_element(By.CSS_SELECTOR, "input[type=submit][value=Save]").click()
        wait_until(lambda: ui_text("en", 375) in browser.page_source, "the answer to Save")
        assert b.starts == starts
        assert stored(b)["nf_smtp_pwd"] == "pw-typed"
    finally:
        print(b.logs(40))
        b.close()


# The agent's start trap waits about 5 s for a DHCP address while the printer is
# claimed and runs out of paper: the status trap follows the start trap.  The
# printer is there from the start, or plugged in once the board runs.
@pytest.mark.parametrize("plugged", ["yes", "no"])
def test_trap_set_on_the_pages_reaches_snmptrapd(tmp_path, plugged):
    printer = (f"p1 bus=3 port=1 pjl=off plugged={plugged} "
               "id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;")
    b = notify_board(tmp_path / "board", product={"hw_project": "303", "hw_major": "1"},
                     usb_printers=[printer])
    try:
        trap_log = tmp_path / "traps.log"
        trap_log.touch()
        conf = tmp_path / "snmptrapd.conf"
        conf.write_text("disableAuthorization yes\n")
        b.client_popen(["snmptrapd", "-f", "-n", "-On", "-C", "-c", str(conf), "-F",
                        "TRAP generic=%w specific=%q community=%u\\n", "-Lf", str(trap_log),
                        f"udp:{CLIENT_IP}:162"])
        wait_until(lambda: ":162 " in b.client_run(["ss", "-lun"]).stdout, "snmptrapd")
        form, _ = page_form(b, "config/snmp_en.html")
        starts, mark = b.starts, b.mark()
        status, _ = submit(b, form, pairs_of(form, typed={"nf_trap_ip1": CLIENT_IP,
                                                          "nf_trap_com1": "pagecom"},
                                             ticks={"nf_trap_pr1": True,
                                                    ("nf1_trap_mask1", "2"): True}))
        assert status == 200
        paper_out_after_restart(b, starts, mark, plug=plugged == "no")
        traps = wait_until(lambda: re.findall(r"^TRAP generic=(\d+) specific=\S+ "
                                              r"community=pagecom$", trap_log.read_text(),
                                              re.M)[-2:] == ["1", "6"] and trap_log.read_text(),
                           "the warm start trap, then the printer trap", timeout=60)
        assert traps.count("generic=6") == 1
    finally:
        print("--- traps ---\n" + (tmp_path / "traps.log").read_text())
        print(b.logs(40))
        b.close()


def test_8021x_set_on_its_page_authenticates_at_hostapd(make_board, tmp_path, certs):
    from test_dot1x import BOARD_MAC, Hostapd

    b = make_board(args=["-I", BOARD_IP], board_addr=None, product={"ethaddr0": BOARD_MAC})
    b.setup()
    peer = Hostapd(b, tmp_path, '"printer" MD5 "md5-Pw"\n', certs)
    try:
        b.start()
        b.wait_for_output(runner.BANNER, timeout=30)
        listening(b, WEB_PORTS, timeout=60)
        form, _ = page_form(b, "config/authenticate_en.html", https=True)
        starts, mark = b.starts, b.mark()
        status, body = submit(b, form, pairs_of(form, typed={"eap_auth_type": "3",
                                                             "eap_auth_name": "printer",
                                                             "eap_auth_pwd": "md5-Pw"}),
                              https=True)
        assert status == 200 and ui_text("en", 338) in body
        b.wait_for_starts(starts + 1, timeout=60)
        b.wait_for_output(r"supplicant: wired driver on eth0", timeout=60, since=mark)
        wait_until(lambda: f"STA {BOARD_MAC} IEEE 802.1X: authorizing port" in peer.text(),
                   f"hostapd authorizes the board\n{peer.text()}", 60)
        assert "md5-Pw" not in b.output()
    finally:
        peer.stop()
