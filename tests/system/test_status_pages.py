"""The Status pages of the web interface: status/general in every language,
status/pport with the simulated USB printer and its faults, and the IPv6,
job history, mail and Bonjour pages; stored and printer-supplied texts show
as text.  Through Chromium on the loopback forward and curl from the client
namespace."""

import re

import pytest

import runner
from conftest import ui_text, wait_until
from board_client import LANGUAGES, curl, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1", "year": "2024", "month": "7",
           "serial_no": "4711", "product_name": "Test <i>Server</i>"}
DESCR = '<script>window.hacked=1</script>Office "3"'
MODEL = '<img src=x onerror="window.hacked=1">Laser 9'
PRINTER = f"p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:{MODEL};CMD:PJL,PCL,POSTSCRIPT;"


def start(tmp_path_factory, name, product, printers=None, pairs=None):
    """A board whose web server listens, also at b.site on the loopback."""
    b = start_board(tmp_path_factory.mktemp(name), pairs or None, ports=(80,), product=product,
                    usb_printers=printers)
    b.site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"
    return b


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    """A board with the simulated printer and a sys_descr holding markup; a
    board with IPv6 off; a board of four ports, one of them serial."""
    made = {}
    try:
        made["printer"] = start(tmp_path_factory, "printer", PRODUCT, [PRINTER],
                                {"sys_descr": DESCR})
        made["no_ipv6"] = start(tmp_path_factory, "noipv6", {}, None, {"ipv6": "off"})
        made["four"] = start(tmp_path_factory, "four", {"printer_ports": "4",
                                                        "device_types": "UUUS",
                                                        "usb_ports_phy": "3"})
        yield made
    finally:
        for b in made.values():
            print(b.logs(30))
            b.close()


def rows(browser):
    """The page's table rows as lists of cell texts."""
    return browser.execute_script(
        "return Array.from(document.querySelectorAll('tr')).map("
        "r => Array.from(r.cells).map(c => c.innerText.trim()))")


@pytest.mark.parametrize("lang", LANGUAGES)
def test_general_in_every_language(browser, boards, lang):
    browser.get(f"{boards['printer'].site}/status/general_{lang}.html")
    table = {r[0]: r[1] for r in rows(browser) if len(r) == 2}
    expected = {
        79: "PS-HOST", 80: "02:50:53:00:00:01", 81: "30320240704711",
        82: PRODUCT["product_name"], 83: DESCR, 86: "1.0",
    }
    for text_id, value in expected.items():
        assert table[ui_text(lang, text_id)] == value, text_id
    assert re.fullmatch(r"\d+\.\d+\.\d+", table[ui_text(lang, 84)])
    assert ui_text(lang, 87) in table and ui_text(lang, 88) in table
    assert browser.execute_script("return window.hacked === undefined")


def pport(board):
    status, _, body = curl(board, "/status/pport_en.html")
    assert status == 200
    return body


def wait_pport(board, check, what):
    """The printer port page once check(page) holds."""
    seen = {"body": None}

    def page_checks():
        seen["body"] = pport(board)
        return (seen["body"],) if check(seen["body"]) else None

    return wait_until(page_checks, lambda: f"{what}\n{seen['body']}\n{board.tail()}", 30)[0]


def test_printer_port_page_follows_the_printer(browser, boards):
    from selenium.webdriver.common.by import By

    b = boards["printer"]
    wait_pport(b, lambda body: "Laser 9" in body, "the printer's model")
    browser.get(f"{b.site}/status/pport_en.html")
    table = {r[0]: r[1:] for r in rows(browser) if r}
    assert table[ui_text("en", 106)] == [MODEL]
    assert table[ui_text("en", 98)] == ["Acme"]
    assert table[ui_text("en", 113)][0].split() == ["PJL", "PCL", "POSTSCRIPT"]
    assert table[ui_text("en", 107)] == [ui_text("en", 36)]
    assert browser.execute_script("return window.hacked === undefined")
    assert "<TH ALIGN=LEFT>" not in pport(b)  # one port: no port-name row

    # Offline and paper out: this printer runs no PJL monitor, so the USB
    # port status gives "No select" (0x0200, in black) and "Paper empty"
    # (0x0002, in red after it).
    b.usb_control("p1 offline")
    b.usb_control("p1 paperout")
    body = wait_pport(b, lambda body: ui_text("en", 45) in body, "paper out")
    cell = re.search(r"<TD VALIGN=TOP>(.*?)</TR>", body).group(1)
    assert cell == (f' {ui_text("en", 40)}<BR>'
                    f'<FONT COLOR="RED"> {ui_text("en", 45)} </FONT><BR>'), body
    b.usb_control("p1 online")
    b.usb_control("p1 paperin")

    # Unplugged: no model, no maker, "No select".
    b.usb_control("p1 unplug")
    body = wait_pport(b, lambda body: "Laser 9" not in body, "the unplug")
    browser.get(f"{b.site}/status/pport_en.html")
    table = {r[0]: r[1:] for r in rows(browser) if r}
    assert table[ui_text("en", 106)] == [""] and table[ui_text("en", 98)] == [""]
    assert ui_text("en", 40) in table[ui_text("en", 107)][0]
    assert browser.find_element(By.TAG_NAME, "body")
    b.usb_control("p1 plug")


def test_four_ports_one_serial_give_three_named_columns(boards):
    body = pport(boards["four"])
    assert re.findall(r"<TH ALIGN=LEFT>([^<]*)", body) == ["USB1", "USB2", "USB3"]


def test_ipv6_jobs_mail_and_bonjour_pages(boards):
    status, _, body = curl(boards["no_ipv6"], "/status/ipv6_en.html")
    assert status == 200 and ui_text("en", 130) not in body
    b = boards["printer"]
    kernel = b.board_run(["ip", "-6", "-o", "addr", "show", "dev", "eth0"]).stdout
    addresses = re.findall(r"inet6 ([0-9a-f:]+)/", kernel)
    assert addresses
    status, _, body = curl(b, "/status/ipv6_de.html")
    assert status == 200 and ui_text("de", 130) in body
    for a in addresses:
        assert f"{a}<br>" in body

    status, _, body = curl(b, "/status/jobs_fr.html")
    assert status == 200
    assert '<FORM ACTION="/cgibin/clrhistory_fr" METHOD=POST>' in body
    assert f'VALUE="{ui_text("fr", 380)}"' in body
    for path, heading in (("/status/mail_en.html", ui_text("en", 59)),
                          ("/status/bonjour_en.html", "Bonjour")):
        status, _, body = curl(b, path)
        assert status == 200
        assert f'<th align="right">{heading}</th>' in body
        assert f"Reload Page" in body and body.endswith("</body></html>\r\n\r\n")
