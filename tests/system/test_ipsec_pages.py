"""The IPsec pages over HTTPS: the template and rule forms sent back as a
browser sends them (disabled fields left out, ticked boxes, selected
options) and stored exactly; the status page with the loader's dumps, keys
hidden, markup shown as text, a long dump cut and a long IKE log whole;
stored texts shown back exactly; and the switch to configured rules, stored
over a restart and loaded.

curl in the client namespace. The host board's loader is the runner's
recorder (board/runner.py): every call without "-f" prints sim/setkey.out."""

import re
import urllib.parse
from html.parser import HTMLParser

import pytest

import runner
from conftest import ui_text, wait_until
from board_client import curl, kept, listening, start_board, stored
from web_pages import WEB_PORTS, replaced, send_each

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
PASSWORD = "pw"
ADMIN = f"admin:{PASSWORD}"


def pages_board(workdir, pairs):
    return start_board(workdir, {"passwd": PASSWORD, **pairs}, ports=WEB_PORTS, product=PRODUCT,
                       usb_printers=[PRINTER])


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    b = pages_board(tmp_path_factory.mktemp("ipsec_pages"), {})
    with kept(b):
        yield b


# --- Forms as a browser sends them ---------------------------------------------------------

class Forms(HTMLParser):
    """The forms of a page: action and controls (inputs, selects with their
    options), attribute values decoded as a browser decodes them."""

    def __init__(self, html):
        super().__init__(convert_charrefs=True)
        self.forms, self.form, self.select = [], None, None
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.form = {"action": a.get("action", ""), "method": (a.get("method") or "GET").upper(),
                         "controls": []}
            self.forms.append(self.form)
        elif self.form is None:
            return
        elif tag == "input":
            self.form["controls"].append(("input", a))
        elif tag == "select":
            self.select = {"name": a.get("name"), "multiple": "multiple" in a,
                           "disabled": "disabled" in a, "options": []}
            self.form["controls"].append(("select", self.select))
        elif tag == "option" and self.select is not None:
            self.select["options"].append((a.get("value"), "selected" in a))

    def handle_endtag(self, tag):
        if tag == "form":
            self.form = None
        elif tag == "select":
            self.select = None

    def configure(self):
        return next(f for f in self.forms if "cgibin/configure" in f["action"])


def submitted(form, changes=None, press="S_K_P"):
    """The pairs a browser sends for the form with the changes made: a text
    by its name, a box or radio by (name, value) -> ticked, a select by its
    name -> the values chosen; the submit button named press is pressed."""
    changes = changes or {}
    pairs = []
    for kind, a in form["controls"]:
        if kind == "select":
            if a["disabled"] or not a["name"]:
                continue
            if a["name"] in changes:
                chosen = changes[a["name"]]
            else:
                chosen = [v for v, sel in a["options"] if sel]
                if not chosen and not a["multiple"] and a["options"]:
                    chosen = [a["options"][0][0]]
            pairs += [(a["name"], v) for v in chosen]
            continue
        name, kind = a.get("name"), (a.get("type") or "text").lower()
        if not name or "disabled" in a or kind == "reset":
            continue
        value = a.get("value", "on" if kind in ("checkbox", "radio") else "")
        if kind == "submit":
            if name == press:
                pairs.append((name, value))
        elif kind == "radio":
            mine = [k for k in changes if isinstance(k, tuple) and k[0] == name]
            if changes.get((name, value), "checked" in a and not mine):
                pairs.append((name, value))
        elif kind == "checkbox":
            if changes.get((name, value), "checked" in a):
                pairs.append((name, value))
        else:
            pairs.append((name, changes.get(name, value)))
    return pairs


def save(b, page, changes=None, press="S_K_P"):
    """Opens the page, changes its form and presses Save, posting the pairs
    as every form does: (status, body)."""
    status, _, body = curl(b, f"{page}_en.html", https=True, user=ADMIN)
    assert status == 200, page
    form = Forms(body).configure()
    assert form["method"] == "POST", page
    query = urllib.parse.urlencode(submitted(form, changes, press))
    r = curl(b, form["action"].lstrip("/"), "--data-binary", query, https=True, user=ADMIN)
    return r.status, r.body


