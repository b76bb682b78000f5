"""IPsec on a running board: the policy file that the start writes and hands
to the loader, the test mode of a cold start, uploaded files, and a loader
that hangs or fails while the device serves on.

The host board has no PF_KEY: the runner lays out a recorder at
flash/setkey that logs each call to sim/setkey.log (its arguments, a copy of
the file after "-f", its exit status), waits sim/setkey.delay seconds and
exits with sim/setkey.rc (board/runner.py).
"""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

import runner
from conftest import wait_until
from board_client import listening, start_board
from test_dhcp import LEASED, Dnsmasq, unpadded

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
EXPECTED = Path(__file__).resolve().parents[1] / "unit" / "ipsec_files"

# The settings of the unit test's "discard_https" case.
DISCARD_HTTPS = {
    "ipsec_config": "0", "ipsec_def_action": "1",
    "ipsec_rule1_enabled": "on", "ipsec_rule1_iaddr_tmpl": "4", "ipsec_rule1_iserv_tmpl": "2",
    "ipsec_rule1_action": "0", "iaddr_tmpl4_ip_remote": "203.0.113.7",
    "iserv_tmpl2_services": "IPP,LPR",
    "ipsec_rule2_enabled": "on", "ipsec_rule2_iaddr_tmpl": "5", "ipsec_rule2_iserv_tmpl": "1",
    "ipsec_rule2_action": "0", "iaddr_tmpl5_ip_remote": "203.0.113.9",
}


def calls(board):
    """The recorder's calls: (pid, arguments, file copy or None, exit or None)."""
    text = board.read_board_file("/sim/setkey.log", "")
    out = []
    for block in re.split(r"(?m)^(?=call \d+: )", text):
        m = re.match(r"call (\d+): (.*)\n", block)
        if not m:
            continue
        f = re.search(r"(?ms)^file .*?\n(.*)^end of file\n", block)
        e = re.search(r"(?m)^exit (\d+)$", block)
        out.append((int(m.group(1)), m.group(2), f.group(1) if f else None,
                    int(e.group(1)) if e else None))
    return out


def loads(board):
    """The calls with "-f" whose file has been copied whole."""
    return [c for c in calls(board) if c[1].startswith("-f ") and c[2] is not None]


def http_ok(board):
    r = board.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          "--max-time", "5", f"http://{BOARD_IP}/"])
    return r.stdout == "200"


def start(make_board, params, env=None):
    return start_board(make_board, product=PRODUCT, usb_printers=[PRINTER], params=params,
                       env=env or {})


def test_test_mode_cold_start_then_set_on_loads_the_written_file(make_board, tmp_path):
    b = start(make_board, {"ipsec": "on", "ipsec_testmode": "on", **DISCARD_HTTPS})
    b.wait_for_output(r"ipsec_start: test mode after a power-on: ipsec is switched off",
                      timeout=60)
    # The settings are visible: FTP's "parameters" shows the stored off (the
    # IPsec start comes before the services listen).
    listening(b, (21,), timeout=60)
    r = b.client_run(["curl", "-s", "--max-time", "20", f"ftp://{BOARD_IP}/parameters"])
    assert re.search(r"(?m)^ipsec = off\s*$", r.stdout), r.stdout[:2000]
    assert loads(b) == []

    # Set on again; the session's end restarts, and the warm start loads.
    settings = tmp_path / "settings"
    settings.write_text("ipsec = on\n")
    b.client_run(["curl", "-s", "--max-time", "20", "-T", str(settings),
                  f"ftp://{BOARD_IP}/parameters"], check=True)
    wait_until(lambda: loads(b), "the policy load", timeout=60)
    (_, args, copy, status) = loads(b)[0]
    assert args == f"-f {b.board_file('/var/setkey.conf')}"
    assert copy == (EXPECTED / "discard_https.setkey").read_text()
    wait_until(lambda: loads(b)[0][3] is not None, "the load's end")
    assert loads(b)[0][3] == 0
    listening(b, (21,), timeout=60)  # the restarted board's FTP
    r = b.client_run(["curl", "-s", "--max-time", "20", f"ftp://{BOARD_IP}/parameters"])
    assert re.search(r"(?m)^ipsec = on\s*$", r.stdout)

    # The orderly stop flushes the kernel's associations and policies.
    b.stop(timeout=60)
    assert calls(b)[-1][1:] == ("-F -FP", None, 0)


