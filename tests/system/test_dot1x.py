"""802.1X on the wired port with the real supplicant library: Debian's
hostapd (driver=wired, its internal EAP server) answers on the client's end
of the board's Ethernet veth, started with -B in the client namespace from
files this test writes, one hostapd per case (after a failure it holds the
port for a quiet period).  The board's control socket is asked with wpa_cli."""

import os
import re
import signal
import time

import pytest

import runner
from conftest import wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
BOARD_MAC = "02:00:5e:10:20:30"
USER, PASSWORD = "printer", "s3cret-Pw"


def hostapd_conf(d, users):
    (d / "eap_users").write_text(users)
    conf = d / "hostapd.conf"
    conf.write_text("\n".join([
        f"interface={runner.CLIENT_IFNAME}", "driver=wired", "ieee8021x=1",
        "eap_reauth_period=0", "use_pae_group_addr=1", "eap_server=1",
        f"eap_user_file={d / 'eap_users'}", "logger_stdout=-1", "logger_stdout_level=1", ""]))
    return conf


class Hostapd:
    """hostapd daemonized (-B) in the client namespace; stopped by its pid."""

    def __init__(self, board, d, users):
        self.d, self.pid_file, self.log = d, d / "hostapd.pid", d / "hostapd.log"
        r = board.client_run(["hostapd", "-B", "-P", str(self.pid_file), "-f", str(self.log),
                              "-t", str(hostapd_conf(d, users))], timeout=30)
        assert r.returncode == 0, r.stdout + r.stderr
        wait_until(self.pid_file.exists, "hostapd's pid file", 10)

    def text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        try:
            os.kill(int(self.pid_file.read_text().split()[0]), signal.SIGTERM)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass


def wpa_status(board):
    r = board.board_run(["wpa_cli", "-p", str(board.board_file("/var/wifi")), "-i",
                         runner.BOARD_IFNAME, "status"], timeout=10)
    return r.stdout


def eap_state(board):
    m = re.search(r"^EAP state=(\S+)", wpa_status(board), re.M)
    return m.group(1) if m else None


def start_board(make_board, params):
    b = make_board(args=["-I", BOARD_IP], board_addr=None, product={"ethaddr0": BOARD_MAC},
                   params=params)
    return b


CASES = [
    # name, the board's settings, hostapd's users, the EAP state wanted
    ("md5", {"eap_auth_type": "3", "eap_auth_name": USER, "eap_auth_pwd": PASSWORD},
     f'"{USER}" MD5 "{PASSWORD}"\n', "SUCCESS"),
    ("md5-wrong-password", {"eap_auth_type": "3", "eap_auth_name": USER,
                            "eap_auth_pwd": "not-it"},
     f'"{USER}" MD5 "{PASSWORD}"\n', "FAILURE"),
]


@pytest.mark.parametrize("name, params, users, want", CASES, ids=[c[0] for c in CASES])
def test_wired_8021x(make_board, tmp_path, name, params, users, want):
    b = start_board(make_board, params)
    b.setup()
    peer = Hostapd(b, tmp_path, users)
    try:
        b.start()
        b.wait_for_output(runner.BANNER, timeout=30)
        b.wait_for_output(r"supplicant: wired driver on eth0", timeout=30)
        wait_until(lambda: eap_state(b) == want, f"EAP state {want}\n{wpa_status(b)}"
                   f"\n{peer.text()}\n{b.tail()}", 40)
        authorized = f"STA {BOARD_MAC} IEEE 802.1X: authorizing port"
        if want == "SUCCESS":
            wait_until(lambda: authorized in peer.text(), "hostapd authorizes the board", 10)
        else:
            assert authorized not in peer.text()
            # The board keeps serving.
            r = b.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              f"http://{BOARD_IP}/"], timeout=20)
            assert r.stdout in ("200", "401", "302"), r.stdout
    finally:
        peer.stop()


def test_stop_ends_the_wired_supplicant_in_its_thread(make_board, tmp_path):
    # The runner's stop (SIGINT) stays the program's: the supplicant's thread
    # takes no signal, is told TERMINATE and ends, and printsrv ends as usual.
    b = start_board(make_board, CASES[0][1])
    b.setup()
    peer = Hostapd(b, tmp_path, CASES[0][2])
    try:
        b.start()
        b.wait_for_output(runner.BANNER, timeout=30)
        wait_until(lambda: eap_state(b) == "SUCCESS", f"EAP success\n{b.tail()}", 40)
        mark = b.mark()
        began = time.monotonic()
        assert b.stop(timeout=15) == 1
        assert time.monotonic() - began < 10
        out = b.output(mark)
        assert "wlan: TERMINATE sent to the supplicant on eth0" in out
        assert re.search(r"supplicant: thread ended \(0\)", out), out
        assert "wlan: supplicant ended" in out
        assert not b.board_file(f"/var/wifi/{runner.BOARD_IFNAME}").exists()
    finally:
        peer.stop()
