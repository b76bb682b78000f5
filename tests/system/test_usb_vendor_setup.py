"""The makers' set-ups of USB printers, end to end: simulated HP, Epson and
Prolific devices on the host board, jobs sent with nc to port 9100, the bytes
the printer took and the requests it logged checked."""

import functools
import os

import pytest

import runner
from board_client import jobs, send, start_board
import conftest

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
SESSION_UP = "dot4: port 0: session up"
HP_TRANSFERS = [f"vendor request 0x40 4 value 0x{v:04x} index 0 -> ok"
                for v in (0x0758, 0x0A1D, 0x0759, 0x0817, 0x05CE, 0x05CD)]
HP_HANDSHAKE = ["vendor request 0xc1 0 value 0x004e index 0 -> ok", "hp zero byte",
                "vendor request 0xc1 0 value 0x004d index 0 -> ok"]


# Every wait of these tests gives up after 40 s.
wait_until = functools.partial(conftest.wait_until, timeout=40)


def print_when_ready(board, data, timeout=120):
    """Sends the job until one completes: a port still in its set-up refuses
    jobs without printing anything of them.  Returns the completed job."""
    def completed():
        before = len(jobs(board))
        assert send(board, data).returncode == 0
        wait_until(lambda: len(jobs(board)) > before, "the job's end")
        return jobs(board)[-1][1:] if jobs(board)[-1][1] == "completed" else None

    return conftest.wait_until(completed, "a completed job", timeout)


def start(make_board, printer, session, product=PRODUCT, store=b""):
    session_pair = b"pp1_1284_4\0" + (b"on" if session else b"off") + b"\0"
    return start_board(make_board, session_pair + store, ports=(9100,), product=product,
                       usb_printers=[printer])


def in_order(log, lines):
    at = 0
    for line in lines:
        found = log.find(line, at)
        assert found >= 0, f"{line!r} not in order in:\n{log}"
        at = found + len(line)


def resets(board):
    return board.usb_log("p1").splitlines().count("reset")


def entry_requests(board):
    return board.usb_log("p1").count("epson entry request")


# name: (placement, pp1_1284_4, control before plug-in, log lines in order,
#        a session, Epson packet-mode requests)
CASES = {
    "hp 0a17": ("vid=0x03f0 pid=0x0a17 protocols=2,3 dot4=hp", True, None,
                HP_TRANSFERS + ["hp 1284.4 mode on", "session begins"], True, 0),
    "hp other": ("vid=0x03f0 pid=0x1234 protocols=2,3 dot4=hp", True, None,
                 HP_HANDSHAKE + ["hp 1284.4 mode on", "session begins"], True, 0),
    "hp 0211": ("vid=0x03f0 pid=0x0211 protocols=2,3 dot4=hp", True, None,
                ["session begins"], True, 0),
    "epson session": ("vid=0x04b8 dot4=epson", True, None,
                      ["epson entry request -> normal", "session begins"], True, 1),
    "epson raw": ("vid=0x04b8 dot4=epson", False, None, [], False, 0),
    "epson report": ("vid=0x04b8 dot4=epson", True, "epson entry report 40",
                     ["epson entry request -> report 40", "session begins"], True, 1),
}


@pytest.mark.parametrize("name", list(CASES))
def test_set_up_then_print_byte_exact(make_board, name):
    placement, session, before, lines, stacked, entries = CASES[name]
    board = start(make_board, f"p1 bus=3 port=1 plugged=no {placement}", session)
    if before:
        board.usb_control(f"p1 {before}")
    board.usb_control("p1 plug")
    data = os.urandom(50_000)
    if stacked:
        board.wait_for_output(SESSION_UP, timeout=60)
        assert send(board, data).returncode == 0
        wait_until(lambda: jobs(board), "the job's end")
        assert [j[1:] for j in jobs(board)] == [("completed", len(data))]
    else:
        assert print_when_ready(board, data) == ("completed", len(data))
    wait_until(lambda: board.usb_received("p1") == data, "the printed bytes")
    log = board.usb_log("p1")
    in_order(log, lines)
    assert entry_requests(board) == entries
    if name == "hp 0211" or not placement.startswith("vid=0x03f0"):
        assert "vendor request" not in log
    assert board.output().count(SESSION_UP) == (1 if stacked else 0)


def test_hp_printer_without_a_plain_interface_and_no_session_refuses_jobs(make_board):
    board = start(make_board, "p1 bus=3 port=1 vid=0x03f0 pid=0x1234 protocols=1,3", False)
    board.wait_for_output(r"usb port 0: .*pp1_1284_4", timeout=40)
    assert send(board, b"never printed\f").returncode == 0
    wait_until(lambda: jobs(board), "the job's end")
    assert jobs(board)[0][1] != "completed"
    assert board.usb_received("p1") == b""
    assert board.running


@pytest.mark.parametrize("length", [300, 65535])
def test_epson_answer_of_a_wrong_length_halts_the_port_until_replugged(make_board, length):
    board = start(make_board, "p1 bus=3 port=1 plugged=no vid=0x04b8 dot4=epson", True)
    board.usb_control(f"p1 epson entry length {length}")
    board.usb_control("p1 plug")
    wait_until(lambda: entry_requests(board) == 2, "both tries")
    assert send(board, b"never printed\f").returncode == 0
    wait_until(lambda: jobs(board), "the job's end")
    assert jobs(board)[0][1] != "completed"
    assert board.usb_received("p1") == b""
    assert SESSION_UP not in board.output()
    assert board.running  # no overrun (the sanitizers would end the program)

    board.usb_control("p1 epson entry normal")
    board.usb_control("p1 replug")
    board.wait_for_output(SESSION_UP, timeout=60)
    data = b"after the replug\f" * 100
    assert send(board, data).returncode == 0
    wait_until(lambda: len(jobs(board)) == 2, "the second job")
    assert jobs(board)[1][1:] == ("completed", len(data))
    assert board.usb_received("p1") == data


def test_prolific_bridge_is_reset_once_and_a_refused_claim_lets_go(make_board):
    board = start(make_board, "p1 bus=3 port=1 plugged=no vid=0x067b pid=0x0901", False,
                  product={"hw_project": "298", "hw_major": "1"}, store=b"pp1_ecp\0off\0")
    # The start claims once; the set-up's claim after its reset is refused.
    board.usb_control("p1 claim fail 2")
    board.usb_control("p1 plug")
    wait_until(lambda: "claim 0 -> refused" in board.usb_log("p1"), "the refused claim")
    # Let go, then taken again by the next pass, without a second reset.
    data = b"through the bridge\f" * 100
    assert print_when_ready(board, data) == ("completed", len(data))
    assert board.usb_received("p1") == data
    log = board.usb_log("p1")
    # The start's, the set-up's, the one of letting go, the next start's.
    assert resets(board) == 4, log
    assert "vendor request 0xc1 4 value 0x0003 index 0 -> ok" in log  # nibble mode, pp1_ecp off

    # Plugged again: only its start resets it.
    board.usb_control("p1 replug")
    assert print_when_ready(board, data) == ("completed", len(data))
    assert board.usb_received("p1") == data * 2
    assert resets(board) == 5
