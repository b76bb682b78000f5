"""The status page printed by a short press of the simulated button, as the
simulated USB printer receives it: its language, layout and end, and the
logical printer lp1 left as it was."""

import subprocess
import time

import pytest

import runner
from board_client import button_presses
from conftest import REPO, param_store, ui_text, wait_until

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


def printed_page(make_board, pairs, cmd="PJL,PCL", product=PRODUCT):
    b = make_board(product=product, board_addr=None, args=["-I", BOARD_IP],
                   usb_printers=[f"p1 bus=3 port=1 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:{cmd};"])
    b.setup()
    b.board_file("/etc/params.dat").write_bytes(param_store(pairs))
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    # Once the printer is attached (its model shows on the port page), one
    # short press prints one page.
    wait_until(lambda: "Laser 9" in b.client_run(
        ["curl", "-s", f"http://{BOARD_IP}/status/pport_en.html"]).stdout, "the printer's model")
    b.wait_for_button()
    b.press_button("0")
    return b, settled_output(b, "p1").decode("utf-8", "replace")


def settled_output(b, printer):
    """What the printer received, once two seconds went by without more."""
    out = b.board_file(f"/sim/usb/{printer}.out")
    seen = {"data": b"", "since": time.monotonic()}

    def settled():
        now = out.read_bytes() if out.exists() else b""
        if now != seen["data"]:
            seen.update(data=now, since=time.monotonic())
        return now if now and time.monotonic() - seen["since"] >= 2 else None

    return wait_until(settled, lambda: f"the printed bytes to settle: {seen['data'][-300:]!r}"
                      f"\n{b.tail()}", 30)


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
    wait_until(lambda: out.read_bytes().endswith(b"RAW\nJOB"),
               lambda: f"the raw job: {out.read_bytes()[-100:]!r}", 20)


def test_label_printer_gets_the_narrow_layout(make_board):
    _, page = printed_page(make_board, {}, cmd="ZPL")
    assert "-" * 47 in page and "-" * 48 not in page
    assert "Bonjour" not in page
    assert edition_text(456, "en") not in page  # the copyright line alone


def test_no_printer_prints_nothing(make_board):
    b = make_board(product=PRODUCT, board_addr=None, args=["-I", BOARD_IP], usb_printers=[])
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    b.wait_for_button()
    b.press_button("0")
    b.wait_for_output(r"statuspage: no printer attached, nothing printed", timeout=20)
    assert b.running
    assert not b.board_file("/sim/usb/p1.out").exists()


def test_postscript_printer_gets_the_page_in_postscript(make_board):
    _, page = printed_page(make_board, {}, cmd="PJL,PostScript")
    assert ") show\n" in page and "showpage\n" in page and page.endswith("\x04"), page[-200:]
    assert "\r\n" not in page


DATAMAX_END = "\rQ0001\rE\r"
ZPL_END = "^PQ1,0,1,Y\r\n^XZ\r\n"


@pytest.mark.parametrize("cmd,forms", [("PJL,PCL", [DATAMAX_END, ZPL_END]),
                                       ("ESC/POS", [])])
def test_label_edition_prints_both_label_forms_except_on_esc_pos(make_board, cmd, forms):
    _, page = printed_page(make_board, {}, cmd=cmd, product={**PRODUCT, "hw_project": "297"})
    ends = [e for e in (DATAMAX_END, ZPL_END) if e in page]
    assert ends == forms, page[-300:]
    if forms:
        assert page.index(DATAMAX_END) < page.index("^XA") and page.endswith(ZPL_END)
    else:
        assert page.endswith("\f") and page.count("-" * 63 + "\r\n") >= 1


def test_page_goes_to_the_printer_found_and_leaves_a_running_job_alone(make_board):
    """Three USB ports, the only printer on the third: the page goes there.
    Then a printer on lp1's own port: a raw job through lp1 that is running
    while the button is pressed arrives unchanged (bare line feeds stay);
    the port is busy, so that press prints nothing."""
    b = make_board(product={**PRODUCT, "printer_ports": "3", "device_types": "UUU",
                            "usb_ports_phy": "3"},
                   board_addr=None, args=["-I", BOARD_IP],
                   usb_printers=["p1 bus=3 port=1 pjl=off plugged=no id=MFG:Acme;MDL:Jet 1;CMD:PCL;",
                                 "p3 bus=2 port=2 hub=2 pjl=off id=MFG:Acme;MDL:Laser 9;CMD:PCL;"])
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)

    def wait_model(model):
        wait_until(lambda: model in b.client_run(
            ["curl", "-s", f"http://{BOARD_IP}/status/pport_en.html"]).stdout, f"model {model}")

    wait_model("Laser 9")
    b.wait_for_button()
    b.press_button("0")
    page = settled_output(b, "p3")
    assert page.startswith(edition_text(19, "en").encode()) and page.endswith(b"\f"), page[:200]

    b.usb_control("p1 plug")
    wait_model("Jet 1")
    # The job's last part goes only once the board took the press.
    sender = b.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=subprocess.PIPE)
    sender.stdin.write(b"FIRST\nPART\n")
    sender.stdin.flush()
    out = b.board_file("/sim/usb/p1.out")
    wait_until(lambda: out.exists() and out.read_bytes().startswith(b"FIRST"), "the job's start")
    presses = int(wait_until(lambda: (n := button_presses(b)).isdigit() and n, "the press count"))
    b.press_button("0")
    wait_until(lambda: button_presses(b) == str(presses + 1), "the second press taken")
    sender.stdin.write(b"LAST\n")
    sender.stdin.close()
    sender.wait(timeout=30)
    assert settled_output(b, "p1") == b"FIRST\nPART\nLAST\n"
    assert settled_output(b, "p3") == page
