"""Signals, the crash dump, shutdown and restart, and the button, on a host
board through the runner (which restarts printsrv after exit codes 1 and 2,
as the board's start script does)."""

import ftplib
import os
import re
import signal
import time

import pytest

import fw_image
import runner
from conftest import wait_until
from board_client import STORE_SIZE, button_presses, start_board, store_image
from test_firmware import CLIENT_IP, HTTP_PORT, expect_untouched, fetching_board, wait_listening
from test_ftp import in_client



def _status_mask(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    return 0


def _bit(sig):
    return 1 << (int(sig) - 1)


def wait_for_handlers(board, timeout=20):
    """Waits until printsrv has installed its handlers (they show in the
    kernel's caught-signal mask of the process)."""
    want = 0
    for sig in (signal.SIGINT, signal.SIGPIPE, signal.SIGTERM, signal.SIGSEGV):
        want |= _bit(sig)

    def installed():
        pid = board.pid
        try:
            return pid if pid and _status_mask(pid, "SigCgt") & want == want else None
        except FileNotFoundError:
            return None  # ended meanwhile

    return wait_until(installed, lambda: f"the signal handlers\n{board.tail()}", timeout)


def send_and_wait_delivered(board, pid, sig, timeout=10):
    """Sends one signal and waits until the process has taken it, so that the
    next one of the same kind is not merged with it."""
    os.kill(pid, sig)
    wait_until(lambda: not (_status_mask(pid, "ShdPnd") & _bit(sig)
                            or _status_mask(pid, "SigPnd") & _bit(sig)),
               f"signal {sig} delivered", timeout)


def test_sigint_restarts_with_exit_code_1_and_a_warm_start(board):
    pid = wait_for_handlers(board)
    os.kill(pid, signal.SIGINT)
    board.wait_for_starts(2, timeout=30)
    assert board.exit_codes[0] == 1
    assert "###### SIGINT ########" in board.output()
    assert board.read_board_file("/var/warmstart") is not None
    # The orderly stop removed "/tmp/alive": the new start counts no crash.
    board.wait_for_file("/etc/life", r"^2$")
    assert board.read_board_file("/etc/crash") is None


def test_sigsegv_dumps_exits_0_and_the_next_start_counts_a_crash(board):
    pid = wait_for_handlers(board)
    os.kill(pid, signal.SIGSEGV)
    assert board.wait_for_exit(timeout=30) == 0
    assert board.starts == 1  # exit code 0 is no restart
    log = board.output()
    # kill(2) gives code 0 (SI_USER); the address word is printed at full width.
    assert re.search(r"^Signal 11, errno 0, code 0, addr [0-9a-f]{16}$", log, re.M), board.tail()
    regs = re.findall(r"^([a-z0-9_ ]{10})=([0-9a-f]{16})$", log, re.M)
    assert [r[0].strip() for r in regs][:3] == ["trap_no", "error_code", "oldmask"]
    assert "rip" in [r[0].strip() for r in regs]
    assert re.search(r"^Stack: $\n^$\n^[0-9a-f]{16}: ([0-9a-f?]{16} ){4}$", log, re.M)
    assert re.search(r"^[0-9a-f]+-[0-9a-f]+ r-xp .*printsrv$", log, re.M)
    assert "[stack]" in log
    assert board.read_board_file("/tmp/alive") is not None
    board.start()
    board.wait_for_file("/etc/crash", r"^1$")
    assert board.read_board_file("/etc/life").strip() == "2"


def test_sigpipe_is_counted_and_sigterm_sigusr_are_ignored(board):
    pid = wait_for_handlers(board)
    for _ in range(3):
        send_and_wait_delivered(board, pid, signal.SIGPIPE)
    for sig in (signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2):
        send_and_wait_delivered(board, pid, sig)
    # Still the same process: the restart request is what ends it.
    assert board.pid == pid
    os.kill(pid, signal.SIGINT)
    board.wait_for_starts(2, timeout=30)
    assert board.exit_codes[0] == 1
    assert re.search(r"^shutdown: reason 2, 3 SIGPIPE signals$", board.output(), re.M)


def test_long_press_restores_factory_defaults(make_board):
    board = make_board()
    board.setup()
    board.board_file("/etc/params.dat").write_bytes(store_image({"sys_name": "front-desk", "passwd": "secret"}))
    board.start()
    wait_for_handlers(board)
    board.wait_for_button()
    board.wait_for_file("/etc/life", r"^1$")
    board.press_button("1")
    board.wait_for_starts(2, timeout=30)
    assert board.exit_codes[0] == 1
    assert "led lines=0xffffffff pattern=1 repeat=1" in board.read_board_file("/sim/gpio.log")
    assert board.board_file("/etc/params.dat").read_bytes() == b"\xff" * STORE_SIZE
    assert board.read_board_file("/var/warmstart") is not None
    # The counters were removed: the new start is the first one, without a crash.
    board.wait_for_file("/etc/life", r"^1$")
    assert board.read_board_file("/etc/crash") is None


BOARD_IP = runner.BOARD_ADDR.split("/")[0]


def test_short_press_prints_the_status_page(make_board):
    board = make_board(args=["-I", BOARD_IP])
    board.start()
    wait_for_handlers(board)
    board.wait_for_button()
    # The agent answers once the network is up.
    wait_until(lambda: button_presses(board) == "0",
               lambda: f"the press count 0: {button_presses(board)}", 30)
    mark = board.mark()
    board.press_button("0")
    board.wait_for_output(r"statuspage: no printer attached", since=mark, timeout=20)
    assert board.starts == 1 and board.running
    assert button_presses(board) == "1"


# --- The stop's bound -----------------------------------------------------------------------

# An HTTP server that answers the fetch's request with its head and the start
# of an image, then sends nothing more and keeps the connection.
STALLING_SERVER = r"""
import socket, sys, time
image = open(sys.argv[3], "rb").read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
c, _ = s.accept()
c.recv(4096)
c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + image[:1000])
time.sleep(300)
"""


# A browser's firmware upload that sends the start of an image and then
# nothing more, keeping its connection.
STALLING_UPLOAD = r"""
import socket, sys, time
image = open(sys.argv[2], "rb").read()
head = (b'--xyz\r\nContent-Disposition: form-data; name="binfile"; filename="fw.bin"\r\n'
        b"Content-Type: application/octet-stream\r\n\r\n")
body = head + image + b"\r\n--xyz--\r\n"
c = socket.create_connection((sys.argv[1], 80))
c.sendall(b"POST /cgibin/update HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n"
          b"Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: %d\r\n\r\n"
          % (sys.argv[1].encode(), sys.argv[1].encode(), len(body)) + head + image[:1000])
time.sleep(300)
"""


def stalled_web_upload(make_board, tmp_path):
    b = start_board(make_board, ports=(80,), max_restarts=0)
    (tmp_path / "fw.bin").write_bytes(fw_image.build(fw_image.payload_bytes(200000)))
    script = tmp_path / "upload.py"
    script.write_text(STALLING_UPLOAD)
    b.client_popen(["/usr/bin/python3", str(script), BOARD_IP, str(tmp_path / "fw.bin")])
    return b, None


def stalled_ftp_upload(make_board, tmp_path):
    """Logged in, binary, STOR binfile, and nothing sent: the reply the
    FTP client gets in the end is returned by the second function."""
    b = start_board(make_board, ports=(21,), max_restarts=0)

    def begin():
        ftp = ftplib.FTP(timeout=30)
        ftp.connect(BOARD_IP, 21)
        ftp.login()
        ftp.voidcmd("TYPE I")
        return ftp, ftp.transfercmd("STOR binfile")

    ftp, data = in_client(b, begin)

    def reply():
        try:
            return ftp.getresp()
        except ftplib.Error as e:
            return str(e)
        finally:
            data.close()
            ftp.close()
    return b, reply


def stalled_fetch(make_board, tmp_path):
    (tmp_path / "fw.bin").write_bytes(fw_image.build(fw_image.payload_bytes(200000)))
    script = tmp_path / "stall.py"
    script.write_text(STALLING_SERVER)

    def start_server(b):
        b.client_popen(["/usr/bin/python3", str(script), CLIENT_IP, str(HTTP_PORT),
                        str(tmp_path / "fw.bin")])
        wait_listening(b, HTTP_PORT)

    b = fetching_board(make_board, tmp_path, f"http://{CLIENT_IP}:{HTTP_PORT}/fw.bin",
                       start_server)
    return b, None


def hung_loader(make_board, tmp_path):
    # The IPsec policy loader hangs (the recorder waits 60 s) when the stop
    # has it flush the kernel's policies.
    b = start_board(make_board, files={"/sim/setkey.delay": "60\n"}, max_restarts=0)
    return b, None


@pytest.mark.parametrize("make, shown, cut", [
    (stalled_ftp_upload, r"^firmware: receiving an image$",
     r"^shutdown: the firmware image being received is cut after 0 bytes"),
    (stalled_fetch, r"^firmware: receiving an image$",
     r"^shutdown: the firmware image being received is cut after \d+ bytes"),
    (stalled_web_upload, r"^firmware: receiving an image$",
     r"^shutdown: the firmware image being received is cut after \d+ bytes"),
    (hung_loader, runner.BANNER,
     r"^stop_setkey\(\): /flash/setkey still running after \d+ ticks; killed"),
], ids=["ftp-upload", "fetch", "web-upload", "ipsec-loader"])
def test_a_stop_ends_within_the_bound_whatever_waits(make_board, tmp_path, make, shown, cut):
    b, reply = make(make_board, tmp_path)
    b.wait_for_output(shown, timeout=60)
    pid = wait_for_handlers(b)
    began = time.monotonic()
    os.kill(pid, signal.SIGINT)
    assert b.wait_for_exit(timeout=15) == 1, b.tail()
    took = time.monotonic() - began
    assert took < 10, f"the stop took {took:.1f} s\n{b.tail()}"
    assert re.search(cut, b.output(), re.M), b.tail()
    expect_untouched(b)  # the update partition as it was, no lock file
    if reply:
        # The sender is told its image was not taken, as a passing failure:
        # it may send it again once the board is back.
        assert reply().startswith("451 "), b.tail()