def controls(body):
    """name -> values of the configure form's inputs, and name -> selected
    values of its selects, as the page shows them."""
    form = Forms(body).configure()
    values, selected = {}, {}
    for kind, a in form["controls"]:
        if kind == "select":
            selected[a["name"]] = [v for v, sel in a["options"] if sel]
        elif a.get("name"):
            values.setdefault(a["name"], []).append(a)
    return values, selected


def value_of(body, name):
    return [a.get("value") for a in controls(body)[0][name]
            if (a.get("type") or "text").lower() == "text" or not a.get("type")][0]


def ticked(body, name):
    return sorted(a.get("value") for a in controls(body)[0].get(name, [])
                  if a.get("type", "").lower() == "checkbox" and "checked" in a)


# --- Pages ---------------------------------------------------------------------------------

def test_the_unnumbered_pages_show_template_one(shared):
    for family in ("iserv_tmpl", "ipsec_tmpl", "ipsec_ike"):
        plain = curl(shared, f"config/{family}_en.html", https=True, user=ADMIN).body
        first = curl(shared, f"config/{family}1_en.html", https=True, user=ADMIN).body
        # Apart from the field that names the form's own page.
        shown = [controls(body) for body in (plain, first)]
        for values, _ in shown:
            values.pop("form")
        assert shown[0] == shown[1], family


# --- Forms ---------------------------------------------------------------------------------

