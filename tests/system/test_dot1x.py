"""802.1X on the wired port with the real supplicant library: Debian's
hostapd (driver=wired, its internal EAP server) answers on the client's end
of the board's Ethernet veth, started with -B in the client namespace from
files this test writes, one hostapd per case (after a failure it holds the
port for a quiet period).  The board's control socket is asked with wpa_cli."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
BOARD_MAC = "02:00:5e:10:20:30"
USER, PASSWORD = "printer", "s3cret-Pw"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, hostapd's server certificate and the device's own key and
    certificate, both from that CA."""
    d = tmp_path_factory.mktemp("certs")

    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "30", "-subj", "/CN=Test Root")
    for name, cn in (("server", "radius.example"), ("device", "PS-0815")):
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
            f"{name}.csr", "-subj", f"/CN={cn}")
        ssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-out", f"{name}.pem")
    return d


def hostapd_conf(d, users, certs):
    (d / "eap_users").write_text(users)
    conf = d / "hostapd.conf"
    conf.write_text("\n".join([
        f"interface={runner.CLIENT_IFNAME}", "driver=wired", "ieee8021x=1",
        "eap_reauth_period=0", "use_pae_group_addr=1", "eap_server=1",
        f"eap_user_file={d / 'eap_users'}", "logger_stdout=-1", "logger_stdout_level=1",
        f"ca_cert={certs / 'ca.pem'}", f"server_cert={certs / 'server.pem'}",
        f"private_key={certs / 'server.key'}",
        "pac_opaque_encr_key=000102030405060708090a0b0c0d0e0f",
        "eap_fast_a_id=101112131415161718191a1b1c1d1e1f", "eap_fast_a_id_info=test server",
        "eap_fast_prov=3", "pac_key_lifetime=604800", "pac_key_refresh_time=86400", ""]))
    return conf


class Hostapd:
    """hostapd daemonized (-B) in the client namespace; stopped by its pid."""

    def __init__(self, board, d, users, certs):
        self.d, self.pid_file, self.log = d, d / "hostapd.pid", d / "hostapd.log"
        r = board.client_run(["hostapd", "-B", "-P", str(self.pid_file), "-f", str(self.log),
                              "-t", str(hostapd_conf(d, users, certs))], timeout=30)
        assert r.returncode == 0, r.stdout + r.stderr
        wait_until(self.pid_file.exists, "hostapd's pid file")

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


def dot1x_board(make_board, params):
    """A board (not yet started) with the pairs stored and the MAC address
    the authenticator's table knows."""
    return make_board(args=["-I", BOARD_IP], board_addr=None, product={"ethaddr0": BOARD_MAC},
                      params=params)


MD5 = {"eap_auth_type": "3", "eap_auth_name": USER, "eap_auth_pwd": PASSWORD}
INNER = {"eap_auth_name": USER, "eap_auth_pwd": PASSWORD}
CASES = [
    # name, the board's settings, hostapd's users, the EAP state wanted
    ("md5", MD5, f'"{USER}" MD5 "{PASSWORD}"\n', "SUCCESS"),
    ("md5-wrong-password", {**MD5, "eap_auth_pwd": "not-it"}, f'"{USER}" MD5 "{PASSWORD}"\n',
     "FAILURE"),
    # PEAP with MSCHAPv2 inside (MD4 of the thread's own legacy provider); the
    # server is checked against the root "cert_root.pem".
    ("peap-mschapv2", {**INNER, "eap_auth_type": "6", "eap_auth_opt": "2"},
     f'* PEAP\n"{USER}" MSCHAPV2 "{PASSWORD}" [2]\n', "SUCCESS"),
    ("ttls-pap", {**INNER, "eap_auth_type": "5", "eap_auth_opt": "3",
                  "eap_auth_anonymous_name": "anonymous"},
     f'* TTLS\n"{USER}" TTLS-PAP "{PASSWORD}" [2]\n', "SUCCESS"),
    ("ttls-md5", {**INNER, "eap_auth_type": "5", "eap_auth_opt": "4"},
     f'* TTLS\n"{USER}" MD5 "{PASSWORD}" [2]\n', "SUCCESS"),
    # TLS with the device's own key and certificate (identity: its subject).
    ("tls", {"eap_auth_type": "4"}, "* TLS\n", "SUCCESS"),
    # FAST, the PAC provisioned in-band (either way) into the board's file.
    ("fast", {**INNER, "eap_auth_type": "7", "eap_auth_inner": "5", "eap_auth_opt": "2"},
     f'* FAST\n"{USER}" MSCHAPV2 "{PASSWORD}" [2]\n', "SUCCESS"),
]


