#!/usr/bin/python3
"""Throughput of one large raw TCP print job, next to its limit and a peer.

    bench/raw_print_throughput.py --bin build/printsrv [--size-mb 100] [--runs 3]

Measures, in one run, on a host board of its own (board/runner.py), over the
same veth pair from the client namespace into the board namespace, into files
on the same filesystem (the work directory):

  (a) printsrv: one job of --size-mb MB sent with `nc -N` to the board's raw
      print port 9100 (task tcpd), which writes it to the simulated USB
      printer p1 (<board root>/sim/usb/p1.out).  The clock runs from the start
      of the client until printsrv logs the job as completed; the printed file
      is then checked to hold every byte.
  (b) limit: a plain TCP copy of the same bytes by the same client to a
      receiver in the board namespace that reads 1 MiB blocks into a file.
      The clock runs until the receiver has written and closed its file.
  (c) p910nd (Debian's package), started in the board namespace as
      `p910nd -d -f <file> -i <board address> 1` (port 9101), writing to a
      file.  The clock runs until the client has ended and the file holds
      every byte.
  (d) printsrv as in (a), on a second host board whose simulated USB printer
      speaks IEEE 1284.4 (dot4=hp, pp1_1284_4 on): the job travels on the
      session's print channel under its credit rules.
  (e) printsrv as in (a), the same bytes sent over LPD (TCP 515, task lpd)
      by LPRng's `lpr -Plp1@<board>` (unpacked by scripts/install-deps.sh);
      the clock runs until printsrv logs the LPD job as completed.
  (f) printsrv as in (a), the same bytes stored as "lp1" over FTP (TCP 21,
      task ftpd) by `curl -T`; the clock runs until printsrv logs the FTP job
      as completed.
  (g) as (f), with TLS on the control and the data connection (AUTH TLS,
      PROT P: curl --ssl-reqd).
  (h) printsrv as in (a), on a third host board whose product lists the
      kernel IEEE 1284.4 port ("R"): the job goes the direct path from the
      socket into the simulated driver's print node
      (<board root>/sim/tulm/tp1.out).

Each contender runs --runs times, interleaved (a b c ... h a b c ...); printsrv
is started afresh for each of its runs.  It prints each figure's median in MB/s
(1 MB = 2^20 bytes), the ratios printsrv/limit, printsrv/p910nd,
session/plain printsrv, kernel port/plain printsrv, LPD/limit, FTP/limit
(plain and TLS) and FTP/raw printsrv, each taken within a round and given
as the median of the rounds with their spread, printsrv's
CPU seconds per job (from /proc/<pid>/stat), and printsrv's idle cost: its RSS
after start-up and its CPU seconds over 5 idle seconds.

It needs a build WITHOUT sanitizers and the p910nd package
(scripts/install-deps.sh installs it):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

Runs as root (network namespaces); standard library only.  It uses only the
namespaces the runner makes for it; p910nd's lock directory is a private
tmpfs.  Everything it starts is stopped and everything it makes is removed
when it ends, also on Ctrl-C.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from print_bench import (BOARD_IP, IDLE_SECONDS, LPRNG, MB, POLL, PRINTER,  # noqa: E402
                         PRODUCT, BenchError, cannot_run, file_matches, job_options,
                         job_timeout, make_data, measure_limit, measure_printsrv, measured,
                         print_cpu, print_load, print_rates, print_ratio, runner, send,
                         set_board_address, tool, wait_until)

SESSION_PRINTER = "p1 bus=3 port=1 dot4=hp"
SESSION_PARAMS = b"pp1_1284_4\0on\0"
KERNEL_PORT_PRODUCT = {"printer_ports": "1", "device_types": "R"}
KERNEL_PORT_PRINTER = "tp1 id=MFG:Tessane;MDL:Sim OSVA;CMD:PJL,OSVA;CLS:PRINTER;"
P910ND_PORT = 9101  # p910nd's printer 1
P910ND_LOCKS = "/var/lock/p910nd"


def start_p910nd(board, out_path):
    """p910nd for printer 1 in the board namespace, its lock directory on a
    tmpfs of the namespace command's own mount namespace."""
    os.makedirs(P910ND_LOCKS, exist_ok=True)
    script = (f"mount -t tmpfs -o size=64k p910nd {P910ND_LOCKS} && "
              f"exec p910nd -d -f {out_path} -i {BOARD_IP} 1")
    proc = board.board_popen(["sh", "-c", script], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    wait_until(lambda: proc.poll() is not None
               or f":{P910ND_PORT} " in board.board_run(["ss", "-ltn"]).stdout,
               "p910nd's port to open", 10)
    if proc.poll() is not None:
        raise BenchError(f"p910nd ended: {proc.stderr.read().decode(errors='replace')}")
    return proc


def measure_p910nd(board, data_path, out_path, size, timeout):
    """(c): seconds from the client's start until it ended and p910nd's file
    holds every byte."""
    set_board_address(board)
    out_path.write_bytes(b"")
    daemon = start_p910nd(board, out_path)
    try:
        t0 = time.monotonic()
        client = send(board, data_path, P910ND_PORT)
        deadline = t0 + timeout
        while client.poll() is None or out_path.stat().st_size < size:
            if time.monotonic() > deadline:
                raise BenchError(f"the p910nd job did not end within {timeout} s")
            time.sleep(POLL)
        t1 = time.monotonic()
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
    if not file_matches(out_path, data_path, size):
        raise BenchError(f"p910nd's file holds {out_path.stat().st_size} of {size} bytes")
    out_path.unlink()
    return t1 - t0


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Throughput of one raw TCP print job (printsrv: port 9100 into the "
        "simulated USB printer, plain and through an IEEE 1284.4 session) next to a plain "
        "TCP copy into a file (the limit) and p910nd, in MB/s (1 MB = 2^20 bytes), with "
        "their ratios.",
        epilog="Needs a build WITHOUT sanitizers: cmake -S . -B build -G Ninja "
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build printsrv, and the p910nd "
        "package.  Runs as root.")
    job_options(ap)
    ap.add_argument("--keep", action="store_true",
                    help="keep the work directory (board root, log, data) for a look")
    opts = ap.parse_args(argv)
    status = cannot_run(opts, needs=[("LPRng lpr", os.access(LPRNG, os.X_OK), "unpack"),
                                     tool("p910nd")])
    if status:
        return status

    binary = Path(opts.bin)
    size = opts.size_mb * MB
    timeout = job_timeout(opts.size_mb)
    board = runner.Board(binary, product=PRODUCT, usb_printers=[PRINTER], board_addr=None,
                         args=["-I", BOARD_IP], keep=opts.keep)
    session_board = runner.Board(binary, product=PRODUCT, usb_printers=[SESSION_PRINTER],
                                 board_addr=None, args=["-I", BOARD_IP], keep=opts.keep)
    kernel_board = runner.Board(binary, product=KERNEL_PORT_PRODUCT,
                                tulm_printer=KERNEL_PORT_PRINTER, board_addr=None,
                                args=["-I", BOARD_IP], keep=opts.keep)
    times = {"printsrv": [], "limit": [], "p910nd": [], "session": [], "lpd": [], "ftp": [],
             "ftps": [], "kernel": []}
    cpu = []
    idle = {}

    def run():
        with board, session_board, kernel_board:
            data_path = board.workdir / "job.bin"
            make_data(data_path, size)
            board.setup()
            session_board.setup()
            kernel_board.setup()
            session_board.board_file("/etc/params.dat").write_bytes(SESSION_PARAMS)
            for _ in range(opts.runs):
                s, c = measure_printsrv(board, data_path, size, timeout, idle)
                times["printsrv"].append(s)
                cpu.append(c)
                times["limit"].append(measure_limit(board, data_path,
                                                    board.workdir / "limit.out", size,
                                                    timeout))
                times["p910nd"].append(measure_p910nd(board, data_path,
                                                      board.workdir / "p910nd.out", size,
                                                      timeout))
                times["session"].append(measure_printsrv(session_board, data_path, size,
                                                         timeout, None, session=True)[0])
                for via in ("lpd", "ftp", "ftps"):
                    times[via].append(measure_printsrv(board, data_path, size, timeout, None,
                                                       via=via)[0])
                times["kernel"].append(measure_printsrv(kernel_board, data_path, size,
                                                        timeout, None)[0])

    status = measured(run)
    if status:
        return status

    print_load()
    print_rates("job", opts.size_mb, opts.runs, times, (
        ("(a) printsrv, 9100:", "printsrv"), ("(b) limit, plain TCP:", "limit"),
        ("(c) p910nd, 9101:", "p910nd"), ("(d) 1284.4 session:", "session"),
        ("(e) printsrv, LPD:", "lpd"), ("(f) printsrv, FTP:", "ftp"),
        ("(g) printsrv, FTP+TLS:", "ftps"), ("(h) kernel 1284.4 port:", "kernel")))
    r = {name: [opts.size_mb / t for t in runs] for name, runs in times.items()}
    print("ratios taken within each round: median (lowest-highest)")
    for label, ours, theirs in (("printsrv / limit:", "printsrv", "limit"),
                                ("printsrv / p910nd:", "printsrv", "p910nd"),
                                ("session / plain:", "session", "printsrv"),
                                ("kernel port / plain:", "kernel", "printsrv"),
                                ("LPD / limit:", "lpd", "limit"),
                                ("FTP / limit:", "ftp", "limit"),
                                ("FTP / raw printsrv:", "ftp", "printsrv"),
                                ("FTP+TLS / limit:", "ftps", "limit")):
        print_ratio(label, r[ours], r[theirs])
    print_cpu("printsrv CPU per job:", cpu)
    print(f"printsrv idle RSS:     {idle['rss_kib'] / 1024:9.1f} MB  "
          f"(own {idle['anon_kib'] / 1024:.1f} MB, "
          f"program and library pages {idle['file_kib'] / 1024:.1f} MB)")
    print(f"printsrv idle CPU:     {idle['cpu_s']:9.2f} s in {IDLE_SECONDS} s")
    if opts.keep:
        print(f"work directory kept:   {board.workdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