def test_templates_and_rules_are_stored_as_typed_and_shown_again(shared):
    b = shared
    # Address template 4.
    typed = {"iaddr_tmpl4_name": "Office", "iaddr_tmpl4_ip_remote": "203.0.113.0/24",
             "iaddr_tmpl4_ip6_local": "2001:db8::2", "iaddr_tmpl4_ip6_remote": "2001:db8::/64"}
    status, body = save(b, "config/iaddr_tmpl", typed)
    assert status == 200
    assert {k: stored(b)[k] for k in typed} == typed
    # Save shows the rules page (save page 43).
    assert ui_text("en", 183) in body
    page = curl(b, "config/iaddr_tmpl_en.html", https=True, user=ADMIN).body
    for key, value in typed.items():
        assert value_of(page, key) == value
    # The fixed templates' fields are disabled and not sent.
    assert all("disabled" in a for a in controls(page)[0]["iaddr_tmpl1_name"])

    # Service template 2 with IPP and LPR.
    status, _ = save(b, "config/iserv_tmpl2", {"iserv_tmpl2_name": "Print",
                                              ("iserv_tmpl2_services", "IPP"): True,
                                              ("iserv_tmpl2_services", "LPR"): True})
    assert status == 200
    assert stored(b)["iserv_tmpl2_services"] == "IPP,LPR"
    assert ticked(curl(b, "config/iserv_tmpl2_en.html",
                       https=True, user=ADMIN).body, "iserv_tmpl2_services") == \
        ["IPP", "LPR"]

    # Service template 1 saved as it is keeps "ALL": its page sends no frame.
    page = curl(b, "config/iserv_tmpl1_en.html", https=True, user=ADMIN).body
    assert "iserv_tmpl1_begin" not in page and "iserv_tmpl1_end" not in page
    assert save(b, "config/iserv_tmpl1")[0] == 200
    assert stored(b).get("iserv_tmpl1_services", "ALL") == "ALL"
    assert stored(b).get("iserv_tmpl1_name", "All services") == "All services"

    # IKE template 1 with aes and 3des for phase 2.
    status, _ = save(b, "config/ipsec_ike1", {"ipsec_key_exchange1_encryption_algo_ph2":
                                              ["3des", "aes"]})
    assert status == 200
    assert stored(b)["ipsec_key_exchange1_encryption_algo_ph2"] == "3des,aes"
    selected = controls(curl(b, "config/ipsec_ike1_en.html", https=True, user=ADMIN).body)[1]
    assert selected["ipsec_key_exchange1_encryption_algo_ph2"] == ["3des", "aes"]
    assert selected["ipsec_key_exchange1_auth_algo_ph2"] == ["hmac_md5", "hmac_sha1"]
    assert selected["ipsec_key_exchange1_modes"] == ["main"]

    # SA template 1 with a pre-shared key, never shown; an unchanged save keeps it.
    psk = "k3y-Secret"
    status, _ = save(b, "config/ipsec_tmpl1", {"ipsec_tmpl1_name": "Partner",
                                              "ipsec_tmpl1_psk": psk,
                                              "ipsec_tmpl1_certificate": ["0"],
                                              "ipsec_tmpl1_key_exchange": ["1"]})
    assert status == 200
    assert stored(b)["ipsec_tmpl1_psk"] == psk
    page = curl(b, "config/ipsec_tmpl1_en.html", https=True, user=ADMIN).body
    assert psk not in page and value_of(page, "ipsec_tmpl1_psk") == ""
    assert 'NAME="ipsec_tmpl1_psk" VALUE="" PLACEHOLDER="*****"' in page
    assert controls(page)[1]["ipsec_tmpl1_key_exchange"] == ["1"]
    assert save(b, "config/ipsec_tmpl1")[0] == 200
    assert stored(b)["ipsec_tmpl1_psk"] == psk

    # Rule 1 with the named templates; the default drops.  Save shows the
    # rules page again and restarts nothing.
    starts = b.starts
    page = curl(b, "config/ipsec_rules_en.html", https=True, user=ADMIN).body
    offered = {n: [v for v, _ in s["options"]] for k, s in Forms(page).configure()["controls"]
               if k == "select" for n in [s["name"]]}
    assert offered["ipsec_rule1_iaddr_tmpl"] == ["0", "1", "2", "3", "4"]
    assert offered["ipsec_rule1_iserv_tmpl"] == ["0", "1", "2"]
    assert offered["ipsec_rule1_ipsec_tmpl"] == ["0", "1"]
    rule = {("ipsec_rule1_enabled", "on"): True, "ipsec_rule1_iaddr_tmpl": ["4"],
            "ipsec_rule1_iserv_tmpl": ["2"], "ipsec_rule1_action": ["2"],
            "ipsec_rule1_ipsec_tmpl": ["1"], "ipsec_def_action": ["1"]}
    status, body = save(b, "config/ipsec_rules", rule)
    assert status == 200
    values, selected = controls(body)
    assert {k: selected[k] for k in ("ipsec_rule1_iaddr_tmpl", "ipsec_rule1_iserv_tmpl",
                                     "ipsec_rule1_action", "ipsec_rule1_ipsec_tmpl",
                                     "ipsec_def_action")} == \
        {"ipsec_rule1_iaddr_tmpl": ["4"], "ipsec_rule1_iserv_tmpl": ["2"],
         "ipsec_rule1_action": ["2"], "ipsec_rule1_ipsec_tmpl": ["1"], "ipsec_def_action": ["1"]}
    assert ticked(body, "ipsec_rule1_enabled") == ["on"]
    s = stored(b)
    assert (s["ipsec_rule1_enabled"], s["ipsec_rule1_iaddr_tmpl"], s["ipsec_def_action"]) == \
        ("on", "4", "1")

    # Clearing address template 4's name takes it out of rule 1.
    assert save(b, "config/iaddr_tmpl", {"iaddr_tmpl4_name": ""})[0] == 200
    s = stored(b)
    assert (s["ipsec_rule1_enabled"], s["ipsec_rule1_iaddr_tmpl"], s["iaddr_tmpl4_ip_remote"]) \
        == ("off", "0", "")
    assert b.starts == starts


