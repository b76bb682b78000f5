"""The command lists that the WLAN configuration sends, recorded by the host
board's simulated supplicant, replayed to Debian's own `wpa_supplicant -D
wired` on the client's end of the WLAN veth: every field is taken ("OK")
except the ones a wired interface refuses by design (the group owner's P2P
commands).  So the lists keep to what the library really accepts."""

import os
import socket
import time

import pytest

import runner
from conftest import wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "297", "default_name": "PS-0815"}

SETTINGS = [
    # name, the stored settings
    ("group-owner", {}),
    ("wpa2-psk-roaming", {"wifi_mode": "1", "wifi_name": "home", "wifi_encrypt": "8",
                          "wifi_psk": "secret1234", "wifi_roaming": "on"}),
    ("wpa-tkip-hex-psk", {"wifi_mode": "1", "wifi_name": "office", "wifi_encrypt": "7",
                          "wifi_psk": "0123456789abcdef" * 4}),
    ("wep-hex-and-text", {"wifi_mode": "1", "wifi_name": "old", "wifi_encrypt": "1",
                          "wifi_keyid": "2", "wifi_wepkey1": "0x0102030405",
                          "wifi_wepkey2": "abcdefghijklm"}),
    ("adhoc-wep-shared", {"wifi_mode": "3", "wifi_name": "cell", "wifi_encrypt": "2",
                          "wifi_wepkey1": "12345"}),
    ("eap-peap", {"wifi_mode": "1", "wifi_name": "corp", "wifi_encrypt": "8",
                  "eap_auth_type": "6", "eap_auth_name": "user", "eap_auth_pwd": "pw",
                  "eap_auth_opt": "2", "eap_auth_anonymous_name": "anon"}),
    ("eap-md5-leap", {"wifi_mode": "1", "wifi_name": "corp", "wifi_encrypt": "0",
                      "eap_auth_type": "3", "eap_auth_name": "user", "eap_auth_pwd": "pw"}),
]

# Refused by a wired interface by design: it runs no P2P group.
REFUSED_BY_DESIGN = ("P2P_GROUP_ADD",)


def recorded(b):
    try:
        return b.board_file("/sim/wpa.log").read_text().splitlines()
    except FileNotFoundError:
        return []


class Control:
    """A datagram client of a control socket."""

    def __init__(self, path, local):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(local)
        self.sock.connect(path)
        self.sock.settimeout(5)

    def ask(self, command):
        self.sock.send(command.encode())
        while True:
            reply = self.sock.recv(4096).decode(errors="replace")
            if not reply.startswith("<"):  # an event of an attached monitor
                return reply.strip()


@pytest.mark.parametrize("name, params", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_command_list_is_taken_by_the_library(make_board, tmp_path, name, params):
    b = make_board(args=["-I", BOARD_IP], board_addr=None, product=PRODUCT, link_up=False,
                   wlan="wlan0", params=params)
    b.setup()
    b.board_file("/sim/phy").write_text("down\n")
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)
    wait_until(lambda: "AP_SCAN 1" in recorded(b) or "AP_SCAN 0" in recorded(b),
               "the configuration", 30)
    commands = recorded(b)
    first = commands.index("ADD_NETWORK")
    last = max(i for i, c in enumerate(commands) if c.startswith("AP_SCAN"))
    commands = commands[first:last + 1]

    ctrl = tmp_path / "ctrl"
    ctrl.mkdir()
    b.client_popen(["wpa_supplicant", "-D", "wired", "-i", b.client_wlan_ifname, "-C",
                    str(ctrl)])
    path = ctrl / b.client_wlan_ifname
    wait_until(path.exists, "Debian's wpa_supplicant's control socket", 15)
    c = Control(str(path), str(tmp_path / "client"))
    answers = [(command, c.ask(command)) for command in commands]
    assert answers[0] == ("ADD_NETWORK", "0")
    for command, answer in answers[1:]:
        want = "FAIL" if command.startswith(REFUSED_BY_DESIGN) else "OK"
        assert answer == want, (command, answer, answers)
