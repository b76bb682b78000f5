"""Every configuration form saved as its page shows it is accepted, nothing
refused, also where the store holds values another way stored that a form
would not take.  Boards of several products, one with a WLAN adapter; each
page's forms are sent as a browser sends them untouched."""

import html.parser
import re
import urllib.parse

import pytest

from conftest import ui_text
from board_client import kept, start_board, stored
from web_pages import WEB_PORTS, fetch_each, send_each

INVALID = 357  # "At least one of the parameters is invalid"


class Forms(html.parser.HTMLParser):
    """The pairs each form to cgibin/configure sends when submitted untouched
    (submit buttons left out)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.forms, self.form, self.select, self.area = [], None, None, None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.form = [] if "configure" in (a.get("action") or "") else None
            if self.form is not None:
                self.forms.append(self.form)
        if self.form is None or "name" not in a and tag != "option":
            return
        if tag == "input":
            kind = (a.get("type") or "text").lower()
            if kind in ("checkbox", "radio"):
                if "checked" in a:
                    self.form.append((a["name"], a.get("value") or "on"))
            elif kind not in ("submit", "button", "reset", "image", "file"):
                self.form.append((a["name"], a.get("value") or ""))
        elif tag == "select":
            self.select = [a["name"], None, None]  # name, first, selected
        elif tag == "option" and self.select:
            self._option_end()  # the pages leave options unclosed
            self.option = a
            self.option_text = ""
        elif tag == "textarea":
            self.area = [a["name"], ""]

    def handle_data(self, data):
        if self.area:
            self.area[1] += data
        if self.select and getattr(self, "option", None) is not None:
            self.option_text += data

    def _option_end(self):
        a = getattr(self, "option", None)
        if a is None:
            return
        value = a["value"] if "value" in a else self.option_text.strip()
        if self.select[1] is None:
            self.select[1] = value
        if "selected" in a:
            self.select[2] = value
        self.option = None

    def handle_endtag(self, tag):
        if tag in ("option", "select"):
            self._option_end()
        if tag == "select" and self.select and self.form is not None:
            name, first, chosen = self.select
            value = chosen if chosen is not None else first
            if value is not None:
                self.form.append((name, value))
            self.select = None
        elif tag == "textarea" and self.area:
            self.form.append(tuple(self.area))
            self.area = None
        elif tag == "form":
            self.form = None

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)


PAGES = ["config/general", "config/tcp", "config/ipv6", "config/dns", "config/ntp",
         "config/bonjour", "config/protection", "config/snmp", "config/snmp1", "config/mail",
         "config/mailnf", "config/mailnf1", "config/pprinter", "config/lprinter1",
         "config/lprinter2", "config/lprinter8", "config/lrs", "config/thinprint",
         "config/wavlan", "config/authenticate", "config/ipsec", "config/ipsec_rules",
         "config/iaddr_tmpl", "config/iserv_tmpl", "config/iserv_tmpl1", "config/ipsec_tmpl",
         "config/ipsec_tmpl1", "config/ipsec_ike", "config/ipsec_ike1", "action/update2"]


# Stored by a parameter file or SNMP; a form would refuse each if typed.
STORED = {"sys_name": "my printer!", "nf_trap_ip1": "trap host", "wifi_wepkey1": "0x0123456789"}


@pytest.mark.parametrize("product,wlan", [("297", "wlan0"), ("303", None), ("300", None),
                                          ("314", None)])
def test_every_form_saved_untouched_is_accepted(tmp_path, product, wlan):
    options = {"wlan": wlan} if wlan else {}
    b = start_board(tmp_path / "board", pairs=STORED, ports=WEB_PORTS,
                    product={"hw_project": product}, **options)
    with kept(b):
        # The pages in one curl, then every form they hold, as shown, in
        # another.
        posts = []
        for page, (status, body) in zip(PAGES, fetch_each(b, [f"{p}_en.html" for p in PAGES],
                                                          https=True)):
            # A page the product lacks is skipped; one that got no answer fails.
            assert status is not None, page
            if status != 200:
                continue
            parser = Forms()
            parser.feed(body)
            # S_K_P: shown again instead of the restart.
            posts += [(page, urllib.parse.urlencode(pairs + [("S_K_P", "1")]))
                      for pairs in parser.forms]
        assert posts
        problems = []
        answers = send_each(b, [("cgibin/configure_en", data) for _, data in posts], https=True)
        for (page, _), (status, answer) in zip(posts, answers):
            if status != 200 or ui_text("en", INVALID) in answer:
                refused = re.findall(r"<LI>([^<]+)", answer)
                problems.append((page, status, refused or answer[:300]))
        assert not problems, problems
        assert stored(b)["sys_name"] == "my printer!"
