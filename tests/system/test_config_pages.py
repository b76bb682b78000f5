"""The configuration pages of the system, the network and the printer
ports: the form fields for several boards, a Save that stores exactly what
the form sent (the selects' stored values and texts full of markup
included), the settings taking effect after the restart, the HTTPS-only
protection page and the corners of cgibin/configure (other sites, long
forms, POST bodies). curl in the client namespace, and Chromium for a
user's edits; stored pairs are read back from /etc/params.dat."""

import html
import re
import subprocess
import time
import urllib.parse
from html.parser import HTMLParser

import pytest

import runner
from conftest import REPO, ui_text, wait_until
from board_client import LANGUAGES, curl, kept, listening, start_board, stored
from web_pages import WEB_PORTS, fetch_each, send_each

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRINTER = "p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
RESTARTING = 338  # "Print server is restarting."
EVIL = "\"><script>document.title='x'</script>&amp;'"

# (page, over HTTPS, UI texts among its labels)
PAGES = [
    ("config/general", False, (61, 51, 83, 131, 132, 133, 134, 146, 149, 266)),
    ("config/tcp", False, (62, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165)),
    ("config/ipv6", False, (63, 166, 167, 168, 169)),
    ("config/dns", False, (64, 267, 268, 269)),
    ("config/ntp", False, (65, 285, 286, 287)),
    ("config/bonjour", False, (61,)),
    ("config/protection", True, (67, 232, 305, 306, 307, 246)),
    ("config/lrs", False, (70, 320, 321, 322, 323, 324, 325, 266, 224)),
    ("config/pprinter", False, (58, 151, 153, 155, 468, 469)),
    ("config/thinprint", False, (326, 327, 328, 53, 329, 330)),
] + [(f"config/lprinter{n}", False, (68, 308, 309, 310, 311, 312, 313, 314, 315, 316, 317,
                                     318, 319))
     for n in ("",) + tuple(range(1, 9))]


def pages_board(workdir, pairs=None, product=None, args=("-I", BOARD_IP), reuse=False):
    return start_board(workdir, pairs, args, ports=WEB_PORTS, product=product,
                       usb_printers=[PRINTER], reuse_root=reuse)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    b = pages_board(tmp_path_factory.mktemp("config"), pairs={"bonjour": "off"})
    with kept(b):
        yield b


# --- The form as a browser sends it -------------------------------------------------------

