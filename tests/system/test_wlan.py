"""WLAN control on a host board with a WLAN interface (the runner's veth named
like -w) and Ethernet without link, so that the WLAN is the active medium.
The supplicant behind it is the host board's simulated one: it records every
command in sim/wpa.log and is scripted through sim/wpa_script.  Product 297,
whose WLAN LED requests (lines 0x8) appear in sim/gpio.log."""

import json
import re
import shutil
import signal
import tempfile
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import kept, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "297", "default_name": "PS-0815"}
# Scan results are fresh for 15 s on the board, and the statistics wait 15 s
# for a scan's results (the unit tests keep both); this board's are fresh for
# 5 s, and its statistics wait 3 s.
SCAN_FRESH_TICKS = 500


def led(pattern, repeat, mode):
    return f"led lines=0x8 pattern={pattern} repeat={repeat} mode={mode} period=200"


LED_GROUP_OWNER = led(-2139062144, -1, 1)
LED_STATION_JOINED = led(2139062143, -1, 1)
LED_WPS = led(170, 255, 1)
LED_STARTING = led(858993459, -1, 1)


def wait_for(pred, what, board, timeout=20):
    wait_until(pred, lambda: f"{what}\n{board.tail()}", timeout)


def wlan_led(board):
    """The last request for the WLAN LED's line: its state now.  Other LEDs
    (the link's) may write after it at any time."""
    lines = [line for line in text(board, "/sim/gpio.log").splitlines()
             if line.startswith("led lines=0x8 ")]
    return lines[-1] if lines else None


def text(board, path):
    try:
        return board.board_file(path).read_bytes().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def commands(board):
    return text(board, "/sim/wpa.log").splitlines()


@pytest.fixture(scope="module")
def board():
    # A board root of 92 bytes: the supplicant's control socket
    # "<root>/var/wifi/wlan0" is 107 bytes, as long as a socket address
    # takes, and every test here reaches the supplicant through it.
    top = Path(tempfile.mkdtemp(prefix="printsrv-wlan-", dir="/tmp"))
    workdir = top / ("w" * (92 - len(str(top)) - len("//root")))
    assert len(str(workdir / "root" / "var/wifi/wlan0")) == 107
    try:
        # The PHY reports no link.
        b = start_board(workdir, files={"/sim/phy": "down\n"}, product=PRODUCT, link_up=False,
                        wlan="wlan0", env={"PRINTSRV_WLAN_SCAN_FRESH_TICKS": str(SCAN_FRESH_TICKS),
                                           "PRINTSRV_WLAN_SCAN_WAIT_TICKS": "300"})
        with kept(b, 40):
            wait_for(lambda: "AP_SCAN 1" in commands(b), "the network is configured", b, 30)
            b.wait_for_button()
            # The web pages and the FTP status file are asked for: the network
            # is up first.
            b.wait_for_output(r"^net_init_task: network ready on wlan0$", timeout=60)
            yield b
    finally:
        shutil.rmtree(top, ignore_errors=True)


def test_group_owner_is_configured_and_shown(board):
    # wifi_mode 4 (the default): the device runs its own group.
    got = commands(board)
    assert got[:2] == ["ATTACH", "ADD_NETWORK"]
    want = ["SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt NONE", 'SET_NETWORK 0 ssid ""',
            "SET_NETWORK 0 scan_ssid 1", "SET device_name PS-0815",
            "SET device_type 1-0050F204-1", "P2P_GROUP_ADD", "SCAN", "ENABLE_NETWORK 0",
            "AP_SCAN 1"]
    assert got[2:2 + len(want)] == want
    assert LED_GROUP_OWNER in text(board, "/sim/gpio.log")


def test_events_drive_the_led(board):
    board.board_file("/sim/gpio.log").write_text("")
    board.wpa_script("event AP-STA-CONNECTED 02:00:00:00:00:01")
    wait_for(lambda: LED_STATION_JOINED in text(board, "/sim/gpio.log"), "LED 7", board)
    board.wpa_script("event P2P-GROUP-STARTED wlan0 GO ssid=\"DIRECT-xy\"")
    wait_for(lambda: wlan_led(board) == LED_GROUP_OWNER, "LED 6", board)


def test_script_lines_the_supplicant_does_not_know_fail_their_caller(board):
    for line in ("no-such-line", "answer without a tab", "cred 6e6574"):
        with pytest.raises(runner.RunnerError,
                           match=rf"simulated WLAN supplicant refused control line '{line}'"):
            board.wpa_script(line)