@pytest.mark.parametrize("name, params, users, want", CASES, ids=[c[0] for c in CASES])
def test_wired_8021x(make_board, tmp_path, certs, name, params, users, want):
    run_case(dot1x_board(make_board, params), tmp_path, certs, name, params, users, want)


def test_wired_8021x_with_a_long_board_root(make_board, tmp_path, certs):
    # A board root of 93 bytes: the supplicant's control socket
    # "<root>/var/wifi/eth0" is 107 bytes, as long as a socket address
    # takes, and the program reaches it there (its own end is abstract).
    top = Path(tempfile.mkdtemp(prefix="printsrv-long-", dir="/tmp"))
    try:
        workdir = top / ("w" * (93 - len(str(top)) - len("//root")))
        assert len(str(workdir / "root" / "var/wifi" / runner.BOARD_IFNAME)) == 107
        name, params, users, want = CASES[0]
        b = make_board(workdir=workdir, args=["-I", BOARD_IP], board_addr=None,
                       product={"ethaddr0": BOARD_MAC}, params=params)
        run_case(b, tmp_path, certs, name, params, users, want)
        assert "no control socket" not in b.output()
    finally:
        shutil.rmtree(top, ignore_errors=True)


def run_case(b, tmp_path, certs, name, params, users, want):
    b.setup()
    cert_dir = b.board_file("/etc/certs")
    cert_dir.mkdir(parents=True, exist_ok=True)
    shutil.copy(certs / "ca.pem", cert_dir / "cert_root.pem")
    shutil.copy(certs / "device.pem", cert_dir / "cert_srv.pem")
    shutil.copy(certs / "device.key", cert_dir / "cert_pkey.pem")
    peer = Hostapd(b, tmp_path, users, certs)
    try:
        b.start()
        b.wait_for_output(runner.BANNER, timeout=30)
        b.wait_for_output(r"supplicant: wired driver on eth0", timeout=30)
        wait_until(lambda: eap_state(b) == want, f"EAP state {want}\n{wpa_status(b)}"
                   f"\n{peer.text()}\n{b.tail()}", 40)
        authorized = f"STA {BOARD_MAC} IEEE 802.1X: authorizing port"
        if want == "SUCCESS":
            wait_until(lambda: authorized in peer.text(), "hostapd authorizes the board")
        else:
            assert authorized not in peer.text()
            # The board keeps serving.
            r = b.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              f"http://{BOARD_IP}/"], timeout=20)
            assert r.stdout in ("200", "401", "302"), r.stdout
        # The password reaches neither the program's output nor the
        # supplicant's debug file.
        debug = b.board_file("/dev/klogdrv")
        assert debug.exists()
        for text in (b.output(), debug.read_text(errors="replace")):
            assert PASSWORD not in text and params.get("eap_auth_pwd", PASSWORD) not in text
        if name == "fast":
            # The PAC is the board's file, and no file of it is made elsewhere.
            assert b.board_file("/var/cert_pac").stat().st_size > 0
            assert not list(Path(b.root).glob("**/cert_pac*"))[1:]
            assert not Path("/var/cert_pac").exists()
    finally:
        peer.stop()


def test_no_supplicant_without_8021x(make_board):
    # eap_auth_type 1: no 802.1X on the wire, no supplicant and no control socket.
    b = dot1x_board(make_board, {"eap_auth_type": "1"})
    b.start()
    b.wait_for_output(r"net_init_task: network ready on eth0", timeout=30)
    time.sleep(1)
    assert "supplicant" not in b.output()
    assert not b.board_file(f"/var/wifi/{runner.BOARD_IFNAME}").exists()


def test_stop_ends_the_wired_supplicant_in_its_thread(make_board, tmp_path, certs):
    # The runner's stop (SIGINT) stays the program's: the supplicant's thread
    # takes no signal, is told TERMINATE and ends, and printsrv ends as usual.
    b = dot1x_board(make_board, CASES[0][1])
    b.setup()
    peer = Hostapd(b, tmp_path, CASES[0][2], certs)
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
