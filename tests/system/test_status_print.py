"""The status page printed by a short press of the simulated button, as the
simulated USB printer receives it: its language, layout and end, and the
logical printer lp1 left as it was."""

import time

import pytest

import runner
from conftest import REPO, param_store, printsrv_binary, ui_text

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}


def edition_text(text_id, lang):
    for line in (REPO / "data" / "ui_texts" / "editions.tsv").read_text().splitlines():
        fields = line.split("\t")
        if len(fields) == 4 and fields[0] == str(text_id) and fields[1] == "vyr" \
                and fields[2] in (lang, "*"):
            if fields[2] == lang:
                return fields[3]
            fallback = fields[3]
    return fallback


def printed_page(make_board, pairs, cmd="PJL,PCL"):
    b = make_board(product=PRODUCT, board_addr=None, args=["-I", BOARD_IP],
                   usb_printers=[f"p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:{cmd};"])
    b.setup()
    b.board_file("/etc/params.dat").write_bytes(param_store(pairs))
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    # Once the printer is attached (its model shows on the port page), one
    # short press prints one page.
    deadline = time.monotonic() + 30
    while "Laser 9" not in b.client_run(
            ["curl", "-s", f"http://{BOARD_IP}/status/pport_en.html"]).stdout:
        assert time.monotonic() < deadline, b.tail()
        time.sleep(0.3)
    b.press_button("0")
    out = b.board_file("/sim/usb/p1.out")
    deadline = time.monotonic() + 30
    data, still = b"", 0
    while not data or still < 10:  # two seconds without more bytes
        assert time.monotonic() < deadline, (data[-300:], b.tail())
        time.sleep(0.2)
        now = out.read_bytes() if out.exists() else b""
        still = still + 1 if now == data else 0
        data = now
    return b, data.decode("utf-8", "replace")


@pytest.mark.parametrize("lang,page_lang", [("de", "de"), ("fr", "en")])
def test_page_in_german_or_english_in_the_wide_layout(make_board, lang, page_lang):
    b, page = printed_page(make_board, {"language": lang})
    assert page.startswith(edition_text(19, page_lang) + "\r\n"), page[:200]
    assert f"{ui_text(page_lang, 466)} " in page
    assert ui_text(page_lang, 467) in page and ui_text(page_lang, 62) in page
    assert "-" * 63 + "\r\n" in page and "-" * 64 not in page
    assert "Bonjour" in page
    assert page.endswith("\f")
    # lp1 is as it was: a raw job through it arrives unchanged.
    b.client_run(["sh", "-c", f"printf 'RAW\\nJOB' | nc -N {BOARD_IP} 9100"], timeout=30)
    out = b.board_file("/sim/usb/p1.out")
    deadline = time.monotonic() + 20
    while not out.read_bytes().endswith(b"RAW\nJOB"):
        assert time.monotonic() < deadline, out.read_bytes()[-100:]
        time.sleep(0.2)


def test_label_printer_gets_the_narrow_layout(make_board):
    _, page = printed_page(make_board, {}, cmd="ZPL")
    assert "-" * 47 in page and "-" * 48 not in page
    assert "Bonjour" not in page
    assert edition_text(456, "en") not in page  # the copyright line alone


def test_no_printer_prints_nothing(make_board):
    b = make_board(product=PRODUCT, board_addr=None, args=["-I", BOARD_IP], usb_printers=[])
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    deadline = time.monotonic() + 20
    while True:  # the button is read once the board has opened it
        try:
            b.press_button("0")
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.2)
    b.wait_for_output(r"statuspage: no printer attached, nothing printed", timeout=20)
    assert b.running
    assert not b.board_file("/sim/usb/p1.out").exists()
