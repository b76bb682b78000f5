"""The web interface's frame as a browser and curl see it: the frameset with
the menu, the home page and the copyright strip in every language and
edition, navigation, the images and licence texts, stored and
printer-supplied texts shown as text, and the HTTPS links."""

import struct
import socket

import pytest

import runner
from conftest import REPO, server_pair, ui_text, wait_until
from board_client import LANGUAGES, curl, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
EDITION_OF = {"303": "vyr", "283": "vyr", "297": "tessane", "314": "nuv"}
INFO_TXT = '<b>&"x'
INFO_URL = 'a.example/x"y'
MARKUP_MODEL = '<img src=x onerror="window.hacked=1">Laser'

# Pixel sizes of the images by product; None: the edition has none.
IMAGES = {
    "303": {"logo1.png": (106, 68), "logo2.png": (355, 81), "logo4.png": None},
    "283": {"logo1.png": (156, 68), "logo2.png": (356, 76), "logo4.png": None},
    "297": {"logo1.png": (170, 68), "logo2.png": (312, 41), "logo4.png": None},
    "314": {"logo1.png": (140, 85), "logo2.png": (140, 85), "logo4.png": (140, 85)},
}
COMMON_IMAGES = {"flags.png": (498, 30), "wlan000.png": (30, 27), "wlan100.png": (30, 27),
                 "tsnwlan.png": (175, 68), "tsnlan.png": (175, 68), "wlan.png": (40, 68),
                 "lan.png": (40, 68)}
LICENSES = ("gplv2.txt", "lgplv21.txt", "openSSLtoolkit.txt", "wpasupplicant.txt")


def edition_text(text_id, edition, lang):
    """An edition's UI text from data/ui_texts/editions.tsv."""
    rows = {}
    for line in (REPO / "data" / "ui_texts" / "editions.tsv").read_text().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        key, ed, code, text = line.split("\t", 3)
        rows[(key, ed, code)] = text
    for ed in (edition, "*"):
        for code in (lang, "*"):
            if (str(text_id), ed, code) in rows:
                return rows[(str(text_id), ed, code)]
    raise KeyError(text_id)


def start(tmp_path_factory, name, product=None, pairs=None, printers=None, args=(),
          port=80, pair=None):
    """A started board, with the key pair when given, whose web port (80,
    or its HTTPS port) is forwarded to a free loopback port: board.site."""
    files = ({"/etc/certs/cert_pkey.pem": pair[0], "/etc/certs/cert_srv.pem": pair[1]} if pair
             else None)
    b = start_board(tmp_path_factory.mktemp(name), pairs or None, args=["-I", BOARD_IP, *args],
                    files=files, ports=(port,),
                    product={"hw_project": product, "hw_major": 1} if product else None,
                    usb_printers=printers)
    scheme = "http" if port == 80 else "https"
    b.site = f"{scheme}://127.0.0.1:{b.forward_to_loopback(port, target=BOARD_IP)}"
    return b


@pytest.fixture(scope="module")
def boards(tmp_path_factory):
    """The run command's board (303) with a printer whose maker sets
    printer_kind_b and whose model holds markup, and info texts; a known
    plain product (283) with German; the Tessane (297) edition with IPv6 off
    and the Nuv (314) edition."""
    made = {}
    try:
        made["303"] = start(tmp_path_factory, "b303", 303,
                            {"info_txt": INFO_TXT, "info_url": INFO_URL},
                            [f"p1 bus=3 port=1 pjl=on id=MFG:Tally Dascom;MDL:{MARKUP_MODEL};"
                             "CMD:PJL,PCL;"])
        made["283"] = start(tmp_path_factory, "b283", 283,
                            {"language": "de", "info_txt": "Hall 3"})
        made["297"] = start(tmp_path_factory, "b297", 297, {"ipv6": "off"})
        made["314"] = start(tmp_path_factory, "b314", 314)
        yield made
    finally:
        for b in made.values():
            print(b.logs(30))
            b.close()


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """A board of the run command's product without printer or info texts."""
    b = start(tmp_path_factory, "plain", 303)
    try:
        yield b
    finally:
        print(b.logs(30))
        b.close()