ESCAPED = ["<script>alert(1)</script>", "\"'><b>x&amp;"]
FIELDS = [  # (key, page showing it, longest value the store takes)
    ("iaddr_tmpl6_name", "config/iaddr_tmpl", 64),
    ("iaddr_tmpl6_ip_remote", "config/iaddr_tmpl", 18),
    ("iaddr_tmpl6_ip6_local", "config/iaddr_tmpl", 44),
    ("iserv_tmpl3_name", "config/iserv_tmpl3", 16),
    ("ipsec_tmpl3_name", "config/ipsec_tmpl3", 16),
    ("ipsec_key_exchange3_name", "config/ipsec_ike3", 16),
    ("ipsec_key_exchange3_lifetime_ph1", "config/ipsec_ike3", 10),
    ("ipsec_key_exchange3_lifetime_ph2", "config/ipsec_ike3", 10),
]


# Fields a form holds to their meaning (an address, a number of seconds).
CHECKED = {"iaddr_tmpl6_ip_remote", "iaddr_tmpl6_ip6_local", "ipsec_key_exchange3_lifetime_ph1",
           "ipsec_key_exchange3_lifetime_ph2"}


@pytest.mark.parametrize("key,page,longest", FIELDS)
def test_stored_texts_are_shown_back_exactly_and_line_breaks_refused(shared, key, page, longest):
    # The other templates' pages show a name as a cell.
    other = page[:-1] + ("1" if page.endswith("3") else "3")
    shown = [] if key in CHECKED else [page] + [other] * ("name" in key and "iaddr" not in key)
    for text in ESCAPED:
        text = text[:longest]
        query = urllib.parse.urlencode({key: text, "page": "43", "S_K_P": "Save"})
        # The post, then the pages that show the value, in order by one curl.
        (status, answer), *pages = send_each(
            shared, [("cgibin/configure_en", query)] + [(f"{p}_en.html", None) for p in shown],
            https=True, user=ADMIN)
        assert status == 200
        if key in CHECKED:
            # Refused and named; nothing stored.
            assert f"<LI>{key} " in answer and stored(shared).get(key) != text
            continue
        assert stored(shared)[key] == text
        body = pages[0][1]
        assert value_of(body, key) == text
        assert text not in body
        for _, cells in pages[1:]:
            assert ("&lt;" if "<" in text else "&quot;") in cells
    before = stored(shared).get(key)
    query = urllib.parse.urlencode({key: "a\r\nb", "page": "43", "S_K_P": "Save"})
    curl(shared, "cgibin/configure_en", "--data", query, https=True, user=ADMIN)
    assert stored(shared).get(key) == before


# --- The status page -----------------------------------------------------------------------

SAD = ("203.0.113.7 198.51.100.2\n"
       "\tesp mode=transport spi=4660(0x00001234) reqid=0(0x00000000)\n"
       "\tE: aes-cbc  c18f3f9a 43d9ba10 0cd3e3c1 5a1a06ef 9b8c7d6e 5f4e3d2c 1b0a9988 77665544\n"
       "\t33221100 fedcba98\n"
       "\tA: hmac-sha1  f4a1b2c3 d4e5f607 18293a4b 5c6d7e8f 90a1b2c3\n"
       "\tseq=0x00000000 replay=4 flags=0x00000000 state=mature \n"
       "\tcreated: Dec 15 17:00:00 2026\tcurrent: Dec 15 17:05:00 2026\n")
SPD = ("203.0.113.7[any] 198.51.100.2[631] tcp\n"
       "\tin ipsec\n\tesp/transport//require\n\t<b>spid=1 seq=0 pid=100\n")
KEY_GROUPS = re.findall(r"\b[0-9a-f]{8}\b", SAD.split("E: aes-cbc", 1)[1].split("\tseq=")[0])


def loader_calls(b):
    """The arguments of the recorder's calls so far."""
    text = b.read_board_file("/sim/setkey.log", "")
    return re.findall(r"(?m)^call \d+: (.*)$", text)


