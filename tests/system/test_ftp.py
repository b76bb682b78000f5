"""The FTP server end to end: curl, lftp, tnftp and python3's ftplib in the
client namespace print on the simulated USB printer, load settings and
fetch the virtual files over FTP, FTP with AUTH TLS and implicit FTPS; odd
and hostile commands get their replies, and no data connection goes to or
comes from a third host."""

import ftplib
import os
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

import runner
from conftest import param_store, wait_until
from test_lpd import (BOARD_IP, Printed, client_connect, finished, last_id, module_boards,
                      start_board, wait_jobs)

CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
THIRD_IP = "198.51.100.3"
SETTINGS = {"lp1_job_start": "<start>", "lp1_job_end": "<end>", "lp_redirect": "off"}
LISTED = ["aix.sh", "bsd.sh", "sys5.sh", "lpn (n=1,..,8)", "parameters", "binfile",
          "statuspage", "servicepage", "printerport"]
SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "data", "ftp_scripts")


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    with module_boards(tmp_path_factory) as make:
        b = start_board(make, SETTINGS, 21)
        # A second client address, for the bounce and theft tests.
        b.client_run(["ip", "addr", "add", f"{THIRD_IP}/24", "dev", runner.CLIENT_IFNAME],
                     check=True)
        yield b


def curl(board, *args, timeout=120):
    return board.client_run(["curl", "-sS", "--max-time", str(timeout - 10), *args],
                            timeout=timeout)


def ftp_finished(board, since):
    return {k: v for k, v in finished(board, "ftpd").items() if k > since}


# --- curl: printing -------------------------------------------------------------------------

@pytest.mark.parametrize("mode", [
    [],                                   # EPSV
    ["--disable-epsv"],                   # PASV
    ["-P", CLIENT_IP],                    # EPRT
    ["-P", CLIENT_IP, "--disable-eprt"],  # PORT
    ["--ssl-reqd", "-k"],                 # AUTH TLS, PBSZ 0, PROT P
    ["ftps"],                             # implicit TLS on 990
], ids=["epsv", "pasv", "eprt", "port", "auth-tls", "implicit-tls"])
def test_curl_prints_byte_exact_on_lp1(board, tmp_path, mode):
    data = os.urandom(1 << 20)
    path = tmp_path / "job.bin"
    path.write_bytes(data)
    since, printed = last_id(board, "ftpd"), Printed(board)
    if mode == ["ftps"]:
        r = curl(board, "-k", "-T", str(path), "--user", "alice:x", f"ftps://{BOARD_IP}/lp1")
    else:
        r = curl(board, *mode, "-T", str(path), "--user", "alice:x", f"ftp://{BOARD_IP}/lp1")
    assert r.returncode == 0, r.stderr
    (job,) = wait_jobs(board, 1, since, "ftpd").values()
    assert printed() == b"<start>" + data + b"<end>"
    assert job["state"] == "completed" and job["kind"] == "FTP"
    assert job["bytes"] == len(data)
    assert job["user"] == "alice" and job["host"] == CLIENT_IP


def test_stor_to_a_busy_printer_is_refused_at_once(board, tmp_path):
    path = tmp_path / "job.txt"
    path.write_bytes(b"hello\n")
    board.usb_control("p1 write hold")
    try:
        raw = client_connect(board, 9100)
        raw.sendall(b"x" * 10000)
        time.sleep(0.5)
        t = time.monotonic()
        r = curl(board, "-v", "-T", str(path), f"ftp://{BOARD_IP}/lp3", timeout=60)
        assert time.monotonic() - t < 10
        assert "552 No print slot available." in r.stderr
        assert r.returncode != 0
    finally:
        board.usb_control("p1 write release")
    raw.close()