def test_button_runs_wps_once_and_its_timeout_restores_the_group(board):
    board.board_file("/sim/wpa.log").write_text("")
    board.press_button("0")
    wait_for(lambda: "WPS_PBC" in commands(board), "WPS_PBC", board)
    assert commands(board)[:3] == ["AP_SCAN 1", "P2P_GROUP_REMOVE wlan0", "WPS_PBC"]
    wait_for(lambda: LED_WPS in text(board, "/sim/gpio.log"), "LED 4", board)
    # A second press while the run is active sends nothing.  The press is
    # taken once the status page it also asks for says there is no printer;
    # the WPS run, started by the same press before it, has looked by then.
    board.board_file("/sim/wpa.log").write_text("")
    mark = board.mark()
    board.press_button("0")
    board.wait_for_output(r"^statuspage: no printer attached", since=mark, timeout=30)
    assert "WPS_PBC" not in commands(board)
    board.wpa_script("event WPS-TIMEOUT ")
    wait_for(lambda: "P2P_GROUP_ADD" in commands(board), "P2P_GROUP_ADD", board)
    wait_for(lambda: wlan_led(board) == LED_GROUP_OWNER, "LED 6", board)


def test_texts_from_the_air_are_escaped_and_the_survey_is_bounded(board):
    board.board_file("/sim/wpa_status").write_text(
        "wpa_state=COMPLETED\nssid=<script>x</script>\n")
    r = board.board_run(["curl", "-s", "--max-time", "20",
                         f"http://{BOARD_IP}/status/general_en.html"])
    assert "&lt;script&gt;x&lt;/script&gt;" in r.stdout
    assert "<script>x" not in r.stdout
    # The FTP status file asks for a scan; no results come, and the answer
    # comes at the end of the wait for them all the same.
    board.board_file("/sim/wpa.log").write_text("")
    r = board.board_run(["curl", "-s", "--max-time", "40", f"ftp://{BOARD_IP}/netstat"],
                        timeout=60)
    assert r.returncode == 0, r.stderr
    assert "SCAN" in commands(board)


WLAN_ROWS = "1.3.6.1.4.1.4871.2.11"


def wlan_rows(board):
    """wvlan_level, wvlan_status and wvlan_current_name as the MIB gives them."""
    r = board.client_run(["snmpget", "-v1", "-c", "wombat", "-On", "-Oqv", "-t", "10", "-r", "0",
                         BOARD_IP] + [f"{WLAN_ROWS}.{n}.0" for n in (8, 10, 12)])
    return [v.strip('"') for v in r.stdout.splitlines()]


def test_wlan_rows_of_the_mib_follow_the_supplicant(board):
    bssid = "02:00:00:00:00:aa"
    board.board_file("/sim/wpa_status").write_text(
        f"bssid={bssid}\nssid=HomeNet\nwpa_state=COMPLETED\n")
    bss = board.board_file("/sim/wpa_bss")
    bss.mkdir(exist_ok=True)
    (bss / bssid).write_text(f"bssid={bssid}\nfreq=2412\nlevel=-47\nssid=HomeNet\n")
    board.wpa_script(f"event CTRL-EVENT-BSS-ADDED 7 {bssid}")
    wait_for(lambda: f"BSS {bssid}" in commands(board), "the station asked for", board)
    board.wpa_script(f"event CTRL-EVENT-CONNECTED - Connection to {bssid} completed")
    wait_for(lambda: wlan_rows(board) == ["-47", "4", "HomeNet"], "the rows", board)
    r = board.board_run(["curl", "-s", "--max-time", "20",
                         f"http://{BOARD_IP}/status/general_en.html"])
    assert "HomeNet" in r.stdout
    board.wpa_script("event CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:00:aa reason=3")
    wait_for(lambda: wlan_rows(board)[1] == "1", "the state after the disconnection", board)
    board.wpa_script("event P2P-GROUP-STARTED wlan0 GO ssid=\"DIRECT-xy\"")
    wait_for(lambda: wlan_rows(board)[1] == "6", "the group's state", board)


def test_scan_action_asks_at_most_one_scan_while_results_are_fresh(board):
    """cgibin/scanwifi asks the supplicant for a scan unless results came
    within the bound or a scan it asked for is still pending."""
    def scans_after(mark):
        return commands(board)[mark:].count("SCAN")

    def scan_action():
        board.board_run(["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-d", "",
                         f"http://{BOARD_IP}/cgibin/scanwifi_en"])

    def results(n):
        """Scan results, then a station the board asks for: once it has
        asked, it has taken the results before it."""
        bssid = f"02:00:00:00:01:{n:02x}"
        board.wpa_script("event CTRL-EVENT-SCAN-RESULTS ")
        board.wpa_script(f"event CTRL-EVENT-BSS-ADDED {n} {bssid}")
        wait_for(lambda: f"BSS {bssid}" in commands(board), "the scan results taken", board)

    results(1)
    mark = len(commands(board))
    scan_action()  # the results are fresh
    assert scans_after(mark) == 0
    # Once they are older than the bound, one action asks for a scan.
    wait_for(lambda: scan_action() or scans_after(mark), "SCAN", board)
    assert scans_after(mark) == 1
    scan_action()  # that scan is pending
    assert scans_after(mark) == 1
    results(2)
    scan_action()  # its results are fresh
    assert scans_after(mark) == 1