def pre_blocks(body):
    return re.findall(r"<pre>(.*?)</pre>", body, re.S)


def test_status_page_hides_the_keys_and_shows_markup_as_text(shared):
    b = shared
    b.board_file("/sim/setkey.out").write_text(SAD + SPD)
    b.board_file("/var/tmp/racoon.log").write_text("<script>alert(1)</script>\nphase 1 done\n")
    try:
        before = loader_calls(b)
        status, _, body = curl(b, "status/ipsec_en.html", https=True, user=ADMIN)
        assert status == 200
        assert len(KEY_GROUPS) == 15
        for group in KEY_GROUPS:
            assert group not in body, group
        sad, spd, log = pre_blocks(body)
        assert sad == spd  # the recorder prints the same for both
        assert "\tE: aes-cbc (hidden)\n\tA: hmac-sha1 (hidden)\n\tseq=" in sad
        assert "spi=4660(0x00001234)" in sad and "state=mature" in sad
        assert "\t&lt;b&gt;spid=1" in sad and "<b>" not in sad
        assert log == "&lt;script&gt;alert(1)&lt;/script&gt;\nphase 1 done\n"
        assert loader_calls(b)[len(before):] == ["-D", "-DP"]
    finally:
        b.board_file("/sim/setkey.out").unlink()
        b.board_file("/var/tmp/racoon.log").unlink()


