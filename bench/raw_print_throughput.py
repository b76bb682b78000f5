#!/usr/bin/python3
"""Throughput of one large raw TCP print job, next to its limit.

    bench/raw_print_throughput.py --bin build/printsrv [--size-mb 100]

Measures, in one run, on a host board of its own (board/runner.py):

  (a) print: one job of --size-mb MB sent with `nc -N` from the client
      namespace to the board's raw print port 9100 (task tcpd), which writes
      it to the simulated USB printer p1 (<board root>/sim/usb/p1.out).  The
      clock runs from the start of the sending client until printsrv logs the
      job as completed; the printed file is then checked to hold every byte.
  (b) limit: the same bytes sent by the same client (`nc -N`) over a plain
      loopback TCP connection (127.0.0.1 in the client namespace) to a
      receiver that writes them to a file on the same filesystem.  The clock
      runs from the start of the client until the receiver has written and
      closed its file.

It prints both figures in MB/s (1 MB = 2^20 bytes) and their ratio a/b.

It needs a build WITHOUT sanitizers, e.g.:

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

printsrv's main loop does not sleep while a port job runs, so (a) keeps one
core busy.  Runs as root (network namespaces); standard library only.
Everything it starts is stopped and everything it makes is removed when it
ends, also on Ctrl-C.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "board"))

import runner  # noqa: E402

MB = 1 << 20
BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
JOB_LINE = re.compile(r"^tcpd: job (\d+) from (\S+) (\w+), (\d+) bytes, (\d+) pages", re.M)
POLL = 0.002  # seconds between looks for the end of a transfer

# The loopback receiver of (b): binds 127.0.0.1 on a free port, tells the port
# on standard output, takes one connection and writes what it reads to the
# file named by its argument, then closes the file and ends.
RECEIVER = r"""
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
buf = memoryview(bytearray(1 << 20))
total = 0
while True:
    n = c.recv_into(buf)
    if n == 0:
        break
    view = buf[:n]
    while view:
        view = view[os.write(fd, view):]
    total += n
