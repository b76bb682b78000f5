#!/usr/bin/python3
"""Four raw print jobs to four USB printers at once, next to one job alone.

    bench/fair_printers.py --bin build/printsrv [--size-mb 100] [--runs 3]

Measures, in one run, on a host board of its own (board/runner.py) with four
USB ports and a simulated USB printer on each, over the same veth pair from
the client namespace into the board namespace, into files on the same
filesystem (the work directory):

  (a) one job: --size-mb MB sent by print_bench.SENDER (sendfile, not the
      bottleneck) to port 9100 (lp1); the clock runs from the client's start
      until the printer's file holds every byte.
  (b) four jobs: the same bytes by four senders started together to ports
      9100-9103 (lp1-lp4), one printer each.  Each printer's file is looked
      at every few milliseconds.  Per job: its rate while all four ran (the
      bytes its printer had when the first job ended, over that time); in
      all: 4 x size over the time until the last file was whole.

Each round runs (a) then (b) on a printsrv started afresh; --runs rounds.  It
prints, per round, the one job's rate, the four jobs' rates while all ran,
the total, and two ratios taken within the round: the slowest job over a
quarter of the four jobs' sum while all ran (the share goal: >= 0.7), and
the total over the one job (the sum goal: >= 2 where the limit allows);
then their medians and spreads.  Every printed file is checked to hold the
bytes sent.

It needs a build WITHOUT sanitizers.  Runs as root (network namespaces);
standard library only.  Everything it starts is stopped and everything it
makes is removed when it ends.
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from print_bench import (BOARD_IP, MB, BenchError, cannot_run, file_matches,  # noqa: E402
                         finish, job_options, job_timeout, make_data, measured, print_load,
                         ratio_figures, runner, send, start_printsrv)

# A board with a USB connector map (project 303): two root ports on bus 3
# (lp1, lp2) and a hub on bus 2's second root port, whose ports 2 and 3 are
# lp3 and lp4.
PRODUCT = {"hw_project": "303", "hw_major": "1", "printer_ports": "4", "device_types": "UUUU",
           "usb_ports_phy": "4"}
PRINTERS = ["p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 1;CMD:PJL,PCL;",
            "p2 bus=3 port=2 id=MFG:Acme;MDL:Laser 2;CMD:PJL,PCL;",
            "p3 bus=2 port=2 hub=2 id=MFG:Acme;MDL:Laser 3;CMD:PJL,PCL;",
            "p4 bus=2 port=2 hub=3 id=MFG:Acme;MDL:Laser 4;CMD:PJL,PCL;"]
PORTS = (9100, 9101, 9102, 9103)
LOOK = 0.003  # seconds between looks at the printers' files


def out_files(board):
    return [board.board_file(f"/sim/usb/p{k}.out") for k in range(1, 5)]


def size_of(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def wait_claimed(board):
    """All four printers attached (each claimed once)."""
    deadline = time.monotonic() + 30
    while any("claim 0" not in board.usb_log(f"p{k}") for k in range(1, 5)):
        if time.monotonic() > deadline:
            raise BenchError(f"the four printers were not all claimed\n{board.tail()}")
        time.sleep(0.05)


def run_jobs(board, data_path, size, ports, timeout):
    """Starts one sender per port at once; returns (seconds until each
    printer's file was whole, bytes each file held when the first ended,
    seconds until the first ended)."""
    files = out_files(board)[:len(ports)]
    for f in files:
        if f.exists():  # emptied, not removed: the printer keeps its file open
            os.truncate(f, 0)
    t0 = time.monotonic()
    clients = [send(board, data_path, port) for port in ports]
    ends = [None] * len(ports)
    first_bytes, first_time = None, None
    deadline = t0 + timeout
    while any(e is None for e in ends):
        now = time.monotonic()
        sizes = [size_of(f) for f in files]
        for k, got in enumerate(sizes):
            if ends[k] is None and got >= size:
                ends[k] = now - t0
        if first_bytes is None and any(e is not None for e in ends):
            first_bytes, first_time = sizes, now - t0
        if not board.running:
            raise BenchError(f"printsrv ended during the jobs\n{board.tail()}")
        if now > deadline:
            raise BenchError(f"the jobs did not end within {timeout} s\n{board.tail()}")
        time.sleep(LOOK)
    for c in clients:
        finish(c, "a print client")
    for f in files:
        if not file_matches(f, data_path, size):
            raise BenchError(f"the printed file {f} ({size_of(f)} bytes) does not hold the "
                             f"{size} bytes sent")
    return ends, first_bytes, first_time


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Four raw jobs to four simulated USB printers at once next to one job "
        "alone: per-job rates while all ran, the total, and their ratios per round.",
        epilog="Needs a build WITHOUT sanitizers.  Runs as root.")
    job_options(ap)
    ap.add_argument("--keep", action="store_true",
                    help="keep the work directory (board root, log, data) for a look")
    opts = ap.parse_args(argv)
    status = cannot_run(opts)
    if status:
        return status
    size = opts.size_mb * MB
    timeout = job_timeout(opts.size_mb)
    board = runner.Board(Path(opts.bin), product=PRODUCT, usb_printers=PRINTERS,
                         board_addr=None, args=["-I", BOARD_IP], keep=opts.keep)
    rounds = []

    def run():
        with board:
            data_path = board.workdir / "job.bin"
            make_data(data_path, size)
            board.setup()
            for _ in range(opts.runs):
                start_printsrv(board, ports=PORTS)
                wait_claimed(board)
                one = run_jobs(board, data_path, size, PORTS[:1], timeout)[0][0]
                ends, first_bytes, first_time = run_jobs(board, data_path, size, PORTS, timeout)
                board.stop()
                rounds.append({"one": opts.size_mb / one,
                               "each": [b / MB / first_time for b in first_bytes],
                               "total": 4 * opts.size_mb / max(ends)})

    status = measured(run)
    if status:
        return status
    print_load()
    print(f"job size: {opts.size_mb} MB ({size} bytes), {opts.runs} rounds; MB/s "
          "(1 MB = 2^20 bytes)")
    for i, r in enumerate(rounds, 1):
        each = " ".join(f"{x:.0f}" for x in r["each"])
        print(f"round {i}: one job {r['one']:7.1f}   four jobs while all ran: {each}   "
              f"total {r['total']:7.1f}")
    share = [min(r["each"]) / (sum(r["each"]) / 4) for r in rounds]
    ones = [r["one"] for r in rounds]
    totals = [r["total"] for r in rounds]
    print(f"{'one job:':34}{statistics.median(ones):9.1f} MB/s")
    print(f"{'four jobs, total:':34}{statistics.median(totals):9.1f} MB/s")
    med, lo, hi = statistics.median(share), min(share), max(share)
    print(f"{'slowest job / quarter of the sum:':34}{med:9.3f}  ({lo:.2f}-{hi:.2f})  goal >= 0.7")
    med, lo, hi = ratio_figures(totals, ones)
    print(f"{'four jobs total / one job:':34}{med:9.3f}  ({lo:.2f}-{hi:.2f})  goal >= 2")
    return 0


if __name__ == "__main__":
    sys.exit(main())