def png_size(body):
    assert body[:8] == b"\x89PNG\r\n\x1a\n" and body[12:16] == b"IHDR"
    return struct.unpack(">II", body[16:24])


def wait_frames(browser):
    from selenium.webdriver.support.ui import WebDriverWait

    def loaded(driver):
        return driver.execute_script(
            "return Array.from(window.frames).length == 3 && Array.from(window.frames)"
            ".every(f => f.document.readyState == 'complete' && f.document.body)")
    WebDriverWait(browser, 20).until(loaded)


def frame_text(browser, name):
    from selenium.webdriver.common.by import By
    browser.switch_to.default_content()
    browser.switch_to.frame(name)
    text = browser.find_element(By.TAG_NAME, "body").text
    browser.switch_to.default_content()
    return text


def frame_images(browser, name):
    browser.switch_to.default_content()
    browser.switch_to.frame(name)
    images = browser.execute_script(
        "return Array.from(document.images).map(i => [i.getAttribute('src'), i.complete, "
        "i.naturalWidth, i.naturalHeight])")
    browser.switch_to.default_content()
    return images


# --- The frameset in every language ------------------------------------------------------

@pytest.mark.parametrize("lang", LANGUAGES)
def test_frameset_in_every_language(browser, plain, lang):
    browser.get(f"{plain.site}/index_{lang}.html")
    wait_frames(browser)
    assert browser.title == ui_text(lang, 50)
    menu = frame_text(browser, "Menu")
    for text_id in (51, 56, 61, 71, 52, 55, 58, 60, 62, 67, 72):
        assert ui_text(lang, text_id) in menu, text_id
    home = frame_text(browser, "Main")
    assert ui_text(lang, 18) in home
    for text_id in (28, 29):
        assert edition_text(text_id, "vyr", lang) in home
    assert ui_text(lang, 30) in home and "+00 0000 000-100" in home
    assert frame_text(browser, "Copyright") == edition_text(19, "vyr", lang)


def test_the_stored_language_serves_the_root(boards):
    for path in ("/", "/index.html"):
        status, _, body = curl(boards["283"], path, text=False)
        assert status == 200
        assert f"<TITLE>{ui_text('de', 50)}</TITLE>".encode() in body
        assert b'SRC="/home_de.html" NAME="Main"' in body


# --- Navigation --------------------------------------------------------------------------

def test_menu_flags_and_main_frame_queries(browser, plain):
    from selenium.webdriver.common.by import By

    browser.get(f"{plain.site}/index_en.html")
    wait_frames(browser)
    browser.switch_to.frame("Menu")
    browser.find_element(By.LINK_TEXT, ui_text("en", 55)).click()
    browser.switch_to.default_content()
    wait_until(lambda: "Open Source Software" in frame_text(browser, "Main"),
               "the open source page", 20)
    browser.switch_to.frame("Main")
    assert browser.execute_script("return location.pathname") == "/opensrc_en.html"
    browser.switch_to.default_content()

    # The German flag is the second area of the selector on the home page.
    browser.get(f"{plain.site}/index_en.html")
    wait_frames(browser)
    browser.switch_to.frame("Main")
    browser.find_elements(By.TAG_NAME, "area")[1].click()
    browser.switch_to.default_content()
    wait_until(lambda: browser.title == ui_text("de", 50), "the German home page", 20)
    wait_frames(browser)
    assert ui_text("de", 61) in frame_text(browser, "Menu")
    assert ui_text("de", 18) in frame_text(browser, "Main")

    for query, main in (("mf=24", "/status/general_fr.html"), ("mf=999", "/home_fr.html")):
        browser.get(f"{plain.site}/index_fr.html?{query}")
        src = browser.find_element(By.NAME, "Main").get_attribute("src")
        assert src == f"{plain.site}{main}", query


# --- Editions ------------------------------------------------------------------------------

