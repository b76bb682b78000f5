"""The web server as a newcomer's browser sees it: headless Chromium on
this machine's loopback, forwarded to the board's port 80."""

import pytest

import runner
from conftest import ui_text
from board_client import LANGUAGES, kept, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The board's web server on 127.0.0.1:<a free port>."""
    b = start_board(tmp_path_factory.mktemp("board"), ports=(80,))
    with kept(b, 30):
        yield f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"


def open_page(browser, url):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get(url)
    WebDriverWait(browser, 20).until(ec.presence_of_element_located((By.TAG_NAME, "h1")))
    return browser


@pytest.mark.parametrize("lang", LANGUAGES)
def test_not_found_page_reads_right_in_every_language(browser, site, lang):
    from selenium.webdriver.common.by import By

    page = open_page(browser, f"{site}/nosuch_{lang}.html")
    assert page.title == f"404 {ui_text(lang, 377)}"
    assert page.find_element(By.TAG_NAME, "h1").text == f"404 {ui_text(lang, 377)}"
    assert f"/nosuch.html {ui_text(lang, 378)}" in page.find_element(By.TAG_NAME, "body").text


def test_requested_name_shows_as_text(browser, site):
    from selenium.webdriver.common.by import By

    page = open_page(browser, f"{site}/it's&b.html")
    body = page.find_element(By.TAG_NAME, "body")
    assert "&b.html " + ui_text("en", 378) in body.text
    assert "it" in body.text and "amp;" not in body.text
    # Nothing of the name became markup: the body holds the heading only.
    assert [e.tag_name for e in body.find_elements(By.XPATH, "./*")] == ["h1"]
