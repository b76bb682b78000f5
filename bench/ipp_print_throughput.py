#!/usr/bin/python3
"""Throughput of one large IPP Print-Job next to the raw print port and cupsd.

    bench/ipp_print_throughput.py --bin build/printsrv [--size-mb 100] [--runs 3]

On a host board of its own (board/runner.py) with one simulated USB printer,
from the client namespace over the veth pair, it sends the same --size-mb MB
into the printer three ways:

  (a) IPP, chunked: `ipptool -f <file> ... print-job.test` (ipptool sends a
      file with chunked transfer encoding) to ipp/lp1 on port 631;
  (b) IPP, counted: the same with `ipptool -L` (Content-Length);
  (c) raw: the file sent whole by sendfile to the raw print port 9100
      (print_bench.SENDER);
  (d) cupsd (Debian's cups-daemon) in the board namespace on port 6631,
      with a raw queue whose backend copies the spool file into a file of
      the work directory (CUPS writes nothing to a file: device of a raw
      queue), sent the same way as (a);
  (e) cupsd as (d), sent as (b).

Each clock runs from the start of the client until the printer's file
(<board root>/sim/usb/p1.out, or the backend's file) holds every byte of the
job.  The contenders run --runs times, interleaved (a b c d e a b c d e
...), on the one board, and the printed file is checked byte for byte after
every run.  It prints each figure's median in MB/s (1 MB = 2^20 bytes) and
the ratios of IPP to raw and of printsrv's IPP to cupsd's.

It needs a build WITHOUT sanitizers, ipptool (cups-ipp-utils), cupsd
(cups-daemon) and nc (scripts/install-deps.sh installs them):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

Runs as root (network namespaces); standard library only.  Everything it
starts is stopped and everything it makes is removed when it ends.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from print_bench import (BOARD_IP, MB, POLL, PRINTER, PRODUCT, BenchError,  # noqa: E402
                         cannot_run, file_matches, job_options, make_data, measured,
                         print_load, print_ratio, runner, send, start_printsrv, tool,
                         wait_until)

PRINT_JOB_TEST = "/usr/share/cups/ipptool/print-job.test"
WAYS = [
    ("(a) IPP Print-Job, chunked", "ipp"),
    ("(b) IPP Print-Job, -L", "ipp-length"),
    ("(c) raw port 9100, sendfile", "raw"),
    ("(d) cupsd raw queue, chunked", "cups"),
    ("(e) cupsd raw queue, -L", "cups-length"),
]
CUPS_PORT = 6631
CUPSD_CONF = """LogLevel warn
Listen {dir}/cups.sock
Listen {ip}:{port}
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
"""
CUPS_FILES_CONF = """ServerRoot {dir}
ServerBin {dir}/bin
RequestRoot {dir}/spool
TempDir {dir}/tmp
CacheDir {dir}/cache
StateDir {dir}/state
ErrorLog {dir}/error_log
AccessLog /dev/null
PageLog /dev/null
"""
# The queue's backend: copies the spool file (its sixth argument) to the
# path its device URI names.  Mode 0700: cupsd runs it as root.
COPY_BACKEND = """#!/bin/sh
if [ $# -eq 0 ]; then echo 'file copy "Unknown" "Spool file copy"'; exit 0; fi
exec cat "${6:--}" > "${DEVICE_URI#copy:}"
"""


def start_cupsd(board, d):
    """cupsd in the board namespace with the raw queue "q" that copies into
    d/out.bin; returns the process."""
    d.mkdir()
    d.chmod(0o755)
    d.parent.chmod(0o755)  # the work directory: cupsd's helpers run as lp
    for sub in ("spool", "tmp", "cache", "state", "ppd", "bin", "bin/backend"):
        (d / sub).mkdir()
    # The programs cupsd runs, from the system's own directory; the backends are ours.
    for entry in Path("/usr/lib/cups").iterdir():
        if entry.name != "backend":
            (d / "bin" / entry.name).symlink_to(entry)
    backend = d / "bin" / "backend" / "copy"
    backend.write_text(COPY_BACKEND)
    backend.chmod(0o700)
    (d / "cupsd.conf").write_text(CUPSD_CONF.format(dir=d, ip=BOARD_IP, port=CUPS_PORT))
    (d / "cups-files.conf").write_text(CUPS_FILES_CONF.format(dir=d))
    proc = board.board_popen(["cupsd", "-f", "-c", str(d / "cupsd.conf"), "-s",
                              str(d / "cups-files.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_until(lambda: proc.poll() is not None
               or f":{CUPS_PORT} " in board.board_run(["ss", "-ltn"]).stdout,
               "cupsd's port to open", 30)
    if proc.poll() is not None:
        raise BenchError(f"cupsd ended: {proc.stderr.read().decode(errors='replace')[-500:]}")
    r = board.board_run(["lpadmin", "-p", "q", "-E", "-v", f"copy:{d / 'out.bin'}"],
                        env={**os.environ, "CUPS_SERVER": str(d / "cups.sock")})
    if r.returncode != 0:
        raise BenchError(f"lpadmin failed: {r.stderr.strip()}")
    return proc


def client(board, way, data_path):
    uri = f"ipp://{BOARD_IP}/ipp/lp1"
    if way.startswith("cups"):
        uri = f"ipp://{BOARD_IP}:{CUPS_PORT}/printers/q"
    if way == "raw":
        return send(board, data_path, 9100)
    cmd = ["ipptool", "-t", *(["-L"] if way.endswith("-length") else []), "-f", str(data_path), uri,
           PRINT_JOB_TEST]
    return board.client_popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def one_run(board, way, data_path, size, timeout, cups_dir):
    if way.startswith("cups"):
        out = cups_dir / "out.bin"
        out.unlink(missing_ok=True)
    else:
        out = board.board_file("/sim/usb/p1.out")
        out.write_bytes(b"")  # the printer appends: it holds this job alone
    start = time.monotonic()
    proc = client(board, way, data_path)
    deadline = start + timeout
    while not (out.exists() and out.stat().st_size >= size):
        if time.monotonic() > deadline:
            proc.kill()
            raise BenchError(f"{way}: the printer did not get every byte within {timeout} s")
        time.sleep(POLL)
    elapsed = time.monotonic() - start
    try:
        stdout, stderr = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise BenchError(f"{way}: the client did not end")
    if proc.returncode != 0:
        raise BenchError(f"{way}: the client failed ({proc.returncode}): "
                         f"{(stdout or b'').decode(errors='replace')[-500:]}"
                         f"{(stderr or b'').decode(errors='replace')[-500:]}")
    if not file_matches(out, data_path, size):
        raise BenchError(f"{way}: the printer's file does not hold the job exactly")
    return size / MB / elapsed


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    job_options(ap)
    ap.add_argument("--timeout", type=float, default=300, help="seconds for one job")
    args = ap.parse_args(argv)
    status = cannot_run(args, needs=[tool("ipptool"), tool("cupsd")])
    if status:
        return status
    size = args.size_mb * MB
    work = Path(tempfile.mkdtemp(prefix="printsrv-ipp-bench-"))
    board = runner.Board(args.bin, workdir=work / "board", board_addr=None,
                         args=["-I", BOARD_IP], product=PRODUCT, usb_printers=[PRINTER])

    def run():
        cupsd = None
        try:
            data_path = work / "job.bin"
            make_data(data_path, size)
            data_path.chmod(0o644)
            board.setup()
            start_printsrv(board, ports=(631, 9100))
            cupsd = start_cupsd(board, work / "cups")
            results = {way: [] for _, way in WAYS}
            for _ in range(args.runs):
                for _, way in WAYS:
                    results[way].append(one_run(board, way, data_path, size, args.timeout,
                                                work / "cups"))
        finally:
            if cupsd:
                cupsd.terminate()
                try:
                    cupsd.wait(10)
                except subprocess.TimeoutExpired:
                    cupsd.kill()
        medians = {way: statistics.median(v) for way, v in results.items()}
        print(f"job size:              {args.size_mb} MB ({size} bytes), {args.runs} runs each, "
              "interleaved; medians")
        for title, way in WAYS:
            runs = " ".join(f"{v:.0f}" for v in results[way])
            print(f"{title:31s} {medians[way]:7.1f} MB/s  (runs: {runs})")
        print_load()
        print("ratios taken within each round: median (lowest-highest)")
        for label, ours, theirs in (("IPP chunked / raw:", "ipp", "raw"),
                                    ("IPP -L / raw:", "ipp-length", "raw"),
                                    ("IPP chunked / cupsd:", "ipp", "cups"),
                                    ("IPP -L / cupsd -L:", "ipp-length", "cups-length")):
            print_ratio(label, results[ours], results[theirs], width=27)

    try:
        return measured(run, board)
    finally:
        board.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
