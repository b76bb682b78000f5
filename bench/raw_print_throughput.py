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

Each contender runs --runs times, interleaved (a b c ... g a b c ...); printsrv
is started afresh for each of its runs.  It prints each figure's median in MB/s
(1 MB = 2^20 bytes), the ratios printsrv/limit, printsrv/p910nd,
session/plain printsrv, LPD/limit and FTP/limit (plain and TLS), printsrv's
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
import re
import shutil
import signal
import statistics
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
SESSION_PRINTER = "p1 bus=3 port=1 dot4=hp"
SESSION_PARAMS = b"pp1_1284_4\0on\0"
SESSION_UP = "dot4: port 0: session up"
JOB_LINES = {server: re.compile(rf"^{server}: job (\d+) from (\S+) (\w+), (\d+) bytes, (\d+) pages",
                                re.M) for server in ("tcpd", "lpd", "ftpd")}
LPRNG = f"{runner.LPRNG_BIN}/lpr"
POLL = 0.002  # seconds between looks for the end of a transfer
IDLE_SECONDS = 5
P910ND_PORT = 9101  # p910nd's printer 1
P910ND_LOCKS = "/var/lock/p910nd"

# The receiver of (b), in the board namespace: binds the board's address on
# a free port, tells the port on standard output, takes one connection and
# writes what it reads, in 1 MiB blocks, to the file named by its second
# argument, then closes the file, prints the byte count and ends.
RECEIVER = r"""
import os, socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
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


def program_problem(binary):
    """Why the benchmarks cannot run binary (or run at all here), or None."""
    if not (binary.is_file() and os.access(binary, os.X_OK)):
        return (f"no printsrv program at {binary}; build one without sanitizers first:\n"
                "  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"
                " && ninja -C build printsrv")
    if is_sanitized(binary):
        return (f"{binary} is built with sanitizers, which make the figures meaningless; "
                "use a build without them (-DPRINTSRV_SANITIZE=OFF, the default)")
    if os.geteuid() != 0:
        return "needs root (network namespaces); run it as root"
    return None


def stop_on_signals():
    """SIGTERM and SIGHUP end a run as Ctrl-C does: everything started is stopped."""
    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)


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


def cpu_seconds(pid):
    """User plus system CPU seconds of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid, field="VmRSS"):
    """A resident size from /proc/<pid>/status in KiB: VmRSS in all, RssAnon
    the process's own memory, RssFile its pages of program and libraries."""
    with open(f"/proc/{pid}/status") as f:
        m = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else 0