def test_wps_credential_is_checked_stored_and_restarts(board):
    starts = board.starts
    # A 7-character passphrase is refused: nothing stored, no restart.
    board.wpa_script("cred 6e6574 20 08 1 31323334353637")
    board.wait_for_output(r"WPS: credential refused \(passphrase\)", timeout=20)
    assert board.starts == starts
    before = len(commands(board))
    board.wpa_script("cred 686f6d65 20 08 1 73656372657431323334")
    board.wait_for_starts(starts + 1, timeout=60)
    store = board.board_file("/etc/params.dat").read_bytes()
    for pair in (b"wifi_mode\x001\x00", b"wifi_name\x00home\x00", b"wifi_encrypt\x008\x00",
                 b"wifi_psk\x00secret1234\x00"):
        assert pair in store

    # The next start joins that network as a station; its key never shows in
    # the log.  Its commands are those after the stop's TERMINATE (the next
    # start may have sent them all before this test looks).
    def next_run():
        got = commands(board)[before:]
        return got[got.index("TERMINATE") + 1:] if "TERMINATE" in got else []

    wait_for(lambda: "AP_SCAN 1" in next_run(), "the new configuration", board, 60)
    assert 'SET_NETWORK 0 psk "secret1234"' in next_run()
    assert "SET_NETWORK 0 mode 0" in next_run()
    assert "secret1234" not in board.output()


def test_stop_terminates_the_supplicant(board):
    board.board_file("/sim/wpa.log").write_text("")
    board.stop(timeout=20)
    assert "TERMINATE" in commands(board)
    assert re.search(r"wlan: supplicant ended", board.output())


def board_answers_on_wlan(b):
    """Whether the board answers an ARP request for its address that comes
    in on its WLAN interface (sent from the far end, vwlan0): the interface
    is up, holds the address and has its link."""
    r = b.client_run(["arping", "-c", "1", "-w", "2", "-s", runner.CLIENT_ADDR.split("/")[0],
                      "-I", b.client_wlan_ifname, BOARD_IP], timeout=30)
    return r.returncode == 0


def test_a_late_association_is_taken_up_and_a_restart_brings_the_wlan_up_again():
    """The far end of the WLAN stays down (no association) until after the
    bring-up gave up waiting for the link: the board goes on and is on the
    air once the link comes.  After a restart, whose stop took the interface
    down, the supplicant brings it up again."""
    top = Path(tempfile.mkdtemp(prefix="printsrv-wlan-", dir="/tmp"))
    try:
        b = start_board(top / "late", files={"/sim/phy": "down\n"}, product=PRODUCT,
                        link_up=False, wlan="wlan0", start=False,
                        env={"PRINTSRV_NET_LINK_WAIT_TICKS": "100"})
        with kept(b, 40):
            b.client_run(["ip", "link", "set", b.client_wlan_ifname, "down"], check=True)
            # The kernel takes the lost carrier into the interface's state a
            # moment later: the board starts once it shows.
            wait_until(lambda: json.loads(b.board_run(["ip", "-j", "link", "show", "wlan0"],
                                                      check=True).stdout)[0]["operstate"]
                       != "UP", "the WLAN without link")
            b.start()
            b.wait_for_output(r"^net_init_task: no link on wlan0 after 100 ticks; going on$",
                              timeout=60)
            b.wait_for_output(r"^net_init_task: network ready on wlan0$", timeout=30)
            b.client_run(["ip", "link", "set", b.client_wlan_ifname, "up"], check=True)
            wait_for(lambda: board_answers_on_wlan(b), "the board on its late WLAN link", b, 60)

            starts, mark = b.starts, b.mark()
            b.signal(signal.SIGINT)  # exit 1: the runner starts it again
            b.wait_for_starts(starts + 1, timeout=60)
            b.wait_for_output(r"^net_init_task: network ready on wlan0$", timeout=60, since=mark)
            assert "no link on wlan0" not in b.output(mark)
            wait_for(lambda: board_answers_on_wlan(b), "the board on its WLAN after the restart",
                     b, 60)
    finally:
        shutil.rmtree(top, ignore_errors=True)