class Form(HTMLParser):
    """The first form of a page: its action and method, its fields in order
    (name, kind, value, checked) and each select's options (value, text,
    selected)."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.action = self.method = None
        self.fields = []     # [name, kind, value, checked]
        self.options = {}    # select name -> [[value or None, text, selected]]
        self._select = None
        self._option = None
        self._done = False
        self.feed(text)
        self.close()
        self._end_option()

    def _end_option(self):
        self._option = None

    def handle_starttag(self, tag, attrs):
        if self._done:
            return
        a = {k.lower(): (v if v is not None else "") for k, v in attrs}
        if tag == "form" and self.action is None:
            self.action, self.method = a.get("action"), a.get("method", "get").upper()
        elif self.action is None:
            return
        elif tag == "input":
            kind = a.get("type", "text").lower()
            if kind not in ("submit", "reset"):
                self.fields.append([a.get("name"), kind, a.get("value", ""), "checked" in a])
        elif tag == "select":
            self._select = a.get("name")
            self.options[self._select] = []
            self.fields.append([self._select, "select", None, False])
        elif tag == "option" and self._select:
            self._option = [a.get("value"), "", "selected" in a]
            self.options[self._select].append(self._option)
        elif tag == "optgroup":
            self._end_option()

    def handle_endtag(self, tag):
        if tag == "select":
            self._select = None
            self._end_option()
        elif tag == "option":
            self._end_option()
        elif tag == "form" and self.action is not None:
            self._done = True

    def handle_data(self, data):
        if self._option is not None:
            self._option[1] += data

    def select_value(self, name):
        options = self.options[name]
        chosen = [o for o in options if o[2]]
        o = chosen[-1] if chosen else options[0]
        return o[0] if o[0] is not None else " ".join(o[1].split())

    def pairs(self, edits=None):
        """The pairs a browser sends on Save, with edits ({name: value};
        a checkbox takes True or False)."""
        edits = edits or {}
        out = []
        for name, kind, value, checked in self.fields:
            if not name:
                continue
            if kind == "checkbox":
                if edits.get(name, checked) is True:
                    out.append((name, value))
            elif kind == "select":
                out.append((name, edits.get(name, self.select_value(name))))
            elif kind == "hidden":
                out.append((name, value))
            else:
                out.append((name, edits.get(name, value)))
        return out

    def names(self):
        return {f[0] for f in self.fields if f[0]}


def now_and_after_a_restart(b):
    """Yields False with the board as it runs, then True after a stop and a start."""
    yield False
    mark = b.mark()
    b.stop()
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30, since=mark)
    listening(b, WEB_PORTS)
    yield True


def page_form(b, path, https=False, lang="en"):
    status, _, body = curl(b, f"{path}_{lang}.html", https=https)
    assert status == 200, (path, body[:300])
    return Form(body), body


def page_forms(b, pages, lang="en"):
    """{path: (form, body)} of the pages ((path, https, ...) rows), fetched
    by one curl for each scheme."""
    out = {}
    for https in (False, True):
        paths = [p[0] for p in pages if p[1] == https]
        for path, (status, body) in zip(paths, fetch_each(b, [f"{p}_{lang}.html" for p in paths],
                                                          https=https)):
            assert status == 200, (path, body[:300])
            out[path] = Form(body), body
    return out


def send_form(b, form, pairs, https=False, extra=(), keep=True):
    """Sends the pairs as the form's method does; keep adds S_K_P, so that
    the device shows a page instead of restarting."""
    pairs = list(pairs) + ([("S_K_P", "1")] if keep else [])
    query = urllib.parse.urlencode(pairs, encoding="utf-8")
    action = form.action.lstrip("/")
    if form.method == "POST":
        r = curl(b, action, "--data-binary", query, *extra, https=https)
    else:
        r = curl(b, f"{action}?{query}", *extra, https=https)
    return r.status, r.body


def send_forms(b, sent):
    """[(status, body)] of the forms sent with their pairs ((form, pairs,
    https) each) as send_form sends them, by one curl for each scheme and
    method."""
    out = [None] * len(sent)
    for post in (False, True):
        for https in (False, True):
            mine = [i for i, (form, _, h) in enumerate(sent)
                    if (form.method == "POST") == post and h == https]
            if not mine:
                continue
            queries = []
            for i in mine:
                form, pairs, _ = sent[i]
                query = urllib.parse.urlencode(list(pairs) + [("S_K_P", "1")], encoding="utf-8")
                queries.append((form.action.lstrip("/"), query))
            if post:
                answers = send_each(b, queries, https=https)
            else:
                answers = fetch_each(b, [f"{a}?{q}" for a, q in queries], https=https)
            for i, answer in zip(mine, answers):
                out[i] = answer
    return out


def param_keys():
    """Every key the parameter table names, the families with their numbers."""
    keys = set()
    families = {"LP": "lp", "PP": "pp", "IP": "ip", "NF": "nf"}
    for m in re.finditer(r'\{nullptr, "([a-zA-Z_0-9]+)", \w+, ([A-Z0-9 |]+),',
                         (REPO / "data" / "param_keys.cpp").read_text()):
        name, flags = m[1], {f.strip() for f in m[2].split("|")}
        if name.startswith("_"):
            for flag, prefix in families.items():
                if flag in flags:
                    keys.update(f"{prefix}{n}{name}" for n in range(1, 9))
        else:
            keys.add(name)
    return keys


def all_modes(project):
    """Whether the board can set the status page mode, the logical printers'
    modes and the port mode (boards outside these keep them hidden, and a
    page shows no row for a key that cannot be set)."""
    return project not in (297, 298, 302, 303, 304, 314)


def expected_fields(path, ports, project):
    tessane = project in (297, 298, 302)
    if path == "config/general":
        f = {"sys_descr", "info_txt", "language", "eth_conf", "hp_jetadmin", "job_rcvtmout"}
        if not tessane and all_modes(project):
            f.add("sp_mode")
            if ports > 1:
                f.add("epson_monitor")
        return f
    if path == "config/pprinter":
        suffixes = ["_1284_4"]
        if project != 298:
            suffixes += ["_pjl"] + (["_port_mode"] if all_modes(project) else [])
        if project in (298, 314):
            suffixes.append("_ecp")
        return {f"pp{n}{s}" for n in range(1, ports + 1) for s in suffixes}
    if path.startswith("config/lprinter"):
        n = int(path[-1]) if path[-1].isdigit() else 1
        f = {f"lp{n}{s}" for s in ("_job_start", "_job_end", "_search", "_replace")}
        if not tessane:
            f |= {f"lp{n}{s}" for s in ("_hexdump", "_crlf", "_tcp_port", "_banner",
                                         "_binary_ps", "_ascii_ps")}
            if all_modes(project):
                f.add(f"lp{n}_mode")
            if ports > 1:
                f.add(f"lp{n}_prt_port")
        return f
    return None


KINDS = {"sys_descr": "text", "hp_jetadmin": "checkbox", "sp_mode": "select",
         "language": "select", "job_rcvtmout": "text", "passwd": "password",
         "access_control": "checkbox", "ip1_sender": "text", "time_zone": "select",
         "pp1_port_mode": "select", "lp1_mode": "select", "tp_port": "text"}


def option_values(form, name):
    return [o[0] if o[0] is not None else " ".join(o[1].split()) for o in form.options[name]]


def expected_options(path, project):
    """The options of a page's selects on a board (with the factory settings)."""
    tessane = project in (297, 298, 302)
    if path == "config/general":
        out = {"language": list(LANGUAGES), "eth_conf": ["0", "1", "2", "3", "4"]}
        if not tessane and all_modes(project):
            out["sp_mode"] = ["Auto", "ASCII", "PostScript", "DATAMAX", "Tessane-Z"]
        return out
    if path == "config/pprinter" and all_modes(project):
        return {"pp1_port_mode": ["1", "0"]}
    if path == "config/lprinter1" and all_modes(project):
        return {"lp1_mode": ["ASCII", "PostScript"]}
    return {}