def send(board, data_path, port):
    """Starts the client: nc -N from the client namespace to the board."""
    with open(data_path, "rb") as data:
        return board.client_popen(["nc", "-N", BOARD_IP, str(port)], stdin=data,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def send_lpr(board, data_path):
    """Starts LPRng's lpr from the client namespace to the board's lp1, with
    a configuration of its own."""
    return board.client_popen(
        runner.lprng_command(board.workdir / "lprng", "lpr", f"-Plp1@{BOARD_IP}",
                             str(data_path)),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def send_ftp(board, data_path, tls):
    """Starts curl from the client namespace: the file stored as lp1 over
    FTP, with tls on both connections."""
    return board.client_popen(
        ["curl", "-sS", *(["--ssl-reqd", "-k"] if tls else []), "-T", str(data_path),
         f"ftp://{BOARD_IP}/lp1"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def start_printsrv(board, session=False):
    """Starts printsrv on a board whose eth0 carries no address (as a fresh
    board's) and waits until the printer is claimed (with session: its
    IEEE 1284.4 session is up) and port 9100 is open."""
    board.board_run(["ip", "addr", "flush", "dev", board.board_ifname], check=True)
    claims = board.usb_log("p1").count("claim 0")
    mark = board.mark()
    board.start()
    board.wait_for_output(runner.BANNER, timeout=30, since=mark)
    wait_until(lambda: board.usb_log("p1").count("claim 0") > claims, "the printer's claim", 30)
    if session:
        wait_until(lambda: SESSION_UP in board.output(mark), "the 1284.4 session", 60)
    wait_until(lambda: ":9100 " in board.board_run(["ss", "-ltn"]).stdout,
               "port 9100 to open", 30)
    return board.pid


def set_board_address(board):
    """The board address on eth0 without printsrv, for the other contenders."""
    board.board_run(["ip", "addr", "replace", runner.BOARD_ADDR, "dev", board.board_ifname],
                    check=True)
    board.board_run(["ip", "link", "set", board.board_ifname, "up"], check=True)


def measure_printsrv(board, data_path, size, timeout, idle, session=False, via="raw"):
    """(a), (d) to (g): seconds from the client's start until the job's
    completed line, and printsrv's CPU seconds for the job.  idle (a dict,
    filled once): printsrv's RSS after start-up and its CPU over IDLE_SECONDS
    idle.  via: the raw port, "lpd", "ftp" or "ftps" (FTP with TLS)."""
    out = board.board_file("/sim/usb/p1.out")
    if out.exists():
        out.unlink()
    pid = start_printsrv(board, session)
    if idle is not None and not idle:
        time.sleep(1)
        idle["rss_kib"] = rss_kib(pid)
        idle["anon_kib"] = rss_kib(pid, "RssAnon")
        idle["file_kib"] = rss_kib(pid, "RssFile")
        c0 = cpu_seconds(pid)
        time.sleep(IDLE_SECONDS)
        idle["cpu_s"] = cpu_seconds(pid) - c0
    mark = board.mark()
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    if via == "lpd":
        client = send_lpr(board, data_path)
    elif via in ("ftp", "ftps"):
        client = send_ftp(board, data_path, via == "ftps")
    else:
        client = send(board, data_path, 9100)
    job_line = JOB_LINES[{"lpd": "lpd", "ftp": "ftpd", "ftps": "ftpd"}.get(via, "tcpd")]
    deadline = t0 + timeout
    while True:
        m = job_line.search(board.output(mark))
        if m:
            t1 = time.monotonic()
            break
        if not board.running:
            raise BenchError(f"printsrv ended during the job\n{board.tail()}")
        if time.monotonic() > deadline:
            raise BenchError(f"the job did not end within {timeout} s\n{board.tail()}")
        time.sleep(POLL)
    cpu = cpu_seconds(pid) - cpu0
    finish(client, "the print client")
    state, count = m.group(3), int(m.group(4))
    if state != "completed" or count != size:
        raise BenchError(f"job ended {state} after {count} of {size} bytes")
    if not file_matches(out, data_path, size):
        got = out.stat().st_size if out.exists() else 0
        raise BenchError(f"the printed file {out} ({got} bytes) does not hold the "
                         f"{size} bytes sent")
    board.stop()
    return t1 - t0, cpu


def measure_limit(board, data_path, out_path, size, timeout):
    """(b): seconds from the client's start until the receiver closed its file."""
    set_board_address(board)
    receiver = board.board_popen(["/usr/bin/python3", "-c", RECEIVER, BOARD_IP, str(out_path)],
                                 stdout=subprocess.PIPE, text=True)
    port = receiver.stdout.readline().strip()
    if not port.isdigit():
        raise BenchError("the receiver did not start")
    t0 = time.monotonic()
    client = send(board, data_path, int(port))
    deadline = t0 + timeout
    while receiver.poll() is None:
        if time.monotonic() > deadline:
            raise BenchError(f"the plain TCP copy did not end within {timeout} s")
        time.sleep(POLL)
    t1 = time.monotonic()
    finish(client, "the copy's client")
    got = receiver.stdout.read().strip()
    if receiver.returncode != 0 or got != str(size) or not file_matches(out_path, data_path,
                                                                       size):
        raise BenchError(f"the receiver took {got or 'nothing'} of {size} bytes")
    out_path.unlink()
    return t1 - t0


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
    ap.add_argument("--bin", default="build/printsrv",
                    help="a non-sanitized printsrv program (default: build/printsrv)")
    ap.add_argument("--size-mb", type=int, default=100, help="job size in MB (default: 100)")
    ap.add_argument("--runs", type=int, default=3,
                    help="runs of each contender, interleaved (default: 3)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the work directory (board root, log, data) for a look")
    opts = ap.parse_args(argv)

    binary = Path(opts.bin)
    problem = program_problem(binary)
    if problem:
        print(f"bench: {problem}", file=sys.stderr)
        return 2
    if opts.size_mb <= 0 or opts.runs <= 0:
        print("bench: --size-mb and --runs must be positive", file=sys.stderr)
        return 2
    if not os.access(LPRNG, os.X_OK):
        print("bench: no LPRng lpr; unpack it with: bash scripts/install-deps.sh",
              file=sys.stderr)
        return 2
    if not shutil.which("p910nd"):
        print("bench: no p910nd; install it with: bash scripts/install-deps.sh",
              file=sys.stderr)
        return 2

    stop_on_signals()

    size = opts.size_mb * MB
    timeout = max(120.0, opts.size_mb * 2.0)
    board = runner.Board(binary, product=PRODUCT, usb_printers=[PRINTER], board_addr=None,
                         args=["-I", BOARD_IP], keep=opts.keep)
    session_board = runner.Board(binary, product=PRODUCT, usb_printers=[SESSION_PRINTER],
                                 board_addr=None, args=["-I", BOARD_IP], keep=opts.keep)
    times = {"printsrv": [], "limit": [], "p910nd": [], "session": [], "lpd": [], "ftp": [],
             "ftps": []}
    cpu = []
    idle = {}
    try:
        with board, session_board:
            data_path = board.workdir / "job.bin"
            make_data(data_path, size)
            board.setup()
            session_board.setup()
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
    except KeyboardInterrupt:
        print("\nbench: interrupted; everything it started is stopped", file=sys.stderr)
        return 130
    except (BenchError, runner.RunnerError, TimeoutError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1

    def rate(name):
        return opts.size_mb / statistics.median(times[name])

    a, b, c, d, e, f, g = (rate(n) for n in ("printsrv", "limit", "p910nd", "session", "lpd",
                                             "ftp", "ftps"))
    print(f"job size:              {opts.size_mb} MB ({size} bytes), {opts.runs} runs each, "
          "interleaved; medians")
    for label, name, r in (("(a) printsrv, 9100:", "printsrv", a), ("(b) limit, plain TCP:",
                                                                     "limit", b),
                           ("(c) p910nd, 9101:", "p910nd", c),
                           ("(d) 1284.4 session:", "session", d),
                           ("(e) printsrv, LPD:", "lpd", e),
                           ("(f) printsrv, FTP:", "ftp", f),
                           ("(g) printsrv, FTP+TLS:", "ftps", g)):
        runs = " ".join(f"{opts.size_mb / s:.0f}" for s in times[name])
        print(f"{label:23}{r:9.1f} MB/s  (runs: {runs})")
    print(f"printsrv / limit:      {a / b:9.3f}")
    print(f"printsrv / p910nd:     {a / c:9.3f}")
    print(f"session / plain:       {d / a:9.3f}")
    print(f"LPD / limit:           {e / b:9.3f}")
    print(f"FTP / limit:           {f / b:9.3f}")
    print(f"FTP+TLS / limit:       {g / b:9.3f}")
    print(f"printsrv CPU per job:  {statistics.median(cpu):9.2f} s  "
          f"(runs: {' '.join(f'{x:.2f}' for x in cpu)})")
    print(f"printsrv idle RSS:     {idle['rss_kib'] / 1024:9.1f} MB  "
          f"(own {idle['anon_kib'] / 1024:.1f} MB, "
          f"program and library pages {idle['file_kib'] / 1024:.1f} MB)")
    print(f"printsrv idle CPU:     {idle['cpu_s']:9.2f} s in {IDLE_SECONDS} s")
    if opts.keep:
        print(f"work directory kept:   {board.workdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
