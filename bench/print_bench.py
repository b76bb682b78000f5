"""What the print benchmarks share: the host board with its simulated USB
printer, the test data and its check, the printsrv job measured from the
client's start to the job's log line, the plain TCP copy that is the limit,
and the options, checks, error handling and figures of their command lines.

The benchmarks import it from their own folder; it runs nothing by itself.
"""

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
SESSION_UP = "dot4: port 0: session up"
JOB_LINES = {server: re.compile(rf"^{server}: job (\d+) from (\S+) (\w+), (\d+) bytes, (\d+) pages",
                                re.M) for server in ("tcpd", "lpd", "ftpd")}
LPRNG = f"{runner.LPRNG_BIN}/lpr"
POLL = 0.002  # seconds between looks for the end of a transfer
IDLE_SECONDS = 5

# The receiver of the limit, in the board namespace: binds the board's address on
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


# The client of the raw path and of the limit, in the client namespace: one
# connection to argv[1]:argv[2], the file argv[3] handed to the kernel whole
# (sendfile), then its half closed, as `nc -N` does, and read until the peer
# closes.  nc's 16 KB reads and writes, not the link, bound a copy over a veth.
SENDER = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
with open(sys.argv[3], "rb") as f:
    s.sendfile(f)
s.shutdown(socket.SHUT_WR)
while s.recv(65536):
    pass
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
    """Starts the client from the client namespace to the board: the file
    through one connection by sendfile (SENDER)."""
    return board.client_popen(["/usr/bin/python3", "-c", SENDER, BOARD_IP, str(port),
                               str(data_path)],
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


def kernel_port_printer(board):
    """The name of the board's simulated kernel IEEE 1284.4 printer, or None."""
    line = getattr(board, "tulm_printer", None)
    return line.split()[0] if line else None


def printed_file(board):
    """Where the board's simulated printer writes what it prints."""
    name = kernel_port_printer(board)
    return board.board_file(f"/sim/tulm/{name}.out" if name else "/sim/usb/p1.out")


def attaches(board):
    """How often the board's printer was attached so far (claimed on USB,
    its control node opened on the kernel port)."""
    name = kernel_port_printer(board)
    if name:
        return board.read_board_file(f"/sim/tulm/{name}.log", "").count("open control")
    return board.usb_log("p1").count("claim 0")


def start_printsrv(board, session=False, ports=(9100,)):
    """Starts printsrv on a board whose eth0 carries no address (as a fresh
    board's) and waits until the printer is claimed (with session: its
    IEEE 1284.4 session is up) and the ports are open."""
    board.board_run(["ip", "addr", "flush", "dev", board.board_ifname], check=True)
    claims = attaches(board)
    mark = board.mark()
    board.start()
    board.wait_for_output(runner.BANNER, timeout=30, since=mark)
    wait_until(lambda: attaches(board) > claims, "the printer's attach", 30)
    if session:
        wait_until(lambda: SESSION_UP in board.output(mark), "the 1284.4 session", 60)
    wait_until(lambda: all(f":{p} " in board.board_run(["ss", "-ltn"]).stdout for p in ports),
               f"port{'s' if len(ports) > 1 else ''} {' and '.join(map(str, ports))} to open", 30)
    return board.pid


def set_board_address(board):
    """The board address on eth0 without printsrv, for the other contenders."""
    board.board_run(["ip", "addr", "replace", runner.BOARD_ADDR, "dev", board.board_ifname],
                    check=True)
    board.board_run(["ip", "link", "set", board.board_ifname, "up"], check=True)


def measure_printsrv(board, data_path, size, timeout, idle, session=False, via="raw"):
    """printsrv's contender: seconds from the client's start until the job's
    completed line, and printsrv's CPU seconds for the job.  idle (a dict,
    filled once): printsrv's RSS after start-up and its CPU over IDLE_SECONDS
    idle.  via: the raw port, "lpd", "ftp" or "ftps" (FTP with TLS)."""
    out = printed_file(board)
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
    """The limit: seconds from the client's start until the receiver closed its file."""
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


# --- The command line ---------------------------------------------------------------------

def job_options(ap, what="job"):
    """--bin, --size-mb and --runs, as every print benchmark takes them."""
    ap.add_argument("--bin", default="build/printsrv",
                    help="a non-sanitized printsrv program (default: build/printsrv)")
    ap.add_argument("--size-mb", type=int, default=100,
                    help=f"{what} size in MB (default: 100)")
    ap.add_argument("--runs", type=int, default=3,
                    help="runs of each contender, interleaved (default: 3)")


def cannot_run(opts, needs=(), positive=("size_mb", "runs")):
    """Says why the benchmark cannot run and gives its exit status (2), or
    None, and then Ctrl-C's signals end a run.  needs: (what, present,
    verb) for each peer program, e.g. ("vsftpd", shutil.which("vsftpd"),
    "install"); positive: the options that must be above 0."""
    problem = program_problem(Path(opts.bin))
    if problem:
        print(f"bench: {problem}", file=sys.stderr)
        return 2
    if any(getattr(opts, name) <= 0 for name in positive):
        names = " and ".join("--" + name.replace("_", "-") for name in positive)
        print(f"bench: {names} must be positive", file=sys.stderr)
        return 2
    for what, present, verb in needs:
        if not present:
            print(f"bench: no {what}; {verb} it with: bash scripts/install-deps.sh",
                  file=sys.stderr)
            return 2
    stop_on_signals()
    return None


def tool(name):
    """A peer program on the PATH, as cannot_run's needs take it."""
    return (name, shutil.which(name), "install")


def job_timeout(size_mb):
    """Seconds one job may take."""
    return max(120.0, size_mb * 2.0)


def measured(run, board=None):
    """Runs the measuring part: 0, or 130 after Ctrl-C (everything started
    is stopped by then), or 1 after a failure, which it says (with the end
    of the board's log when a board is given)."""
    try:
        run()
    except KeyboardInterrupt:
        print("\nbench: interrupted; everything it started is stopped", file=sys.stderr)
        return 130
    except (BenchError, runner.RunnerError, TimeoutError) as e:
        print(f"bench: {e}", file=sys.stderr)
        if board is not None:
            print(board.tail(30), file=sys.stderr)
        return 1
    return 0


def print_rates(what, size_mb, runs, times, rows):
    """The size line, then one line for each (label, name) of rows with the
    median rate of times[name] (seconds of each run) and every run's rate.
    Returns the median rates by name."""
    rates = {name: size_mb / statistics.median(times[name]) for _, name in rows}
    print(f"{what + ' size:':23}{size_mb} MB ({size_mb * MB} bytes), {runs} runs each, "
          "interleaved; medians")
    for label, name in rows:
        each = " ".join(f"{size_mb / s:.0f}" for s in times[name])
        print(f"{label:23}{rates[name]:9.1f} MB/s  (runs: {each})")
    return rates


def print_cpu(label, seconds):
    print(f"{label:23}{statistics.median(seconds):9.2f} s  "
          f"(runs: {' '.join(f'{x:.2f}' for x in seconds)})")


def ratio_figures(ours, theirs):
    """Ratios taken within each round (ours[i] / theirs[i], both measured in
    the same round, interleaved): (median, lowest, highest)."""
    each = [a / b for a, b in zip(ours, theirs) if b > 0]
    if not each:
        return float("nan"), float("nan"), float("nan")
    return statistics.median(each), min(each), max(each)


def print_ratio(label, ours, theirs, width=23):
    """One line: the median of the per-round ratios and their spread."""
    med, lo, hi = ratio_figures(ours, theirs)
    each = " ".join(f"{a / b:.2f}" for a, b in zip(ours, theirs) if b > 0)
    print(f"{label:{width}}{med:9.3f}  ({lo:.2f}-{hi:.2f}; rounds: {each})")
    return med


def print_load():
    """The machine's load when the figures were taken (they are noisy on a
    shared machine)."""
    with open("/proc/loadavg") as f:
        print(f"load average: {' '.join(f.read().split()[:3])} ({os.cpu_count()} CPUs)")