@pytest.mark.parametrize("product", ["314", "297", "283", "303"])
def test_images_of_each_edition(browser, boards, product):
    b = boards[product]
    browser.get(f"{b.site}/index_en.html")
    wait_frames(browser)
    expected = {**COMMON_IMAGES, **{k: v for k, v in IMAGES[product].items() if v}}
    shown = frame_images(browser, "Menu") + frame_images(browser, "Main")
    assert any(src == "flags.png" for src, *_ in shown)
    for src, complete, width, height in shown:
        assert complete and (width, height) == expected[src], (src, width, height)

    for name, size in {**COMMON_IMAGES, **IMAGES[product]}.items():
        status, head, body = curl(b, f"/{name}", text=False)
        if size is None:
            assert status == 404, name  # the edition has no such image
            continue
        assert status == 200 and "Content-type: image/png" in head, name
        assert f"Content-length: {len(body)}\r" in head + "\r", name
        assert png_size(body) == size, name
    assert curl(b, "/logo3.png", text=False)[0] == 404
    status, head, body = curl(b, "/favicon.ico", text=False)
    if product == "303":  # the printer's maker set printer_kind_a
        assert status == 404
    else:
        assert status == 200 and "Content-type: image/x-icon" in head
        assert f"Content-length: {len(body)}\r" in head + "\r" and body[:4] == b"\0\0\1\0"


def test_menu_follows_the_edition_and_parameters(boards):
    def menu(product):
        status, _, body = curl(boards[product], "/links_en.html", text=False)
        assert status == 200
        return body.decode()

    tessane, nuv, known, vyr = menu("297"), menu("314"), menu("283"), menu("303")
    assert "/opensrc_en.html" not in tessane and "/config/pprinter_en.html" not in tessane
    assert "/manuals_en.html" in tessane
    for other in (nuv, known, vyr):
        assert "/opensrc_en.html" in other and "/config/pprinter_en.html" in other
    assert "logo1.png" not in nuv and ui_text("en", 54) not in nuv
    assert '<A HREF="http://www.vyr.example/"' in known
    assert "http://www.vyr.example/en/downloads/" in known
    # IPv6 is on unless the store turns it off; IPsec is off (the host
    # board does not offer it: the unit tests show the entry).
    assert "/status/ipv6_en.html" not in tessane
    for other in (nuv, known, vyr):
        assert "/status/ipv6_en.html" in other
    for menu_text in (tessane, nuv, known, vyr):
        assert "/status/ipsec_en.html" not in menu_text
    # A printer of a kind-a maker: no top picture, no manuals.
    assert "logo1.png" not in vyr and ui_text("en", 54) not in vyr


# --- Escaping ------------------------------------------------------------------------------

def test_stored_and_printer_texts_show_as_text(browser, boards):
    from selenium.webdriver.common.by import By

    b = boards["303"]
    # The printer's device ID is read once it has attached.
    wait_until(lambda: b"Tally Dascom" in curl(b, "/home_en.html", text=False)[2],
               "the printer's device ID")
    browser.get(f"{b.site}/home_en.html")
    heading = browser.find_element(By.TAG_NAME, "h1").text
    assert heading == f"Tally Dascom {MARKUP_MODEL}"
    assert browser.find_elements(By.TAG_NAME, "b")[-1].text == INFO_TXT
    link = browser.find_element(By.LINK_TEXT, INFO_URL)
    assert link.get_attribute("href") == "http://a.example/x%22y"
    assert browser.execute_script("return window.hacked === undefined")

    # info_txt alone: the rule and the bold text end the page, without a link.
    _, _, body = curl(boards["283"], "/home_en.html", text=False)
    assert body.endswith(b"<hr><br><b>Hall 3</b></body></html>\r\n\r\n")


# --- Licences and headers ------------------------------------------------------------------

