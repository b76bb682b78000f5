#!/usr/bin/python3
"""Throughput of one large IPP Print-Job next to the raw print port.

    bench/ipp_print_throughput.py --bin build/printsrv [--size-mb 100] [--runs 3]

On a host board of its own (board/runner.py) with one simulated USB printer,
from the client namespace over the veth pair, it sends the same --size-mb MB
into the printer three ways:

  (a) IPP, chunked: `ipptool -f <file> ... print-job.test` (ipptool sends a
      file with chunked transfer encoding) to ipp/lp1 on port 631;
  (b) IPP, counted: the same with `ipptool -L` (Content-Length);
  (c) raw: `nc -N` to the raw print port 9100.

Each clock runs from the start of the client until the printer's file
(<board root>/sim/usb/p1.out) holds every byte of the job.  The contenders
run --runs times, interleaved (a b c a b c ...), on the one board, and the
printed file is checked byte for byte after every run.  It prints each
figure's median in MB/s (1 MB = 2^20 bytes) and the ratios of IPP to raw.

It needs a build WITHOUT sanitizers, ipptool (cups-ipp-utils) and nc
(scripts/install-deps.sh installs both):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

Runs as root (network namespaces); standard library only.  Everything it
starts is stopped and everything it makes is removed when it ends.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "board"))

import runner  # noqa: E402
# The raw benchmark's board, printer and helpers.
from raw_print_throughput import (BOARD_IP, MB, PRINTER, PRODUCT, BenchError,  # noqa: E402
                                  file_matches, is_sanitized, make_data, wait_until)

PRINT_JOB_TEST = "/usr/share/cups/ipptool/print-job.test"
POLL = 0.002  # seconds between looks at the printer's file
WAYS = [
    ("(a) IPP Print-Job, chunked", "ipp"),
    ("(b) IPP Print-Job, -L", "ipp-length"),
    ("(c) raw port 9100, nc -N", "raw"),
]


def client(board, way, data_path):
    uri = f"ipp://{BOARD_IP}/ipp/lp1"
    if way == "raw":
        cmd = ["nc", "-N", BOARD_IP, "9100"]
        with open(data_path, "rb") as data:
            return board.client_popen(cmd, stdin=data, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
    cmd = ["ipptool", "-t", *(["-L"] if way == "ipp-length" else []), "-f", str(data_path), uri,
           PRINT_JOB_TEST]
    return board.client_popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def one_run(board, way, data_path, size, timeout):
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="printsrv built without sanitizers")
    ap.add_argument("--size-mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=300, help="seconds for one job")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the benchmark makes network namespaces: run it as root")
    if is_sanitized(args.bin):
        sys.exit(f"{args.bin} is built with sanitizers: build without them (see --help)")
    if not shutil.which("ipptool"):
        sys.exit("no ipptool: run scripts/install-deps.sh")
    size = args.size_mb * MB
    work = Path(tempfile.mkdtemp(prefix="printsrv-ipp-bench-"))
    board = runner.Board(args.bin, workdir=work / "board", board_addr=None,
                         args=["-I", BOARD_IP], product=PRODUCT, usb_printers=[PRINTER])
    try:
        data_path = work / "job.bin"
        make_data(data_path, size)
        data_path.chmod(0o644)
        board.start()
        board.wait_for_output(runner.BANNER, timeout=30)
        wait_until(lambda: re.search(r"^claim 0$", board.usb_log("p1"), re.M),
                   "the printer's claim", 30)
        wait_until(lambda: all(f":{p} " in board.board_run(["ss", "-ltn"]).stdout
                               for p in (631, 9100)), "ports 631 and 9100 to open", 30)
        results = {way: [] for _, way in WAYS}
        for _ in range(args.runs):
            for _, way in WAYS:
                results[way].append(one_run(board, way, data_path, size, args.timeout))
        medians = {way: statistics.median(v) for way, v in results.items()}
        print(f"job size:              {args.size_mb} MB ({size} bytes), {args.runs} runs each, "
              "interleaved; medians")
        for title, way in WAYS:
            runs = " ".join(f"{v:.0f}" for v in results[way])
            print(f"{title:31s} {medians[way]:7.1f} MB/s  (runs: {runs})")
        print(f"IPP chunked / raw:         {medians['ipp'] / medians['raw']:.3f}")
        print(f"IPP -L / raw:              {medians['ipp-length'] / medians['raw']:.3f}")
    except (BenchError, runner.RunnerError) as e:
        print(f"benchmark failed: {e}", file=sys.stderr)
        print(board.tail(30), file=sys.stderr)
        return 1
    finally:
        board.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
