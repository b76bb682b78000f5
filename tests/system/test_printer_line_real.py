"""The printer line at the device's own bounds: one row of each way in (raw,
LPD, IPP, ThinPrint), its stallers against a real client's job, which
prints byte-exact within the bound.  Raw runs on a board of its own beside
the others, since its three stallers hold its port three minutes.  And one
row of test_printer_line's trickling holders: a byte every 9 s."""

import os
import threading
import time

from conftest import wait_until
from board_client import send
from test_lpd import client_connect, finished, last_id
from test_printer_line import (KB, Stallers, boards, lprng, real_job,  # noqa: F401 (fixtures)
                               trickle_row)
from test_thinprint import Tp, block, header


def raw_row(board):
    """Three raw stallers on 9100 (no length: the stall bound is theirs)
    and nc's job; the time the job took."""
    data = b"the real raw job\n" * 50 + os.urandom(256).hex().encode()
    before = len(board.usb_received("p1"))
    stallers = Stallers(board, 9100, KB, 3)
    try:
        wait_until(lambda: KB in board.usb_received("p1")[before:], "a staller's data")
        began = time.monotonic()
        r = send(board, data, "-w", "300", timeout=300)
        assert r.returncode == 0, r
        wait_until(lambda: board.usb_received("p1")[before:].count(data) == 1,
                   "the raw job printed", timeout=300)
        return time.monotonic() - began
    finally:
        stallers.end()


def thinprint_row(board):
    """Thirty ThinPrint stallers that each send a print command for printer
    1 and a block before they are told to, then nothing; a real client's
    print; the time it took."""
    first = last_id(board, "thinprint")
    stallers = Stallers(board, 4000, header(7) + block(KB), 30)
    try:
        began = time.monotonic()
        c = Tp.__new__(Tp)
        c.sock = client_connect(board, 4000)
        c.sock.settimeout(200)
        assert c.recv(1) == b"\x94"
        c.sock.sendall(header(7))
        status = c.recv(1)
        deadline = time.monotonic() + 200
        while status == b"\x02" and time.monotonic() < deadline:
            status = c.recv(1)
        assert status == b"\x01"
        data = b"a real ThinPrint job\n" * 50 + os.urandom(256).hex().encode()
        c.print_blocks([data])
        job = wait_until(lambda: next((j for i, j in finished(board, "thinprint").items()
                                       if i > first and j["bytes"] == len(data)), None),
                         "the real ThinPrint job's end", timeout=200)
        assert job["state"] == "completed", job
        return time.monotonic() - began
    finally:
        stallers.end()


def test_at_the_devices_bounds_every_way_in_prints_behind_its_stallers(boards, lprng, tmp_path):
    """One row of each way in at the device's own bounds: raw on a board of
    its own (its three stallers hold it three minutes), LPD, IPP and
    ThinPrint one after the other on another, both boards at once."""
    raw_board, board = boards({}), boards({})
    took = {}

    failed = []

    def raw():
        try:
            took["raw"] = raw_row(raw_board)
        except BaseException as e:  # reported by the test's own thread
            failed.append(e)

    t = threading.Thread(target=raw)
    t.start()
    try:
        took["lpd"] = real_job(board, "lpd", lprng, tmp_path, 3, True, 60)
        took["ipp"] = real_job(board, "ipp", lprng, tmp_path, 3, True, 60)
        took["thinprint"] = thinprint_row(board)
    finally:
        t.join(timeout=400)
    if failed:
        raise failed[0]
    print("at the device's bounds:", {k: round(v, 1) for k, v in took.items()})
    assert took["thinprint"] <= 180, took
    assert took["raw"] <= 240, took


def test_at_the_devices_bounds_a_holder_trickling_a_byte_every_9_s_loses_the_printer(
        boards, lprng, tmp_path):
    """An IPP holder that sends a byte every 9 s, never silent for the 60 s
    bound: ipptool's job behind it prints within 90 s of the trickle's
    start."""
    trickle_row(boards({}), lprng, tmp_path, "ipp", 60, 90)