def test_license_texts_open_from_the_open_source_page(browser, plain):
    from selenium.webdriver.common.by import By

    browser.get(f"{plain.site}/opensrc_en.html")
    links = {a.get_attribute("href").rsplit("/", 1)[-1]: a
             for a in browser.find_elements(By.CSS_SELECTOR, "a[target=licence]")}
    assert sorted(links) == sorted(LICENSES)
    links["gplv2.txt"].click()
    browser.switch_to.window(browser.window_handles[-1])
    wait_until(lambda: "GNU GENERAL PUBLIC LICENSE" in browser.find_element(By.TAG_NAME,
                                                                             "body").text,
               "the licence's text", 20)
    browser.close()
    browser.switch_to.window(browser.window_handles[0])

    for name in LICENSES:
        status, head, body = curl(plain, f"/licenses/{name}", text=False)
        assert head.startswith("HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n"), name
        assert f"Content-length: {len(body)}" in head
        assert body == (REPO / "data" / "licenses" / name).read_bytes(), name


def test_page_headers(plain):
    r = curl(plain, "/home_en.html", text=False)
    status, head, body = r
    assert (status, r.rc) == (200, 0)
    assert head.split("\r\n")[:3] == ["HTTP/1.0 200 OK", "Content-type: text/html",
                                      "Pragma: no-cache"]
    assert "content-length" not in head.lower()
    assert body.endswith(b"</body></html>\r\n\r\n")
    status, head, _ = curl(plain, "/index.html", text=False)
    assert status == 200 and "Pragma" not in head


# --- HTTPS -------------------------------------------------------------------------------------

def self_signed_pair():
    """A self-signed key and certificate, which no browser trusts: the
    tests' own pair, made once for the test run."""
    key, cert = server_pair()
    return key.decode(), cert.decode()


def test_https_frameset_and_protection_link(browser, tmp_path_factory):
    from selenium.webdriver.common.by import By

    # The test's own loopback port, not 8443: the link names the port the
    # device listens on, which the test does not follow.
    b = start(tmp_path_factory, "tls", args=["-P", "8443"], port=8443, pair=self_signed_pair())
    site = b.site
    try:
        browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": True})
        for lang in ("en", "kr"):
            browser.get(f"{site}/index_{lang}.html")
            wait_frames(browser)
            assert browser.title == ui_text(lang, 50)
            browser.switch_to.frame("Menu")
            link = browser.find_element(By.LINK_TEXT, ui_text(lang, 67))
            assert link.get_attribute("href") == \
                f"https://127.0.0.1:8443/index_{lang}.html?mf=82"
            browser.switch_to.default_content()
        # A page elsewhere that links here does not choose the host.
        _, _, body = curl(b, "/links_en.html", "-H", "Referer: https://evil.example:8443/",
                          https=True, host=f"{BOARD_IP}:8443", text=False)
        assert f'href="https://{BOARD_IP}:8443/index_en.html?mf=82"'.encode() in body
    finally:
        browser.execute_cdp_cmd("Security.setIgnoreCertificateErrors", {"ignore": False})
        print(b.logs(30))
        b.close()


def test_https_menu_links_reach_the_certificate_warning(browser, tmp_path_factory):
    """Over plain HTTP, the menu's HTTPS entries (IPsec here) open as the
    whole window: with the device's certificate not yet trusted, the browser
    shows its warning, where it can be accepted, not an error in the frame."""
    from selenium.webdriver.common.by import By

    with socket.socket() as s:  # a free loopback port for the device's HTTPS port
        s.bind(("127.0.0.1", 0))
        https_port = s.getsockname()[1]
    b = start(tmp_path_factory, "untrusted-board", args=["-P", str(https_port)],
              pair=self_signed_pair())
    try:
        b.forward_to_loopback(https_port, local=https_port, target=BOARD_IP)
        browser.get(f"{b.site}/index_en.html")
        wait_frames(browser)
        browser.switch_to.frame("Menu")
        link = browser.find_elements(By.LINK_TEXT, "IPsec")[-1]
        assert link.get_attribute("target") == "_top"
        link.click()
        browser.switch_to.default_content()
        wait_until(lambda: browser.current_url.startswith(f"https://127.0.0.1:{https_port}/")
                   and "Privacy error" in browser.title, "the browser's certificate warning")
    finally:
        browser.switch_to.default_content()
        print(b.logs(30))
        b.close()
