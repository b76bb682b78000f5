#!/usr/bin/python3
"""Whole-tree SNMP walk of printsrv next to net-snmp's own agent.

    bench/snmp_walk.py --bin build/printsrv [--runs 3]

In one run, from the client namespace of a host board of its own
(board/runner.py), over the veth pair into the board namespace, with
`snmpwalk -v1 -On <agent> <root>` (the device speaks SNMPv1 only, so both
sides walk with GetNext), the whole tree (.1) and the tcp group
(.1.3.6.1.2.1.6), --runs rounds with the two agents in turn:

  (a) printsrv on the host board (community wombat);
  (b) net-snmp's snmpd (Debian's snmpd), started in the board namespace on
      its own default MIB with a configuration file of its own (-C -c): a
      full read view for community public, listening on the board's address
      at port 1161, its persistent directory in a temporary folder; it is
      ended by its pid.

It prints each side's object count and median objects per second for both
walks, and the ratio of printsrv's objects per second to snmpd's, taken within each round
(median, lowest and highest).  It needs a build WITHOUT
sanitizers:

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

Runs as root (network namespaces); standard library only.  Everything it
starts is stopped and everything it makes is removed when it ends.
"""

import argparse
import os
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from print_bench import BOARD_IP, print_load, print_ratio, program_problem, runner  # noqa: E402

SNMPD_PORT = 1161
ROOTS = {".1": "whole tree", ".1.3.6.1.2.1.6": "tcp group"}


def walk(board, community, target, root):
    """One walk: (objects, seconds)."""
    start = time.monotonic()
    r = board.client_run(["snmpwalk", "-v1", "-On", "-t", "5", "-r", "1", "-c", community,
                          target, root], timeout=600)
    seconds = time.monotonic() - start
    if r.returncode != 0 or r.stderr.strip():
        raise SystemExit(f"bench: the walk of {target} failed: {r.stderr.strip()}")
    return sum(1 for line in r.stdout.splitlines() if line.startswith(".")), seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="printsrv built without sanitizers")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    problem = program_problem(Path(args.bin))
    if problem:
        raise SystemExit(f"bench: {problem}")

    with tempfile.TemporaryDirectory(prefix="snmp-walk-") as tmp, \
            runner.Board(args.bin, workdir=Path(tmp) / "board", args=["-I", BOARD_IP]) as board:
        board.setup()
        board.board_file("/etc/params.dat").write_bytes(b"ip_bootp\0off\0ip_dhcp\0off\0")
        board.start()
        board.wait_for_output(runner.BANNER, timeout=30)
        deadline = time.monotonic() + 30
        while ":161 " not in board.board_run(["ss", "-lun"]).stdout:
            if time.monotonic() > deadline:
                raise SystemExit("bench: printsrv does not listen on port 161")
            time.sleep(0.2)

        conf = Path(tmp) / "snmpd.conf"
        state = Path(tmp) / "snmpd-state"
        state.mkdir()
        conf.write_text(f"agentAddress udp:{BOARD_IP}:{SNMPD_PORT}\nrocommunity public default\n")
        snmpd = board.board_popen(["env", f"SNMP_PERSISTENT_DIR={state}", "snmpd", "-f",
                                   "-Lf", "/dev/null", "-C", "-c", str(conf)])
        sides = {"printsrv": ("wombat", BOARD_IP), "snmpd": ("public", f"{BOARD_IP}:{SNMPD_PORT}")}
        results = {(name, root): [] for name in sides for root in ROOTS}
        try:
            deadline = time.monotonic() + 30
            while f":{SNMPD_PORT} " not in board.board_run(["ss", "-lun"]).stdout:
                if time.monotonic() > deadline:
                    raise SystemExit("bench: snmpd does not listen")
                time.sleep(0.2)
            for _ in range(args.runs):
                for root in ROOTS:
                    for name, (community, target) in sides.items():
                        results[(name, root)].append(walk(board, community, target, root))
        finally:
            os.kill(snmpd.pid, signal.SIGTERM)
            snmpd.wait(timeout=10)

    print_load()
    print(f"{args.runs} rounds, the agents in turn; medians; the ratio is taken within each "
          "round: median (lowest-highest)")
    for root, label in ROOTS.items():
        per_round = {}
        for name in sides:
            runs = results[(name, root)]
            per_round[name] = [o / s if s > 0 else 0.0 for o, s in runs]
            rate = statistics.median(per_round[name])
            print(f"{label:11} {name:9} {runs[0][0]:6d} objects  {rate:9.1f} objects/s")
        print_ratio(f"{label:11} printsrv/snmpd objects per second:", per_round["printsrv"],
                    per_round["snmpd"], width=48)


if __name__ == "__main__":
    main()