def test_uploaded_files_a_hung_and_a_failing_loader(make_board):
    # The loader's bound is shortened from 3000 to 2000 ticks, long enough
    # for the web and a raw job to be served on a loaded machine while the
    # loader hangs; the recorder waits 40 s, far beyond it.
    uploaded = "flush;\nspdflush;\nspdadd 203.0.113.7 198.51.100.2 any -P in none;\n"
    b = start_board(make_board, files={"/etc/ipsec/setkey.conf": uploaded,
                                       "/sim/setkey.delay": "40\n"}, ready=None,
                    product=PRODUCT, usb_printers=[PRINTER],
                    params={"ipsec": "on", "ipsec_testmode": "off", "ipsec_config": "1"},
                    env={"PRINTSRV_LOADER_TICKS": "2000"})
    try:
        wait_until(lambda: loads(b), "the policy load", timeout=60)
        pid, _, copy, _ = loads(b)[0]
        assert os.readlink(b.board_file("/var/setkey.conf")) == "../etc/ipsec/setkey.conf"
        assert copy == uploaded
        # The device serves while the loader hangs.
        wait_until(lambda: http_ok(b), "the web server")
        assert b.client_run(["nc", "-N", "-w", "10", BOARD_IP, "9100"],
                            input="during the load\n").returncode == 0
        wait_until(lambda: b"during the load" in b.usb_received("p1"), "the raw job")
        assert "start_setkey(): /flash/setkey still running" not in b.output()
        b.wait_for_output(r"start_setkey\(\): /flash/setkey still running after 2000 ticks; "
                          rf"killed \(pid {pid}\)", timeout=60)
    finally:
        try:
            os.killpg(pid, signal.SIGKILL)  # the recorder's sleep
        except (ProcessLookupError, UnboundLocalError):
            pass
    # Without uploaded IKE configuration no IKE command line is made.
    assert "racoon command line" not in b.output()

    # A loader that fails: its line, and the device serves on.
    b.board_file("/sim/setkey.delay").unlink()
    b.board_file("/sim/setkey.rc").write_text("1\n")
    mark = b.mark()
    b.signal(signal.SIGINT)  # a restart
    b.wait_for_starts(2, timeout=60)
    b.wait_for_output(r"start_setkey\(\): /flash/setkey exited with 1", timeout=60, since=mark)
    wait_until(lambda: http_ok(b), "the web server")


def test_with_dhcp_the_policy_names_the_leased_address(make_board, tmp_path):
    # The DHCP server answers only 10 s after the start: "ipsecd" waits for
    # the lease (a link-local address meanwhile does not count) and the
    # policy names the leased address, never 0.0.0.0.
    b = start_board(make_board, args=(), ready=None, product=PRODUCT, usb_printers=[PRINTER],
                    params={"ip_dhcp": "on", "ip_bootp": "off", "ip_zconf": "on",
                            "sntp_server": "", "ipsec": "on", "ipsec_testmode": "off",
                            **DISCARD_HTTPS})
    started = time.monotonic()
    b.wait_for_output(r"ipsecd: waiting for the device's address", timeout=60)
    time.sleep(max(0.0, 10 - (time.monotonic() - started)))
    assert loads(b) == []
    Dnsmasq(b, tmp_path / "dnsmasq")
    address = unpadded(b.wait_for_output(LEASED, timeout=90).group(1))
    wait_until(lambda: loads(b), "the policy load", timeout=60)
    expected = re.sub(r"198\.51\.100\.2(?!\d)", address,
                      (EXPECTED / "discard_https.setkey").read_text())
    assert loads(b)[0][2] == expected