BOARDS = [  # (name, product, ports)
    ("one USB port", {}, 1),
    ("three USB ports", {"printer_ports": "3", "device_types": "UUU", "usb_ports_phy": "3"}, 3),
    ("Tessane 297", {"hw_project": "297"}, 1),
    ("board 298", {"hw_project": "298"}, 1),
    ("board 303", {"hw_project": "303"}, 1),
    ("board 314", {"hw_project": "314"}, 1),
]


@pytest.mark.parametrize("name, product, ports", BOARDS, ids=[b[0] for b in BOARDS])
def test_form_fields_by_board(tmp_path, name, product, ports):
    b = pages_board(tmp_path / "b", pairs={"bonjour": "on"}, product=product)
    keys = param_keys()
    project = int(product.get("hw_project", "300"))
    try:
        forms = page_forms(b, PAGES)
        for path, https, _ in PAGES:
            form, body = forms[path]
            names = form.names() - {"page", "next", "S_K_P", "S_S_P", "form", "passwd_again"}
            assert names <= keys, (path, names - keys)
            expected = expected_fields(path, ports, project)
            if expected is not None:
                assert names == expected, (name, path)
            for select, options in expected_options(path, project).items():
                assert option_values(form, select) == options, (name, path, select)
            kinds = {f[0]: f[1] for f in form.fields if f[1] != "hidden"}
            for key, kind in KINDS.items():
                if key in names:
                    assert kinds[key] == kind, (name, path, key)
            if path == "config/pprinter":
                assert ("<tr><td><th align=\"left\">" in body) == (ports > 1), name
            if path == "config/lprinter3" and ports > 1:
                texts = [" ".join(o[1].split()) for o in form.options["lp3_prt_port"]]
                assert texts == ["USB1", "USB2", "USB3"], texts
            if path == "config/ntp":
                # The empty zone of the factory is kept by an option of its own.
                zones = option_values(form, "time_zone")
                assert zones[:2] == ["", "NUT"] and "CST UTC+8:00" in zones
                assert form.select_value("time_zone") == ""
            if path == "config/bonjour":
                rdzv = sorted(n for n in names if n.endswith("_rdzv_name"))
                assert rdzv == [f"pp{n}_rdzv_name" for n in range(1, ports + 1)]
                if ports == 1:
                    assert f"<TR><TD>{ui_text('en', 226)} </TD><TD><INPUT NAME=\"pp1_rdzv_name\"" \
                        in body
    finally:
        b.close()


