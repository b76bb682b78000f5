"""The form apply of cgibin/configure, posted by a page in a browser and by
curl from the client namespace; what was stored is read back from the
board's /etc/params.dat."""

import time

import pytest

import runner
from conftest import ui_text, wait_until
from board_client import curl, kept, listening, start_board, stored

BOARD_IP = runner.BOARD_ADDR.split("/")[0]


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("board"), ports=(80,))
    with kept(b, 40):
        b.site = f"http://127.0.0.1:{b.forward_to_loopback(80, target=BOARD_IP)}"
        yield b


def configure(b, query, lang="en"):
    """(status, body text) of cgibin/configure with the query posted as a form."""
    status, _, body = curl(b, f"cgibin/configure_{lang}", "--data", query, timeout=20)
    return status, body


def test_s_k_p_and_s_s_p_show_pages_without_restart(browser, board):
    from selenium.webdriver.common.by import By

    starts = board.starts
    status, body = configure(board, "sys_contact=Desk+1&page=3&S_K_P=Save")
    assert status == 200 and ui_text("en", 18) in body
    status, body = configure(board, "sys_contact=Desk+2&page=35&next=22&S_S_P=Continue")
    assert status == 200 and "Open Source Software" in body
    # A link (a GET) applies nothing; the browser's own POST from a page of
    # the device (with its Origin, through the loopback forward) does.
    browser.get(f"{board.site}/cgibin/configure_en?sys_contact=Desk+3&page=22&next=3&S_K_P=1")
    assert "405" in browser.title
    assert stored(board)["sys_contact"] == "Desk 2"
    browser.get(f"{board.site}/home_en.html")
    browser.execute_script(
        "const f = document.createElement('form'); f.method = 'post';"
        "f.action = '/cgibin/configure_en';"
        "for (const [n, v] of [['sys_contact', 'Desk 3'], ['page', '22'], ['S_K_P', '1']]) {"
        "  const i = document.createElement('input'); i.name = n; i.value = v; f.appendChild(i); }"
        "document.body.appendChild(f); f.submit();")
    wait_until(lambda: "Open Source Software" in browser.find_element(By.TAG_NAME, "body").text,
               "the page after the posted form")
    time.sleep(1)
    assert board.starts == starts
    assert stored(board)["sys_contact"] == "Desk 3"


def test_pairs_apply_in_order_and_decode(board):
    queries = [
        "tp_bandwidth=off&tp_bandwidth=on",  # a box that stays on
        "ip_zconf=off",                      # a box that was on and is cleared
        "nf1_trap_mask_begin=1&nf1_trap_mask2=4&nf1_trap_mask_end=1",
        "nf1_trap_mask_begin=1&nf1_trap_mask1=1&nf1_trap_mask1=8&nf1_trap_mask_end=1",
        "sys_location=%41+b%2fc%2F",
        f"ip_addr={BOARD_IP}",
    ]
    for q in queries:
        status, _ = configure(board, q + "&page=3&S_K_P=1")
        assert status == 200, q
    pairs = stored(board)
    assert pairs["tp_bandwidth"] == "on" and pairs["ip_zconf"] == "off"
    assert pairs["nf1_trap_mask1"] == "9" and pairs["nf1_trap_mask2"] == "0"
    assert pairs["sys_location"] == "A b/c/"
    assert pairs["ip_set_by"] == "12"


@pytest.mark.parametrize("query", [
    "page=112&S_K_P=1",
    "nf9_trap_mask_begin=1&nf9_trap_mask1=5&nf9_trap_mask_end=1&nf0_trap_list1=3&page=3&S_K_P=1",
    "lrs_type=60000&page=3&S_K_P=1",
    "iserv_tmpl1_services=x&iserv_tmpl1_services=y&iserv_tmpl1_end=1&page=3&S_K_P=1",
    "ipsec_key_exchange9_modes=main&%zz=%&=&&&page=3&S_K_P=1",
])
def test_malformed_forms_are_answered_and_harmless(board, query):
    starts = board.starts
    status, _ = configure(board, query)
    # A form that would show the configure page itself gets the not-found page.
    assert status == (404 if query.startswith("page=112") else 200), query
    status, _ = configure(board, "page=3&S_K_P=1")
    assert status == 200 and board.starts == starts


def test_language_of_the_next_page(board):
    status, body = configure(board, "language=de&page=3&S_K_P=1")
    assert status == 200 and ui_text("de", 18) in body


def test_plain_save_restarts_with_the_new_setting(board):
    starts = board.starts
    mark = board.mark()
    status, body = configure(board, "sys_location=Hall+3&page=3")
    assert status == 200
    assert f"<H1>{ui_text('en', 338)}</H1>" in body
    assert f'content="45; url=http://{BOARD_IP}:80/home_en.html">' in body
    board.wait_for_starts(starts + 1, timeout=60)
    assert board.exit_codes[-1] == 1
    assert stored(board)["sys_location"] == "Hall 3"
    board.wait_for_output(runner.BANNER, timeout=30, since=mark)
    listening(board, (80,), timeout=60)


def test_save_in_a_browser_lands_on_the_saved_page(browser, board):
    """Chromium saves the TCP/IP page: the restart page waits until the
    device answers again and then shows the page with the saved value, never
    the browser's connection error.  The forward resets a connection at once
    while printsrv restarts, as the board's closed port refuses it."""
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By

    site = f"http://127.0.0.1:{board.forward_to_loopback(80, target=BOARD_IP, connect_wait=0)}"
    page = f"{site}/config/tcp_en.html"
    browser.get(page)
    field = browser.find_element(By.NAME, "sys_contact")
    field.clear()
    field.send_keys("Desk 7")
    starts, mark = board.starts, board.mark()
    browser.find_element(By.CSS_SELECTOR,
                         f'input[type=submit][value="{ui_text("en", 266)}"]').click()
    board.wait_for_starts(starts + 1, timeout=60)
    board.wait_for_output(runner.BANNER, timeout=30, since=mark)

    def saved_page_shown():
        try:
            return (browser.current_url == page and browser.find_element(
                By.NAME, "sys_contact").get_attribute("value") == "Desk 7")
        except WebDriverException:  # the page is being replaced
            return False
    # Before the restart page's fallback refresh (45 s) could take it there.
    wait_until(saved_page_shown, "the saved page after the restart", timeout=35)
    assert not browser.current_url.startswith("chrome-error")
