#!/usr/bin/python3
"""Request rate of a status page, next to a static file of the same size.

    bench/web_status_rate.py --bin build/printsrv [--seconds 10] [--clients 8]

Measures, in one run, on a host board of its own (board/runner.py), from the
client namespace into the board namespace over the same veth pair:

  (a) printsrv: status/general_en.html, built afresh for every request by the
      web server (task httpd) from the live records.
  (b) reference: one answer of (a), saved to a file and served by
      `python3 -m http.server` in the board namespace on port 8080: a static
      file of the same size from the same namespace.

Each is loaded for --seconds with --clients concurrent keep-alive-less
clients by ApacheBench (`ab -c N -l -t S`, apache2-utils), one after the
other.  It prints the requests per second and the p50 and p99 latency of
both, side by side, and their ratios.  A failed or non-200 request is
reported; ab's own rate on the static file shows that the client is not the
limit for printsrv's figure.

It needs a build WITHOUT sanitizers (scripts/install-deps.sh installs ab):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

Runs as root (network namespaces); standard library only.  Everything it
starts is stopped and everything it makes is removed when it ends.
"""

import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "board"))
import runner  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
from raw_print_throughput import (BenchError, program_problem, stop_on_signals,  # noqa: E402
                                  wait_until)

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
PAGE = "/status/general_en.html"
REFERENCE_PORT = 8080


def load(board, url, seconds, clients):
    """ab's figures for url: requests/s, p50 and p99 in ms, and failures."""
    r = board.client_run(["ab", "-q", "-l", "-c", str(clients), "-t", str(seconds),
                          "-s", "10", url], timeout=seconds + 60)
    if r.returncode != 0:
        raise BenchError(f"ab failed on {url}: {r.stderr.strip() or r.stdout[-300:]}")
    out = r.stdout

    def field(pattern):
        m = re.search(pattern, out, re.M)
        if not m:
            raise BenchError(f"no '{pattern}' in ab's output:\n{out}")
        return float(m.group(1))

    return {
        "rate": field(r"^Requests per second:\s+([\d.]+)"),
        "p50": field(r"^\s+50%\s+(\d+)"),
        "p99": field(r"^\s+99%\s+(\d+)"),
        "requests": int(field(r"^Complete requests:\s+(\d+)")),
        "failed": int(field(r"^Failed requests:\s+(\d+)")),
        "non2xx": int(re.search(r"^Non-2xx responses:\s+(\d+)", out, re.M).group(1))
        if re.search(r"^Non-2xx responses:", out, re.M) else 0,
    }


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Requests per second and latency of the status page next to a static "
        "file of the same size served by python3 -m http.server.",
        epilog="Needs a build WITHOUT sanitizers and ab (apache2-utils).  Runs as root.")
    ap.add_argument("--bin", default="build/printsrv",
                    help="a non-sanitized printsrv program (default: build/printsrv)")
    ap.add_argument("--seconds", type=int, default=10, help="load time of each (default: 10)")
    ap.add_argument("--clients", type=int, default=8, help="concurrent clients (default: 8)")
    opts = ap.parse_args(argv)

    binary = Path(opts.bin)
    problem = program_problem(binary)
    if problem:
        print(f"bench: {problem}", file=sys.stderr)
        return 2
    if opts.seconds <= 0 or opts.clients <= 0:
        print("bench: --seconds and --clients must be positive", file=sys.stderr)
        return 2
    if not shutil.which("ab"):
        print("bench: no ab; install it with: bash scripts/install-deps.sh", file=sys.stderr)
        return 2

    stop_on_signals()

    board = runner.Board(binary, product=PRODUCT, usb_printers=[PRINTER], board_addr=None,
                         args=["-I", BOARD_IP])
    try:
        with board:
            board.start()
            board.wait_for_output(runner.BANNER, timeout=30)
            page_url = f"http://{BOARD_IP}{PAGE}"
            wait_until(lambda: board.client_run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", page_url]).stdout
                == "200", "the status page", 30)
            site = board.workdir / "reference"
            (site / "status").mkdir(parents=True)
            saved = site / PAGE.lstrip("/")
            r = board.client_run(["curl", "-s", "-o", str(saved), page_url], timeout=30)
            if r.returncode != 0 or saved.stat().st_size == 0:
                raise BenchError("could not save one answer of the status page")
            board.board_popen(["/usr/bin/python3", "-m", "http.server", str(REFERENCE_PORT),
                               "--bind", BOARD_IP, "--directory", str(site)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ref_url = f"http://{BOARD_IP}:{REFERENCE_PORT}{PAGE}"
            wait_until(lambda: board.client_run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", ref_url]).stdout
                == "200", "the reference server", 30)
            ours = load(board, page_url, opts.seconds, opts.clients)
            ref = load(board, ref_url, opts.seconds, opts.clients)
            size = saved.stat().st_size
    except KeyboardInterrupt:
        print("\nbench: interrupted; everything it started is stopped", file=sys.stderr)
        return 130
    except (BenchError, runner.RunnerError, TimeoutError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1

    print(f"status page {PAGE} ({size} bytes), {opts.clients} clients, "
          f"{opts.seconds} s each, ab -l")
    print(f"{'':24}{'requests/s':>12}{'p50 ms':>9}{'p99 ms':>9}{'requests':>10}{'failed':>8}")
    for name, f in (("printsrv (generated)", ours), ("http.server (static)", ref)):
        print(f"{name:24}{f['rate']:12.1f}{f['p50']:9.0f}{f['p99']:9.0f}{f['requests']:10d}"
              f"{f['failed'] + f['non2xx']:8d}")
    print(f"printsrv/static: requests/s {ours['rate'] / ref['rate']:.2f}, "
          f"p50 {ours['p50'] / max(ref['p50'], 1):.2f}, p99 {ours['p99'] / max(ref['p99'], 1):.2f}")
    return 0 if ours["failed"] + ours["non2xx"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