def test_bonjour_off_shows_the_checkbox_alone(shared):
    form, _ = page_form(shared, "config/bonjour")
    assert form.names() == {"bonjour", "page"}


# --- Saving a page unchanged keeps every value ------------------------------------------------

def text_keys_of(form):
    return [f[0] for f in form.fields if f[1] in ("text", "password") and f[0]]


def test_save_without_edits_keeps_texts_with_markup_and_unlisted_selects(tmp_path):
    # Every text a page shows holds markup, cut to its key's length (the
    # first allowed sender stays "*"); the selects hold values none of
    # their options names.
    limits = {"info_txt": 64, "sys_name": 64, "sys_contact": 64, "sys_location": 64,
              "sys_descr": 128, "ipv6_addr": 40, "ipv6_gate": 40, "dns_domain": 255,
              "sntp_server": 255, "pp1_rdzv_name": 63}
    for n in range(1, 9):
        limits.update({f"lp{n}_job_start": 256, f"lp{n}_job_end": 256, f"lp{n}_search": 256,
                       f"lp{n}_replace": 256, f"lp{n}_prt_name": 32, f"lp{n}_prt_class": 7,
                       f"lp{n}_prt_driver": 64})
        if n > 1:
            limits[f"ip{n}_sender"] = 255
    pairs = {k: EVIL[:v] for k, v in limits.items()}
    # A logical printer's mode "Auto" cannot come from the store (the parser
    # wants five characters); "Quillon" is the other mode the select lacks.
    pairs.update({"lp1_mode": "Quillon", "sp_mode": "Quillon",
                  "time_zone": "", "pp1_port_mode": "3", "eth_conf": "5", "bonjour": "on"})
    b = pages_board(tmp_path / "b", pairs=pairs)
    try:
        before = stored(b)
        for key in ("lp1_mode", "sp_mode", "pp1_port_mode", "eth_conf", "sys_descr"):
            assert before[key] == pairs[key], key
        starts = b.starts
        # The pages, then their forms sent untouched, each in one curl for
        # each scheme and method.
        saved = [p for p in PAGES if p[0] != "config/lrs"]  # lrs's keys are hidden
        forms = page_forms(b, saved)
        sent = []
        for path, https, _ in saved:
            form, body = forms[path]
            assert "<script>" not in body, path
            for key in text_keys_of(form):
                if key in pairs:
                    value = next(f[2] for f in form.fields if f[0] == key)
                    assert value == pairs[key], (path, key)
            sent.append((form, form.pairs(), https))
        for (path, _, _), (status, answer) in zip(saved, send_forms(b, sent)):
            assert status == 200, (path, answer[:300])
        assert b.starts == starts
        after = stored(b)
        for key in pairs:
            assert after.get(key) == before.get(key), key
        assert after["time_zone"] == "" and after["lp1_mode"] == "Quillon"
    finally:
        b.close()