os.close(fd)
c.close()
print(total, flush=True)
"""


class BenchError(Exception):
    pass


def is_sanitized(binary):
    """True when the program carries the AddressSanitizer runtime."""
    marker = b"__asan_init"
    tail = b""
    with open(binary, "rb") as f:
        while True:
            chunk = f.read(4 * MB)
            if not chunk:
                return False
            if marker in tail + chunk:
                return True
            tail = chunk[-len(marker):]


def make_data(path, size):
    """Writes size bytes: one random 1 MB block over and over."""
    block = os.urandom(MB)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MB)
            f.write(block[:n])
            left -= n


def file_matches(path, data_path, size):
    """True when the file at path holds exactly the size bytes of data_path."""
    if not path.exists() or path.stat().st_size != size:
        return False
    with open(path, "rb") as a, open(data_path, "rb") as b:
        while True:
            x, y = a.read(4 * MB), b.read(4 * MB)
            if x != y:
                return False
            if not x:
                return True


def finish(proc, what, timeout=30):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{what} did not end within {timeout} s")


def wait_until(check, what, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise BenchError(f"timed out waiting for {what}")


def start_board(board):
    board.start()
    board.wait_for_output(runner.BANNER, timeout=30)
    wait_until(lambda: re.search(r"^claim 0$", board.usb_log("p1"), re.M),
               "the printer's claim", 30)
    wait_until(lambda: ":9100 " in board.board_run(["ss", "-ltn"]).stdout,
               "port 9100 to open", 30)


def measure_print(board, data_path, size, timeout):
    """(a): seconds from the client's start until the job's completed line."""
    mark = board.mark()
    with open(data_path, "rb") as data:
        t0 = time.monotonic()
        client = board.client_popen(["nc", "-N", BOARD_IP, "9100"], stdin=data,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = t0 + timeout
    while True:
        m = JOB_LINE.search(board.output(mark))
        if m:
            t1 = time.monotonic()
            break
        if not board.running:
            raise BenchError(f"printsrv ended during the job\n{board.tail()}")
        if time.monotonic() > deadline:
            raise BenchError(f"the job did not end within {timeout} s\n{board.tail()}")
        time.sleep(POLL)
    finish(client, "the print client")
    state, count = m.group(3), int(m.group(4))
    if state != "completed" or count != size:
        raise BenchError(f"job ended {state} after {count} of {size} bytes")
    out = board.board_file("/sim/usb/p1.out")
    if not file_matches(out, data_path, size):
        got = out.stat().st_size if out.exists() else 0
        raise BenchError(f"the printed file {out} ({got} bytes) does not hold the "
                         f"{size} bytes sent")
    return t1 - t0


def measure_loopback(board, data_path, out_path, size, timeout):
    """(b): seconds from the client's start until the receiver closed its file."""
    receiver = board.client_popen(["/usr/bin/python3", "-c", RECEIVER, str(out_path)],
                                  stdout=subprocess.PIPE, text=True)
    port = receiver.stdout.readline().strip()
    if not port.isdigit():
        raise BenchError("the loopback receiver did not start")
    with open(data_path, "rb") as data:
        t0 = time.monotonic()
        client = board.client_popen(["nc", "-N", "127.0.0.1", port], stdin=data,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = t0 + timeout
    while receiver.poll() is None:
        if time.monotonic() > deadline:
            raise BenchError(f"the loopback copy did not end within {timeout} s")
        time.sleep(POLL)
    t1 = time.monotonic()
    finish(client, "the loopback client")
    got = receiver.stdout.read().strip()
    if receiver.returncode != 0 or got != str(size) or not file_matches(out_path, data_path,
                                                                       size):
        raise BenchError(f"the loopback receiver took {got or 'nothing'} of {size} bytes")
    return t1 - t0


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Throughput of one raw TCP print job (port 9100 into the simulated "
        "USB printer) next to a plain loopback TCP copy into a file, in MB/s "
        "(1 MB = 2^20 bytes), and their ratio.",
        epilog="Needs a build WITHOUT sanitizers: cmake -S . -B build -G Ninja "
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build printsrv.  Runs as root.")
    ap.add_argument("--bin", default="build/printsrv",
                    help="a non-sanitized printsrv program (default: build/printsrv)")
    ap.add_argument("--size-mb", type=int, default=100, help="job size in MB (default: 100)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the work directory (board root, log, data) for a look")
    opts = ap.parse_args(argv)

    binary = Path(opts.bin)
    if not (binary.is_file() and os.access(binary, os.X_OK)):
        print(f"bench: no printsrv program at {binary}; build one without sanitizers "
              "first:\n  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"
              " && ninja -C build printsrv", file=sys.stderr)
        return 2
    if is_sanitized(binary):
        print(f"bench: {binary} is built with sanitizers, which make the figures "
              "meaningless; use a build without them (-DPRINTSRV_SANITIZE=OFF, the "
              "default)", file=sys.stderr)
        return 2
    if opts.size_mb <= 0:
        print("bench: --size-mb must be positive", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("bench: needs root (network namespaces)", file=sys.stderr)
        return 2

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    size = opts.size_mb * MB
    timeout = max(120.0, opts.size_mb * 2.0)
    board = runner.Board(binary, product=PRODUCT, usb_printers=[PRINTER], board_addr=None,
                         args=["-I", BOARD_IP], keep=opts.keep)
    try:
        with board:
            data_path = board.workdir / "job.bin"
            make_data(data_path, size)
            board.setup()
            loop_s = measure_loopback(board, data_path, board.workdir / "loopback.out",
                                      size, timeout)
            os.unlink(board.workdir / "loopback.out")
            start_board(board)
            print_s = measure_print(board, data_path, size, timeout)
            board.stop()
    except KeyboardInterrupt:
        print("\nbench: interrupted; everything it started is stopped", file=sys.stderr)
        return 130
    except (BenchError, runner.RunnerError, TimeoutError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    a = opts.size_mb / print_s
    b = opts.size_mb / loop_s
    print(f"job size:                {opts.size_mb} MB ({size} bytes)")
    print(f"(a) print, port 9100:    {a:9.1f} MB/s  ({print_s:.3f} s)")
    print(f"(b) limit, loopback TCP: {b:9.1f} MB/s  ({loop_s:.3f} s)")
    print(f"ratio a/b:               {a / b:9.3f}")
    if opts.keep:
        print(f"work directory kept:     {board.workdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
