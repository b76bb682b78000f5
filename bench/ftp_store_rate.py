#!/usr/bin/python3
"""FTP STOR of one large file into printsrv's printer, next to vsftpd and
the plain TCP limit.

    bench/ftp_store_rate.py --bin build/printsrv [--size-mb 100] [--runs 3]

Measures, in one run, on a host board of its own (board/runner.py), from the
client namespace into the board namespace over the same veth pair, into
files on the same filesystem (the work directory):

  (a) printsrv: the file stored as "lp1" on port 21 by `curl -T`; the clock
      runs from the start of the client until printsrv logs the FTP job as
      completed, and the simulated USB printer's file is then checked to hold
      every byte.
  (b) vsftpd (Debian's package) in the board namespace on port 2121 with
      anonymous upload, the same `curl -T` into its upload directory; the
      clock runs until curl has ended (vsftpd answers 226 once its file is
      written and closed) and the file holds every byte.
  (c) limit: a plain TCP copy of the same bytes, sent whole by sendfile
      (print_bench.SENDER), to a receiver in the board namespace that reads
      1 MiB blocks into a file.
  (d) printsrv's raw path: the same bytes by the same sender to port 9100,
      into the same simulated printer.

The four run --runs times, interleaved (a b c d a b c d ...); printsrv is
started afresh for each of its runs.  It prints each figure's median in MB/s
(1 MB = 2^20 bytes), the ratios printsrv/vsftpd, printsrv/limit and FTP/raw
printsrv taken within each round (median, lowest and highest), and the CPU
seconds per file of printsrv and of vsftpd (its session processes
included).

It needs a build WITHOUT sanitizers and vsftpd (scripts/install-deps.sh
installs it):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

Runs as root (network namespaces); standard library only.  Everything it
starts is stopped and everything it makes is removed when it ends.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from print_bench import (BOARD_IP, MB, POLL, PRINTER, PRODUCT, BenchError,  # noqa: E402
                         cannot_run, file_matches, finish, job_options, job_timeout, make_data,
                         measure_limit, measure_printsrv, measured, print_cpu, print_load,
                         print_rates, print_ratio, runner, set_board_address, tool,
                         wait_until)

VSFTPD_PORT = 2121

# Anonymous upload into <root>/in: vsftpd refuses an anonymous root that its
# ftp user may write, so the root is root's and only the upload directory is
# the ftp user's.
VSFTPD_CONF = """\
listen=YES
listen_ipv6=NO
listen_address={ip}
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_umask=022
seccomp_sandbox=NO
secure_chroot_dir={empty}
pasv_enable=YES
pasv_address={ip}
xferlog_enable=NO
"""


def children_cpu(pid):
    """CPU seconds of the process and its live children (vsftpd serves each
    session in processes of its own): user + system, and the reaped
    children's times, from /proc/<pid>/stat."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for task in Path("/proc").iterdir():
        if not task.name.isdigit():
            continue
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if task.name == str(pid) or fields[1] == str(pid):
            total += sum(int(x) for x in fields[11:15]) / tick
    return total


def measure_vsftpd(board, data_path, work, size, timeout):
    """(b): seconds from curl's start until it ended with the file whole, and
    vsftpd's CPU seconds."""
    set_board_address(board)
    root = work / "vsftpd"
    shutil.rmtree(root, ignore_errors=True)
    (root / "in").mkdir(parents=True)
    (root / "empty").mkdir()
    root.chmod(0o755)
    (root / "empty").chmod(0o755)
    shutil.chown(root / "in", "ftp", "ftp")
    conf = work / "vsftpd.conf"
    conf.write_text(VSFTPD_CONF.format(ip=BOARD_IP, port=VSFTPD_PORT, root=root,
                                       empty=root / "empty"))
    daemon = board.board_popen(["vsftpd", str(conf)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        wait_until(lambda: daemon.poll() is not None
                   or f":{VSFTPD_PORT} " in board.board_run(["ss", "-ltn"]).stdout,
                   "vsftpd's port to open", 10)
        if daemon.poll() is not None:
            raise BenchError(f"vsftpd ended: {daemon.stderr.read().decode(errors='replace')}")
        out = root / "in" / "job.bin"
        cpu0 = children_cpu(daemon.pid)
        t0 = time.monotonic()
        client = board.client_popen(["curl", "-sS", "-T", str(data_path),
                                     f"ftp://{BOARD_IP}:{VSFTPD_PORT}/in/job.bin"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = t0 + timeout
        while client.poll() is None:
            if time.monotonic() > deadline:
                client.kill()
                raise BenchError(f"the vsftpd upload did not end within {timeout} s")
            time.sleep(POLL)
        t1 = time.monotonic()
        time.sleep(0.5)  # the session's processes end and are counted with the listener
        cpu = children_cpu(daemon.pid) - cpu0
        if client.returncode != 0:
            raise BenchError(f"curl to vsftpd failed: {client.stderr.read().decode()[-300:]}")
        if not file_matches(out, data_path, size):
            got = out.stat().st_size if out.exists() else 0
            raise BenchError(f"vsftpd's file holds {got} of {size} bytes")
    finally:
        daemon.terminate()
        finish(daemon, "vsftpd", 10)
        shutil.rmtree(root, ignore_errors=True)
    return t1 - t0, cpu


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    job_options(ap, "file")
    opts = ap.parse_args(argv)
    status = cannot_run(opts, needs=[tool("vsftpd")])
    if status:
        return status

    size = opts.size_mb * MB
    timeout = job_timeout(opts.size_mb)
    board = runner.Board(opts.bin, product=PRODUCT, usb_printers=[PRINTER], board_addr=None,
                         args=["-I", BOARD_IP])
    times = {"printsrv": [], "vsftpd": [], "limit": [], "raw": []}
    cpu = {"printsrv": [], "vsftpd": []}

    def run():
        with board:
            work = board.workdir
            data_path = work / "job.bin"
            make_data(data_path, size)
            data_path.chmod(0o644)
            board.setup()
            for _ in range(opts.runs):
                s, c = measure_printsrv(board, data_path, size, timeout, None, via="ftp")
                times["printsrv"].append(s)
                cpu["printsrv"].append(c)
                s, c = measure_vsftpd(board, data_path, work, size, timeout)
                times["vsftpd"].append(s)
                cpu["vsftpd"].append(c)
                times["limit"].append(measure_limit(board, data_path, work / "limit.out", size,
                                                    timeout))
                times["raw"].append(measure_printsrv(board, data_path, size, timeout, None)[0])

    status = measured(run)
    if status:
        return status

    print_load()
    print_rates("file", opts.size_mb, opts.runs, times, (
        ("(a) printsrv, FTP:", "printsrv"), ("(b) vsftpd:", "vsftpd"),
        ("(c) limit, plain TCP:", "limit"), ("(d) printsrv, raw 9100:", "raw")))
    r = {name: [opts.size_mb / t for t in runs] for name, runs in times.items()}
    print("ratios taken within each round: median (lowest-highest)")
    print_ratio("printsrv / vsftpd:", r["printsrv"], r["vsftpd"])
    print_ratio("printsrv / limit:", r["printsrv"], r["limit"])
    print_ratio("FTP / raw printsrv:", r["printsrv"], r["raw"])
    for name in ("printsrv", "vsftpd"):
        print_cpu(name + " CPU per file:", cpu[name])
    return 0


if __name__ == "__main__":
    sys.exit(main())