def test_chromium_shows_stored_markup_as_values(browser, tmp_path):
    b = pages_board(tmp_path / "b", pairs={"sys_descr": EVIL, "lp1_job_start": EVIL,
                                           "ip3_sender": EVIL})
    try:
        from selenium.webdriver.common.by import By
        site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"
        for path, name in (("config/general", "sys_descr"), ("config/lprinter", "lp1_job_start")):
            browser.get(f"{site}/{path}_en.html")
            assert browser.find_element(By.NAME, name).get_attribute("value") == EVIL
            assert browser.title != "x"
    finally:
        b.close()


# --- A user's edits in the browser ------------------------------------------------------------

def test_edits_in_chromium_are_stored_and_kept(browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    b = pages_board(tmp_path / "b", pairs={"hp_jetadmin": "on"})
    try:
        site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"
        browser.get(f"{site}/config/general_en.html")
        descr = browser.find_element(By.NAME, "sys_descr")
        descr.clear()
        descr.send_keys("Hall 3 & <b>")
        timeout = browser.find_element(By.NAME, "job_rcvtmout")
        timeout.clear()
        timeout.send_keys("77")
        Select(browser.find_element(By.NAME, "sp_mode")).select_by_visible_text("PostScript")
        browser.find_element(By.CSS_SELECTOR, "input[type=checkbox][name=hp_jetadmin]").click()
        starts = b.starts
        mark = b.mark()
        browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
        wait_until(lambda: ui_text("en", RESTARTING) in browser.page_source, "the restart page")
        b.wait_for_starts(starts + 1, timeout=60)
        b.wait_for_output(runner.BANNER, timeout=30, since=mark)
        listening(b, WEB_PORTS)
        pairs = stored(b)
        assert pairs["sys_descr"] == "Hall 3 & <b>"
        assert pairs["job_rcvtmout"] == "77"
        assert pairs["sp_mode"] == "PostScript"
        assert pairs["hp_jetadmin"] == "off"
        # The page shows them, and so it does after a stop and a start.
        for restart in now_and_after_a_restart(b):
            form, _ = page_form(b, "config/general")
            values = dict((f[0], f[2]) for f in form.fields if f[1] == "text")
            assert values["sys_descr"] == "Hall 3 & <b>" and values["job_rcvtmout"] == "77"
            assert form.select_value("sp_mode") == "PostScript"
            assert not any(f[3] for f in form.fields if f[0] == "hp_jetadmin")
    finally:
        b.close()


# (page, edits): ("text", name, typed), ("box", name, None) turns a checkbox
# over, ("select", name, the option's value, its text when it has no VALUE,
# or None for the sixth option's text).
CHROMIUM_EDITS = [
    ("config/lprinter2", [("text", "lp2_job_start", "<go> & \\027E"), ("box", "lp2_crlf", None),
                          ("select", "lp2_mode", "PostScript"), ("text", "lp2_tcp_port", "9222")]),
    ("config/thinprint", [("text", "tp_port", "4100"), ("text", "lp3_prt_name", "Desk \"3\""),
                          ("box", "tp_bandwidth", None)]),
    ("config/ntp", [("text", "sntp_server", "time.example"), ("box", "sntp", None),
                    ("select", "time_zone", None)]),
    ("config/dns", [("text", "dns_domain", "lan.example"), ("box", "dns", None),
                    ("text", "dns_primary", "198.051.100.053")]),
    ("config/ipv6", [("text", "ipv6_addr", "2001:db8::7"), ("text", "ipv6_plen", "48"),
                     ("box", "ipv6_auto", None)]),
    ("config/bonjour", [("text", "pp1_rdzv_name", "Hall <3>")]),
]


def test_edits_on_every_kind_of_page_in_chromium(browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    b = pages_board(tmp_path / "b", pairs={"bonjour": "on"})
    try:
        site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"
        expected = {}
        for path, edits in CHROMIUM_EDITS:
            browser.get(f"{site}/{path}_en.html")
            for kind, name, value in edits:
                if kind == "text":
                    field = browser.find_element(By.NAME, name)
                    field.clear()
                    field.send_keys(value)
                    expected[name] = value
                elif kind == "box":
                    box = browser.find_element(By.CSS_SELECTOR,
                                               f"input[type=checkbox][name={name}]")
                    expected[name] = "off" if box.is_selected() else "on"
                    box.click()
                else:
                    select = Select(browser.find_element(By.NAME, name))
                    if value is None:
                        select.select_by_index(5)
                        value = " ".join(select.first_selected_option.text.split())
                    elif any(
                            o.get_dom_attribute("value") == value for o in select.options):
                        select.select_by_value(value)
                    else:
                        select.select_by_visible_text(value)  # options without a VALUE
                    expected[name] = value
            starts = b.starts
            mark = b.mark()
            browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            wait_until(lambda: ui_text("en", RESTARTING) in browser.page_source,
                       f"the restart page after {path}")
            browser.get("about:blank")
            b.wait_for_starts(starts + 1, timeout=60)
            b.wait_for_output(runner.BANNER, timeout=30, since=mark)
            listening(b, WEB_PORTS)
            pairs = stored(b)
            for kind, name, _ in edits:
                assert pairs.get(name) == expected[name], (path, name)
        # Every page shows what was saved, and so it does after a stop and a start.
        for restart in now_and_after_a_restart(b):
            forms = page_forms(b, [(path, False) for path, _ in CHROMIUM_EDITS])
            for path, edits in CHROMIUM_EDITS:
                form, _ = forms[path]
                for kind, name, _ in edits:
                    if kind == "text":
                        shown = next(f[2] for f in form.fields if f[0] == name)
                    elif kind == "box":
                        shown = "on" if any(f[3] for f in form.fields if f[0] == name) else "off"
                    else:
                        shown = form.select_value(name)
                    assert shown == expected[name], (restart, path, name)
    finally:
        b.close()


def test_password_set_in_chromium_over_https_stays_out_of_the_url(browser, tmp_path):
    from selenium.webdriver.common.by import By

    b = pages_board(tmp_path / "b", pairs={})
    try:
        browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": True})
        site = f"https://127.0.0.1:{b.forward_to_loopback(443, target=BOARD_IP)}"
        browser.get(f"{site}/config/protection_en.html")
        for name in ("passwd", "passwd_again"):
            browser.find_element(By.NAME, name).send_keys("Br0wser&pw")
        browser.find_element(By.CSS_SELECTOR, "input[type=checkbox][name=access_control]").click()
        assert browser.find_element(By.CSS_SELECTOR,
                                    "input[type=checkbox][name=http]").is_selected()
        starts = b.starts
        mark = b.mark()
        browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
        wait_until(lambda: ui_text("en", RESTARTING) in browser.page_source, "the restart page")
        assert "Br0wser" not in browser.current_url and "passwd" not in browser.current_url
        browser.get("about:blank")  # before the restart page's refresh asks for the password
        b.wait_for_starts(starts + 1, timeout=60)
        b.wait_for_output(runner.BANNER, timeout=30, since=mark)
        listening(b, WEB_PORTS)
        pairs = stored(b)
        assert pairs["passwd"] == "Br0wser&pw" and pairs["access_control"] == "on"
        # "http" stayed on: its "off" and "on" pairs leave the store as it was.
        assert "http" not in pairs
        assert curl(b, "config/general_en.html")[0] == 401
        assert curl(b, "config/general_en.html", "-u", "anyone:Br0wser&pw")[0] == 200
    finally:
        b.close()


# --- Settings take effect after the restart ---------------------------------------------------

def test_saved_settings_take_effect(tmp_path):
    b = pages_board(tmp_path / "b", pairs={})
    try:
        form, _ = page_form(b, "config/general")
        pairs = form.pairs({"sys_descr": "Print room 2", "language": "de"})
        starts, mark = b.starts, b.mark()
        status, body = send_form(b, form, pairs, keep=False)
        assert status == 200 and ui_text("de", RESTARTING) in body
        b.wait_for_starts(starts + 1, timeout=60)
        b.wait_for_output(runner.BANNER, timeout=30, since=mark)
        listening(b, WEB_PORTS)
        form, _ = page_form(b, "config/thinprint")
        starts, mark = b.starts, b.mark()
        status, _ = send_form(b, form, form.pairs({"tp_port": "4100"}), keep=False)
        assert status == 200
        b.wait_for_starts(starts + 1, timeout=60)
        b.wait_for_output(runner.BANNER, timeout=30, since=mark)
        listening(b, (80, 4100))
        status, _, menu = curl(b, "links.html")
        assert status == 200 and ui_text("de", 61) in menu
        status, _, general = curl(b, "status/general_en.html")
        assert status == 200 and "Print room 2" in general
    finally:
        b.close()


# --- Protection ---------------------------------------------------------------------------------

def test_protection_page_https_only_and_password_by_post(tmp_path):
    b = pages_board(tmp_path / "b", pairs={})
    try:
        status, _, body = curl(b, "config/protection_en.html")
        assert status == 403 and "HTTPS access is required" in body
        form, body = page_form(b, "config/protection", https=True)
        assert form.method == "POST"
        assert "/config/authenticate_en.html" in body
        pairs = form.pairs({"passwd": "s3cret", "passwd_again": "s3cret"})
        status, _ = send_form(b, form, pairs, https=True)
        assert status == 200
        assert stored(b)["passwd"] == "s3cret"
        assert curl(b, "cgibin/configure_en")[0] == 401
        assert curl(b, "cgibin/configure_en", "-u", "anyone:s3cret")[0] == 200
        # The form shows an empty field with the mask as its placeholder;
        # sent back empty, it keeps the password.
        status, _, body = curl(b, "config/protection_en.html", "-u", "anyone:s3cret", https=True)
        form = Form(body)
        assert dict((f[0], f[2]) for f in form.fields)["passwd"] == ""
        assert 'NAME="passwd" TYPE=PASSWORD VALUE="" PLACEHOLDER="*****"' in body
        status, _ = send_form(b, form, form.pairs(), https=True,
                              extra=("-u", "anyone:s3cret"))
        assert status == 200 and stored(b)["passwd"] == "s3cret"
        # A wrong password stores nothing.
        status, _, _ = curl(b, "cgibin/configure_en", "--data", "sys_contact=wrong&page=3&S_K_P=1",
                         "-u", "anyone:nope")
        assert status == 401 and "sys_contact" not in stored(b)
    finally:
        b.close()


# --- The corners of cgibin/configure ---------------------------------------------------------

@pytest.mark.parametrize("header, status", [
    (("-H", "Referer: http://evil.example/form.html"), 403),
    (("-H", "Origin: null"), 403),
    (("-H", "Origin: http://evil.example"), 403),
    (("-H", "Host: evil.example", "-H", "Origin: http://evil.example"), 403),
    (("-H", "Host: evil.example"), 403),
    (("-H", "Host: 203.0.113.9", "-H", "Origin: http://203.0.113.9"), 403),
    (("-H", "Host: 127.0.0.1:8080", "-H", "Origin: http://127.0.0.1:8080"), 200),
    (("--get",), 405),
    (("--get", "-H", f"Origin: http://{BOARD_IP}"), 405),
    (("-H", f"Referer: http://{BOARD_IP}/config/tcp_en.html"), 200),
    (("-H", f"Origin: http://{BOARD_IP}"), 200),
    ((), 200),
], ids=["foreign Referer", "Origin null", "foreign Origin", "rebound name", "rebound, no Origin",
        "another address", "the loopback forward", "GET", "GET with own Origin", "own Referer",
        "own Origin", "neither"])
def test_forms_from_other_sites_are_refused(shared, header, status):
    value = f"corner-{status}-{sum(map(len, header))}"
    got, _, _ = curl(shared, "cgibin/configure_en", "--data",
                  f"sys_contact={urllib.parse.quote_plus(value)}&page=3&S_K_P=1", *header)
    assert got == status
    assert (stored(shared).get("sys_contact") == value) == (status == 200)


def test_long_forms_save_whole_and_overlong_ones_store_nothing(shared):
    texts = {f"lp3{s}": ("&%" * 128)[:256 - i] for i, s in
             enumerate(("_job_start", "_job_end", "_search", "_replace"))}
    form, _ = page_form(shared, "config/lprinter3")
    status, _ = send_form(shared, form, form.pairs(texts))
    assert status == 200
    pairs = stored(shared)
    for key, value in texts.items():
        assert pairs[key] == value, key
    # A save on lprinter3 stores lp3 keys alone.
    assert not any(k.startswith(("lp1_", "lp2_")) for k in pairs)
    before = stored(shared)
    tail = "&page=3&S_K_P=1&sys_contact=" + "B" * 8192
    status, _, body = curl(shared, "cgibin/configure_en?sys_location=long" + tail)
    assert status == 400 and "</body></html>" in body
    status, _, body = curl(shared, "cgibin/configure_en",
                        "--data-binary", "sys_location=long&page=3&S_K_P=1" + "&x=" + "C" * 8200)
    assert status == 400
    assert stored(shared) == before


def test_post_body_is_applied_like_a_query(shared):
    status, _, body = curl(shared, "cgibin/configure_en",
                        "--data-binary", "sys_location=By+Post%26Co&page=69&S_K_P=1")
    assert status == 200 and 'NAME="bonjour"' in body
    assert stored(shared)["sys_location"] == "By Post&Co"


def test_logical_printer_and_port_settings_reach_the_printer(tmp_path):
    b = start_board(tmp_path / "b", {"pp1_pjl": "off"}, ports=(80, 9100),
                    usb_printers=["p1 bus=3 port=1"],
                    product={"hw_project": "303", "hw_major": "1"})
    try:
        form, _ = page_form(b, "config/lprinter1")
        assert send_form(b, form, form.pairs({"lp1_job_start": "<start>\\027E"}))[0] == 200
        assert "pjl INFO STATUS" not in b.usb_log("p1")
        form, _ = page_form(b, "config/pprinter")
        starts, mark = b.starts, b.mark()
        status, _ = send_form(b, form, form.pairs({"pp1_pjl": True}), keep=False)
        assert status == 200
        b.wait_for_starts(starts + 1, timeout=60)
        b.wait_for_output(runner.BANNER, timeout=30, since=mark)
        listening(b, (80, 9100))
        # The PJL monitor asks the printer.
        wait_until(lambda: re.search(r"^pjl INFO STATUS", b.usb_log("p1"), re.M),
                   "the PJL monitor's queries", timeout=60)
        data = b"raw job data\x0c"
        r = subprocess.run(b.client_command(["nc", "-N", BOARD_IP, "9100"]), input=data,
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        wait_until(lambda: data in b.usb_received("p1"), "the job at the printer")
        got = b.usb_received("p1")
        assert got.index(b"<start>\x1bE") < got.index(data)
    finally:
        print(b.logs(40))
        b.close()


def test_new_address_from_the_tcp_page(tmp_path):
    new_ip = "198.51.100.3"
    b = pages_board(tmp_path / "b", args=(), pairs={
        "ip_addr": BOARD_IP, "ip_mask": "255.255.255.0", "ip_dhcp": "off", "ip_bootp": "off",
        "ip_zconf": "off"})
    try:
        form, body = page_form(b, "config/tcp")
        assert "198.051.100.002" in body and ui_text("en", 393) not in body
        starts, mark = b.starts, b.mark()
        status, _ = send_form(b, form, form.pairs({"ip_addr": new_ip}), keep=False)
        assert status == 200
        b.wait_for_starts(starts + 1, timeout=60)
        b.wait_for_output(runner.BANNER, timeout=30, since=mark)
        listening(b, WEB_PORTS)
        status, _, body = curl(b, "config/tcp_en.html", host=new_ip)
        assert status == 200
        assert re.search(r'NAME="ip_addr" VALUE="198\.051\.100\.003" SIZE=15 MAXLENGTH=15>'
                         r'&nbsp;\(' + re.escape(ui_text("en", 393)) + r'\)', body), body[-3000:]
        assert stored(b)["ip_set_by"] == "12"
    finally:
        b.close()