def test_a_long_dump_is_cut_and_a_long_log_sent_whole(shared):
    b = shared
    line = "203.0.113.7 198.51.100.2 state=mature padding-padding-padding-padding\n"  # 72 bytes
    b.board_file("/sim/setkey.out").write_text(line * (200 * 1024 // len(line)))
    log_line = "%06d racoon: INFO: phase 2 negotiation & <done>\n"
    b.board_file("/var/tmp/racoon.log").write_text(
        "".join(log_line % i for i in range(1024 * 1024 // 47)))
    try:
        status, _, body = curl(b, "status/ipsec_en.html", timeout=60, https=True, user=ADMIN)
        assert status == 200 and body.rstrip().endswith("</body></html>")
        sad, spd, log = pre_blocks(body)
        for dump in (sad, spd):
            kept, cut = dump.rsplit("\n", 2)[0], dump.rsplit("\n", 2)[1]
            assert "cut" in cut and "49152" in cut
            assert kept.count("\n") + 1 == 49152 // len(line)
            assert set(kept.split("\n")) == {line.rstrip("\n")}
        lines = log.split("\n")[:-1]
        assert len(lines) == 1024 * 1024 // 47
        assert lines[0] == "000000 racoon: INFO: phase 2 negotiation &amp; &lt;done&gt;"
        assert lines[-1].startswith("%06d " % (len(lines) - 1))
    finally:
        b.board_file("/sim/setkey.out").unlink()
        b.board_file("/var/tmp/racoon.log").unlink()


# --- IPsec switched on -----------------------------------------------------------------------

def test_switching_to_configured_rules_is_stored_over_the_restart_and_loaded(tmp_path):
    rule = {"ipsec_rule1_enabled": "on", "ipsec_rule1_iaddr_tmpl": "4",
            "ipsec_rule1_iserv_tmpl": "2", "ipsec_rule1_action": "0",
            "iaddr_tmpl4_name": "Partner", "iaddr_tmpl4_ip_remote": "203.0.113.7",
            "iserv_tmpl2_name": "Print", "iserv_tmpl2_services": "IPP"}
    b = pages_board(tmp_path / "on", rule)
    try:
        # Over plain HTTP the IPsec status entry opens the HTTPS frameset with it.
        assert "index_en.html?mf=41" not in curl(b, "links_en.html", user=ADMIN).body
        starts = b.starts
        status, body = save(b, "config/ipsec", {("ipsec", "on"): True,
                                                ("ipsec_testmode", "on"): False,
                                                ("ipsec_config", "0"): True}, press=None)
        assert status == 200 and ui_text("en", 338) in body
        b.wait_for_starts(starts + 1, timeout=60)
        listening(b, WEB_PORTS)
        s = stored(b)
        assert (s["ipsec"], s["ipsec_testmode"], s["ipsec_config"]) == ("on", "off", "0")
        assert "index_en.html?mf=41" in curl(b, "links_en.html", user=ADMIN).body
        page = curl(b, "config/ipsec_en.html", https=True, user=ADMIN).body
        assert ticked(page, "ipsec") == ["on"] and ticked(page, "ipsec_testmode") == []
        assert [a.get("value") for a in controls(page)[0]["ipsec_config"]
                if "checked" in a] == ["0"]

        def loaded():
            text = b.read_board_file("/sim/setkey.log", "")
            return "spdadd 203.0.113.7 198.51.100.2[631] 6 -P in none;" in text
        wait_until(loaded, "the loaded policy", timeout=60)
    finally:
        print(b.logs(40))
        b.close()


# --- In a browser --------------------------------------------------------------------------

def test_an_administrator_sets_ipsec_up_in_a_browser(browser, tmp_path):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    b = pages_board(tmp_path / "browser", {"passwd": ""})
    site = f"https://127.0.0.1:{b.forward_to_loopback(443, target=BOARD_IP)}"

    def open_page(path):
        browser.get(f"{site}/{path}_en.html")
        return browser

    def gone(element):
        """A wait condition: the element left the page."""
        return lambda driver: replaced(element)

    def press(name=None):
        """Presses the form's Save button and waits for the next page."""
        old = browser.find_element(By.TAG_NAME, "html")
        button = (browser.find_element(By.NAME, name) if name else
                  browser.find_element(By.CSS_SELECTOR, "form input[type=submit]"))
        button.click()
        WebDriverWait(browser, 30).until(gone(old))
        WebDriverWait(browser, 30).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def typed(name, text):
        field = browser.find_element(By.NAME, name)
        field.clear()
        field.send_keys(text)

    def select(name, *values):
        s = Select(browser.find_element(By.NAME, name))
        if s.is_multiple:
            s.deselect_all()
        for v in values:
            s.select_by_value(v)

    def selected(name):
        return [o.get_attribute("value")
                for o in Select(browser.find_element(By.NAME, name)).all_selected_options]

    def tick(name, value, on=True):
        box = browser.find_element(By.CSS_SELECTOR, f"input[name='{name}'][value='{value}']")
        if box.is_selected() != on:
            box.click()

    try:
        browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": True})
        open_page("config/iaddr_tmpl")
        typed("iaddr_tmpl4_name", "Partner")
        typed("iaddr_tmpl4_ip_remote", "203.0.113.7")
        typed("iaddr_tmpl5_name", "\"'><script>x</script>")  # the field takes all 64 the name may
        press("S_K_P")
        s = stored(b)
        assert (s["iaddr_tmpl4_name"], s["iaddr_tmpl4_ip_remote"]) == ("Partner", "203.0.113.7")
        open_page("config/iaddr_tmpl")
        assert browser.find_element(By.NAME, "iaddr_tmpl5_name").get_attribute("value") == \
            "\"'><script>x</script>"
        with pytest.raises(NoAlertPresentException):
            browser.switch_to.alert.text

        open_page("config/iserv_tmpl2")
        typed("iserv_tmpl2_name", "Print")
        tick("iserv_tmpl2_services", "IPP")
        tick("iserv_tmpl2_services", "LPR")
        press("S_K_P")
        assert stored(b)["iserv_tmpl2_services"] == "IPP,LPR"
        open_page("config/iserv_tmpl1")
        press("S_K_P")
        assert stored(b).get("iserv_tmpl1_services", "ALL") == "ALL"

        open_page("config/ipsec_ike1")
        select("ipsec_key_exchange1_encryption_algo_ph2", "aes", "3des")
        press("S_K_P")
        assert stored(b)["ipsec_key_exchange1_encryption_algo_ph2"] == "3des,aes"
        open_page("config/ipsec_ike1")
        assert selected("ipsec_key_exchange1_encryption_algo_ph2") == ["3des", "aes"]

        open_page("config/ipsec_tmpl1")
        typed("ipsec_tmpl1_name", "SA one")
        typed("ipsec_tmpl1_psk", "k3y-Secret")
        select("ipsec_tmpl1_certificate", "0")
        select("ipsec_tmpl1_key_exchange", "1")
        press("S_K_P")
        assert stored(b)["ipsec_tmpl1_psk"] == "k3y-Secret"
        assert "k3y" not in browser.current_url  # sent in the body
        open_page("config/ipsec_tmpl1")
        psk = browser.find_element(By.NAME, "ipsec_tmpl1_psk")
        assert psk.get_attribute("value") == "" and psk.get_attribute("placeholder") == "*****"
        press("S_K_P")
        assert stored(b)["ipsec_tmpl1_psk"] == "k3y-Secret"

        starts = b.starts
        open_page("config/ipsec_rules")
        tick("ipsec_rule1_enabled", "on")
        select("ipsec_rule1_iaddr_tmpl", "4")
        select("ipsec_rule1_iserv_tmpl", "2")
        select("ipsec_rule1_action", "0")
        select("ipsec_def_action", "1")
        press("S_K_P")
        assert [selected(n) for n in ("ipsec_rule1_iaddr_tmpl", "ipsec_rule1_iserv_tmpl",
                                      "ipsec_rule1_action", "ipsec_def_action")] == \
            [["4"], ["2"], ["0"], ["1"]]
        assert b.starts == starts

        open_page("config/ipsec")
        tick("ipsec", "on")
        tick("ipsec_testmode", "on", False)
        tick("ipsec_config", "0")
        press()
        # Off the restart page: its script would open a page of its own once
        # the board answers again, racing the pages opened below.
        browser.get("about:blank")
        b.wait_for_starts(starts + 1, timeout=60)
        listening(b, WEB_PORTS)
        s = stored(b)
        assert (s["ipsec"], s["ipsec_testmode"], s["ipsec_config"]) == ("on", "off", "0")
        wait_until(lambda: "spdadd 203.0.113.7 198.51.100.2[631] 6 -P in none;"
                   in b.read_board_file("/sim/setkey.log", ""), "the loaded policy", timeout=60)
        open_page("links")
        assert browser.find_elements(By.CSS_SELECTOR, "a[href$='/status/ipsec_en.html']")
    finally:
        browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": False})
        print(b.logs(40))
        b.close()


def test_the_address_template_page_fits_the_main_frame(browser, tmp_path):
    """In a 1,280 px window the frameset's main frame is 1,060 px wide; the
    address templates (the widest form) need no sideways scrolling there."""
    from selenium.webdriver.common.by import By

    b = pages_board(tmp_path / "width", {"passwd": ""})
    site = f"https://127.0.0.1:{b.forward_to_loopback(443, target=BOARD_IP)}"
    size = browser.get_window_size()
    try:
        browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": True})
        browser.set_window_size(1280, 900)
        extra = browser.execute_script("return window.outerWidth - window.innerWidth")
        browser.set_window_size(1280 + extra, 900)
        browser.get(f"{site}/index_en.html?mf=44")
        browser.switch_to.frame(browser.find_element(By.NAME, "Main"))
        assert browser.find_elements(By.NAME, "iaddr_tmpl1_ip6_remote")
        frame, needed = browser.execute_script(
            "return [window.innerWidth, document.documentElement.scrollWidth]")
        visible = browser.execute_script("return document.documentElement.clientWidth")
        assert frame == 1060 and needed <= visible, (frame, visible, needed)
    finally:
        browser.switch_to.default_content()
        browser.set_window_size(size["width"], size["height"])
        b.close()
