"""A simulated USB printer on the host board: found in the usbfs tree,
attached by its printer port, asked for its device ID and status, detached
when it is unplugged and attached again when it comes back."""

import concurrent.futures
import re

import pytest

import runner
from board_client import wait_usb_log

# A board with a USB connector map (project 303, hardware 1): the printer on
# bus 3, root port 1 is USB port 0 there.
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"


def test_printer_is_attached_polled_and_attached_again_after_replug(make_board):
    board = make_board(product=PRODUCT, usb_printers=[PRINTER])
    board.start()
    wait_usb_log(board, "p1", r"^claim 0$")
    wait_usb_log(board, "p1", r"^get_device_id 1023 -> \d+ \(length \d+\)$")
    wait_usb_log(board, "p1", r"^get_port_status -> 0x18$")
    board.usb_control("p1 paperout")
    wait_usb_log(board, "p1", r"^get_port_status -> 0x38$")

    board.usb_control("p1 unplug")
    wait_usb_log(board, "p1", r"^close$")  # the port let go of the device file
    board.usb_control("p1 plug")
    wait_usb_log(board, "p1", r"^claim 0$", count=2, timeout=40)
    assert board.running
    assert board.usb_received("p1") == b""


def test_control_lines_are_in_effect_when_the_call_returns_and_refused_ones_fail(make_board):
    board = make_board(product=PRODUCT, usb_printers=[PRINTER])
    board.start()
    wait_usb_log(board, "p1", r"^claim 0$")
    # Applied before the call returns: the device logged it already.
    board.usb_control("p1 paperout")
    assert "\ncontrol paperout\n" in board.usb_log("p1")
    # A command or printer the device does not know, and a number it cannot
    # read (never taken as 0).
    for line in ("p1 no-such-command", "p9 unplug", "p1 write sideways", "p1 write eproto x",
                 "p1 write short", "p1 write short 100 twice", "p1 portstatus 0x100",
                 "p1 devid empty soon", "p1 pjlstatus READY", "p1 vendor fail x",
                 "p1 vendor fail 256", "p1 claim fail twice", "p1 epson declare 70000",
                 "p1 epson entry report 300", "p1 epson entry length", "p1 epson entry bad 3",
                 "p1 prolific regs 0g000000", "p1 dot4 mib counter 1 x",
                 "p1 dot4 mib pages 5x", "p1 dot4 mib refuse 8,x",
                 "p1 dot4 request set 1.3.6.1.2.1.1.5.0 int 7x"):
        with pytest.raises(runner.RunnerError,
                           match=rf"simulated USB device refused control line '{line}'"):
            board.usb_control(line)
    board.usb_control("p1 paperin")
    assert "\ncontrol paperin\n" in board.usb_log("p1")

    # Long lines from several threads at once, more than the FIFO holds:
    # each goes in whole (in several writes), none mixed with another's, and
    # each is answered.
    def send_long(tag):
        for n in range(6):
            board.sim_ask(board.board_file("/sim/usb/control"), "simulated USB device",
                          f"p1 asset {tag}{n}:" + tag * 20_000, timeout=20)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for f in [pool.submit(send_long, tag) for tag in "ABCD"]:
            f.result()
    # The device's log cuts a line short, but never mixes two.
    assets = re.findall(r"^control asset (.*)$", board.usb_log("p1"), re.M)
    assert all(re.fullmatch(r"([A-D])\d:\1+", a) for a in assets), assets
    assert sorted(a[:2] for a in assets) == sorted(f"{t}{n}" for t in "ABCD" for n in range(6))


def test_no_usbfs_without_simulated_printers(make_board):
    board = make_board(product=PRODUCT)
    board.start()
    board.wait_for_output(r"S T A R T")
    assert not board.board_file("/dev/bus/usb").exists()
    assert board.running
