#!/usr/bin/python3
"""The host board runner: printsrv on a board of its own.

It makes two fresh network namespaces per run, the board's and the client's,
joined by a veth pair ("eth0" in the board namespace, "veth0" in the client
namespace, addresses from 198.51.100.0/24).  It lays out a fresh board root
(etc, var, tmp, flash, dev, proc/product_params, sim/ with the button FIFO and
the gpio log, the two flash partitions), or as a command takes up the one a
run before left (its flash and settings kept), starts printsrv with PRINTSRV_ROOT in
the board namespace and acts as the board's start script: it starts printsrv
again after exit status 1 or 2 and reports any other end.  Output goes to a
log file.  It never touches the machine's own network namespace or interfaces
and always removes what it made and stops what it started, by pid, also when
it fails or is interrupted.

As a library (system tests):

    with Board("build/printsrv") as board:
        board.start()
        board.wait_for_output(r"S T A R T")
        board.client_run(["ping", "-c1", "198.51.100.2"])

As a command (scripts/run.sh):

    board/runner.py --bin build/printsrv [--fresh] [--board-addr 198.51.100.2/24] [-- printsrv options]

Standard library only; runs as root.
"""

import argparse
import atexit
import ctypes
import fcntl
import os
import re
import secrets
import select
import shutil
import socket
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import weakref
from pathlib import Path

BANNER = "#################### S T A R T ###################"
CLIENT_ADDR = "198.51.100.1/24"
BOARD_ADDR = "198.51.100.2/24"
BOARD_IFNAME = "eth0"
USB_SERVER_PORT = 9200
USB_SERVER_SESSIONS = 2
CLIENT_IFNAME = "veth0"
RESTART_CODES = (1, 2)  # the board's start script starts printsrv again after these
# The start loop guard: printsrv is started again after every end with 1 or
# 2, as often as it asks, as the board's start script does.  Only a start
# loop ends the run: START_LOOP_ENDS ends in a row, each of a run that ended
# within START_LOOP_SECONDS of its start without the board getting ready
# (printsrv listening on a TCP port, or having served a client: a run that
# starts, serves and ends between two looks did get ready).  A run that got
# ready, or lasted longer, begins the count again.
START_LOOP_ENDS = 10
START_LOOP_SECONDS = 60
# How often the supervisor looks whether a young run got ready.
READY_LOOK_SECONDS = 0.5

# Boot status words of the flash partitions (big-endian).
BS_UPDATE = 0xA0FFFFF0
BS_FAIL = 0xA0FFFF00
BS_OK = 0xA0FFF000
BS_BACKUP = 0xA0FF0000
BS_ERASED = 0xFFFFFFFF

# The board's IPsec policy loader, /flash/setkey: the host board has no
# PF_KEY, so the runner lays out a recorder in its place.  Each call appends
# to sim/setkey.log a block: "call <pid>: <arguments>", with "-f" a copy of
# the file between "file <path>" and "end of file", and "exit <status>".  A
# call without "-f" prints sim/setkey.out.  The recorder waits the seconds in
# sim/setkey.delay, then exits with the status in sim/setkey.rc (0 when
# absent).  It runs in a process group of its own, the group of its pid.
SETKEY_RECORDER = r"""#!/bin/sh
sim="$(dirname "$0")/../sim"
{
    echo "call $$: $*"
    if [ "$1" = "-f" ]; then
        echo "file $2"
        cat "$2"
        echo "end of file"
    fi
} >>"$sim/setkey.log"
if [ "$1" != "-f" ] && [ -f "$sim/setkey.out" ]; then cat "$sim/setkey.out"; fi
if [ -f "$sim/setkey.delay" ]; then sleep "$(cat "$sim/setkey.delay")"; fi
rc=0
if [ -f "$sim/setkey.rc" ]; then rc="$(cat "$sim/setkey.rc")"; fi
echo "exit $rc" >>"$sim/setkey.log"
exit "$rc"
"""
BOOT_WORDS = {"update": BS_UPDATE, "fail": BS_FAIL, "ok": BS_OK, "backup": BS_BACKUP,
              "erased": BS_ERASED}
FLASH_PARTITION_BYTES = 4096
# The second partition takes firmware images: a sparse file of this size.
UPDATE_PARTITION_BYTES = 16 << 20

# The host board's identity: one of the maker's own boards with one USB
# printer port.  Tests override single keys.
DEFAULT_PRODUCT = {
    "product_name": "printsrv host board",
    "default_name": "PS-HOST",
    "ethaddr0": "02:50:53:00:00:01",
    "network_type": "0",
    "phy0_addr": "1",
    "printer_ports": "1",
    "usb_ports_phy": "1",
    "hw_major": "1",
    "hw_minor": "0",
    "hw_project": "300",
    "year": "2024",
    "month": "1",
    "serial_no": "1",
    "creation_time": "1704067200",
    "device_types": "U",
}


# The wait, in ticks of 10 ms, that lets eth0 settle after it came up before
# printsrv reads the PHY and binds its packet socket.  None keeps printsrv's
# own wait (400 ticks, as on the board); a veth settles at once, so the system
# tests set a short one here for every board they start
# (tests/system/conftest.py), and a Board or --net-settle-ticks can name one.
NET_SETTLE_TICKS = None

# A server key and certificate, (key PEM, certificate PEM) as bytes or a
# function giving them, laid into /etc/certs of every fresh board root: the
# board takes a pair it finds as its own and makes none, so a start spares
# the 2048-bit RSA key of a first start.  None leaves /etc/certs to the board,
# which makes its own pair on its first start, as a new board does; the
# system tests set a pair made once for their run (tests/system/conftest.py),
# and a test of the first start gives its Board server_pair=None.
SERVER_PAIR = None
_DEFAULT = object()

# Where the command line keeps its board root from one run to the next.
DEFAULT_WORKDIR = "/var/lib/printsrv-run"


class RunnerError(Exception):
    """The runner could not do what was asked."""


# How long a simulated device may take to answer a control line.  Its control
# thread answers at once; the margin is for a heavily loaded machine.
CONTROL_ANSWER_SECONDS = 30
# A control line's id: this process, a token drawn once for it and a count.
# A board root used again keeps its answer files, and a process id comes
# back: the token keeps an old "ok" from answering a new line.
_CONTROL_TOKEN = secrets.token_hex(6)
_control_ids = iter(range(1, 1 << 62))
# One writer at a time for each control FIFO: a line longer than PIPE_BUF
# goes in several writes, and two writers' pieces would interleave.
_control_fifo_locks = {}
_control_fifo_locks_lock = threading.Lock()


def _control_fifo_lock(fifo):
    with _control_fifo_locks_lock:
        return _control_fifo_locks.setdefault(os.path.realpath(fifo), threading.Lock())


def _shown_line(line, most=160):
    """A control line as an error message shows it: a long one cut short."""
    return repr(line) if len(line) <= most else f"{line[:most]!r}... ({len(line)} bytes)"


def _ip_batch(lines, ns=None, check=True, force=False):
    """Runs ip(8) once for the commands (one a line; in namespace ns when
    given, one of the runner's own); the first that fails ends the batch,
    unless force goes on with the others."""
    r = subprocess.run(["ip", *(["-n", ns] if ns else []), *(["-force"] if force else []),
                        "-batch", "-"],
                       input="".join(line + "\n" for line in lines), capture_output=True,
                       text=True)
    if check and r.returncode != 0:
        raise RunnerError(f"ip{' -n ' + ns if ns else ''} -batch: {r.stderr.strip()}")
    return r


def _namespace_pids(ns):
    """The processes in network namespace ns, found as "ip netns pids" finds
    them (by the namespace of each process in /proc), without a process."""
    try:
        want = f"net:[{os.stat(f'/run/netns/{ns}').st_ino}]"
    except OSError:
        return []
    pids = []
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                if os.readlink(f"/proc/{entry.name}/ns/net") == want:
                    pids.append(int(entry.name))
            except OSError:
                pass  # gone, or not ours to look at
    return pids


def describe_status(code):
    """Text for a Popen return code (negative: ended by a signal)."""
    if code is None:
        return "running"
    if code < 0:
        try:
            return f"signal {signal.Signals(-code).name}"
        except ValueError:
            return f"signal {-code}"
    return f"exit status {code}"


_live_boards = weakref.WeakSet()


def _close_all_boards():
    for board in list(_live_boards):
        board.close()


atexit.register(_close_all_boards)


_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


_PR_CAPBSET_DROP = 24
_CAP_SYS_TIME = 25


def _drop_clock_capability():
    """Run in the child before printsrv starts: CAP_SYS_TIME leaves the
    bounding set, so that no process of the board can ever gain it and a
    stray settimeofday fails with EPERM instead of moving the machine's
    clock.  The board's time goes through the board's clock seam."""
    if _libc.prctl(_PR_CAPBSET_DROP, _CAP_SYS_TIME, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"prctl(PR_CAPBSET_DROP, CAP_SYS_TIME): {os.strerror(err)}")


def _enter_namespace(ns):
    """Moves the calling thread (only it) into network namespace ns."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, _CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns {ns}: {os.strerror(err)}")
    finally:
        os.close(fd)


def _in_namespace(ns, work):
    """work() done by a thread that entered network namespace ns; its result,
    or its exception raised here.  A process the thread starts is born in the
    namespace (a process inherits its starting thread's), so the runner's own
    runs of clients need no nsenter started first: one program start in
    place of two, for each of the thousands of clients the tests start."""
    out = {}

    def run():
        try:
            _enter_namespace(ns)
            out["value"] = work()
        except BaseException as e:  # noqa: BLE001 - raised in the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        t.join()
    except BaseException:
        t.join()  # a process start is short: what it started is not left unknown
        if "value" in out and isinstance(out["value"], subprocess.Popen):
            with out["value"] as p:
                p.kill()
        raise
    if "error" in out:
        raise out["error"]
    return out["value"]


def _run_in(ns, cmd, *, input=None, capture_output=False, timeout=None, check=False, **kw):
    """subprocess.run(cmd, ...) with the process born in network namespace
    ns: only its start is done inside (_in_namespace); the caller waits for
    it, so an interrupt or a timeout of the caller's kills it, as
    subprocess.run does."""
    if input is not None:
        if kw.get("stdin") is not None:
            raise ValueError("stdin and input arguments may not both be used.")
        kw["stdin"] = subprocess.PIPE
    if capture_output:
        if kw.get("stdout") is not None or kw.get("stderr") is not None:
            raise ValueError("stdout and stderr arguments may not be used with capture_output.")
        kw["stdout"] = kw["stderr"] = subprocess.PIPE
    with _in_namespace(ns, lambda: subprocess.Popen(_argv(cmd), **kw)) as p:
        try:
            out, err = p.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            # What came before the timeout is on the exception already; a
            # child of the killed one may hold the pipes open for ever.
            p.kill()
            p.wait()
            raise
        except BaseException:
            p.kill()
            raise
        code = p.poll()
    if check and code:
        raise subprocess.CalledProcessError(code, p.args, out, err)
    return subprocess.CompletedProcess(p.args, code, out, err)


def _argv(cmd):
    """cmd as an argument list: a shell text runs through sh -c."""
    return ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)


def _reset(sock):
    """Closes the socket with a reset (SO_LINGER 0), not a normal end: the
    peer learns that its connection failed."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def _relay(a, b):
    """Copies both ways until both sides ended; a side's end of data is
    passed on as a half close, so a client that shuts down its sending side
    (nc -N) still gets the board's answer.  A side that fails (a reset, a
    lost peer) is passed on as a reset of the other side, never as a normal
    end."""
    open_ends = {a: b, b: a}
    failed = None  # the side whose peer must learn of a failure
    try:
        while open_ends:
            try:
                readable, _, _ = select.select(list(open_ends), [], [], 600)
            except (OSError, ValueError):  # a side closed by the forward's close()
                return
            if not readable:
                failed = a  # idle for ten minutes
                return
            for src in readable:
                dst = open_ends[src]
                try:
                    data = src.recv(65536)
                except OSError:
                    failed = dst
                    return
                if data:
                    try:
                        dst.sendall(data)
                    except OSError:
                        failed = src
                        return
                else:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    del open_ends[src]
    finally:
        for sock in (a, b):
            if sock is failed:
                _reset(sock)
            else:
                sock.close()


# LPRng's clients (lpr, lpq, lprm), unpacked by scripts/install-deps.sh but
# not installed: the package cannot stand beside CUPS's clients.
LPRNG_BIN = "/opt/printsrv-test/lprng/usr/bin"


LPRNG_HOST = "lpr-client"


def lprng_command(conf_dir, name, *args, client_addr=CLIENT_ADDR):
    """The command line that runs LPRng's client name with a configuration of
    its own.  The clients read only /etc/printcap and /etc/lprng/lpd.conf
    (and stop when the second is missing), and they stop too when the
    machine's host name does not resolve, so the command runs in mount and
    host-name namespaces of its own: its host name is LPRNG_HOST, and an
    overlay from conf_dir lays over /etc an empty printcap and lpd.conf and
    a hosts file that names LPRNG_HOST with the client's address.  That is
    all they need for "-Pqueue@host".  The machine's own /etc and host name
    are never touched."""
    conf = Path(conf_dir)
    (conf / "lprng").mkdir(parents=True, exist_ok=True)
    for f in ("printcap", "lprng/lpd.conf"):
        (conf / f).touch()
    (conf / "hosts").write_text(f"127.0.0.1\tlocalhost\n{client_addr.split('/')[0]}\t{LPRNG_HOST}\n")
    return ["unshare", "-m", "-u", "--propagation", "private", "sh", "-c",
            f"hostname {LPRNG_HOST} && "
            f'mount -t overlay overlay -o lowerdir={conf}:/etc /etc && exec "$0" "$@"',
            f"{LPRNG_BIN}/{name}", *args]


class LoopbackForward:
    """One TCP port of the board reached from the machine's loopback: it
    listens on 127.0.0.1:<local> in the runner's own network namespace and
    opens, for every connection, one to <target>:<port> from inside the
    client namespace.  Only loopback is listened on; nothing is added to the
    machine's interfaces.

    The local port is bound at once but listens only from listen() on (at
    once unless listen_now is false): until then a client's connection is
    refused, as the board's own port would refuse it.  A connection accepted
    while the board cannot be reached (printsrv restarting, the cable pulled)
    waits, as TCP's own connect would, and is relayed once the board takes
    it; one that still cannot reach the board after connect_wait seconds
    (CONNECT_WAIT unless given; 0: a single try, as a browser meets a board
    whose port is closed while printsrv restarts) is reset.  The client never
    sees a normal end for a connection that did not reach the board."""

    CONNECT_WAIT = 120  # seconds, about TCP's own give-up time for a connect
    RETRY = 0.5

    def __init__(self, client_ns, target, local, port, listen_now=True, connect_wait=None):
        self.client_ns, self.target, self.port = client_ns, target, port
        self.connect_wait = self.CONNECT_WAIT if connect_wait is None else connect_wait
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind(("127.0.0.1", local))
        except OSError:
            self._listener.close()
            raise
        self.local = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._closed = False
        self._closing = threading.Event()  # wakes connections that wait for the board
        self.listening = False
        self._open = set()  # client and board sockets, shut down at close()
        self._threads = []  # joined at close(): none outlives the forward
        if listen_now:
            self.listen()

    def listen(self):
        """Starts taking connections (once)."""
        with self._lock:
            if self.listening or self._closed:
                return
            self._listener.listen(16)
            self.listening = True
            self._start_thread(self._accept)

    def _start_thread(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                if self._closed:
                    conn.close()
                    return
                self._open.add(conn)
                self._start_thread(self._serve, conn)

    def _connect(self):
        """The connection to the board from the client namespace, tried
        again until it is made, the forward closes or CONNECT_WAIT ends;
        None when none was made."""
        deadline = time.monotonic() + self.connect_wait
        while not self._closing.is_set():
            try:
                out = socket.create_connection((self.target, self.port), timeout=10)
            except OSError:
                if time.monotonic() >= deadline:
                    return None
                self._closing.wait(self.RETRY)
                continue
            out.settimeout(None)
            with self._lock:
                # A forward closed while this connection was being made
                # relays nothing more.
                if not self._closed:
                    self._open.add(out)
                    return out
            out.close()
            return None
        return None

    def _serve(self, conn):
        try:
            _enter_namespace(self.client_ns)  # this thread only
            out = self._connect()
        except OSError:
            out = None
        if out is None:
            _reset(conn)  # the board could not be reached: an error, not an end
            with self._lock:
                self._open.discard(conn)
            return
        _relay(conn, out)
        with self._lock:
            self._open.difference_update((conn, out))

    def close(self):
        """Stops listening, ends every relayed connection and waits for the
        forward's threads, so no socket stays open and no thread keeps the
        client namespace alive."""
        with self._lock:
            self._closed = True
            socks = list(self._open)
        self._closing.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self._lock:
            threads = list(self._threads)
        for t in threads:
            t.join(timeout=15)


class BoardRoot:
    """The board root on the host, a Board's first part: the work directory
    with the root and the log, a fresh root laid out (etc, var, tmp, flash,
    dev, proc/product_params, sim/ with the button FIFO and the gpio log, the
    two flash partitions, the simulated printers' placement files) or one a
    run before left taken up again, and the board's files read by their board
    paths.  Its failures name the log tail (tail(), the process part)."""

    def _init_root(self, workdir, *, product, leds, usb_printers, parallel_printers,
                   tulm_printer, epson_interface, params, usb_server, boot_words,
                   update_partition, server_pair, reuse_root, fresh, keep):
        self.product = dict(DEFAULT_PRODUCT)
        self.product.update({k: str(v) for k, v in (product or {}).items()})
        self.leds = leds
        # Simulated USB printers: placement lines "<name> [key=value ...]
        # [id=<device ID>]" (board/sim/usb_sim.h); None: no usbfs at all.
        self.usb_printers = None if usb_printers is None else list(usb_printers)
        # Simulated parallel printers: placement lines "<name> [key=value ...]
        # [id=<device ID>]" (board/sim/ppdev_sim.h); None: no /dev/parport.
        self.parallel_printers = None if parallel_printers is None else list(parallel_printers)
        # The simulated kernel IEEE 1284.4 printer: one placement line "<name>
        # [id=<device ID>]" (board/sim/tulm_sim.h); None: no /dev/dot4/tulm.
        self.tulm_printer = tulm_printer
        # The simulated Epson interface card and its printer: one placement
        # line "<name> mode=d4|plain|emulate identity=<text> [id=<device ID>]"
        # (board/sim/epsb_sim.h); the board is then built with that port
        # (device_types B).  None: no /dev/epsb.
        self.epson_interface = epson_interface
        if epson_interface is not None and "device_types" not in (product or {}):
            self.product["device_types"] = "B"
        # Stored parameters for the first start ({key: value}): the parameter store.
        self.params = dict(params or {})
        # The network USB device server (never started on the board): the
        # USB ports it serves, counted from 1, as "1,2"; None: not started.
        # It listens on USB_SERVER_PORT for at most USB_SERVER_SESSIONS
        # sessions.
        self.usb_server = usb_server
        # The status words of /dev/mtdblock0 and /dev/mtdblock1; without
        # update_partition the second partition is left out.
        self.boot_words = tuple(boot_words)
        self.update_partition = update_partition
        # The key and certificate laid into a fresh board root: SERVER_PAIR
        # unless given; None: the board makes its own on its first start.
        self.server_pair = SERVER_PAIR if server_pair is _DEFAULT else server_pair
        # reuse_root: a board root that a run before left in workdir is taken
        # up again, as a board keeps its flash from one power-up to the
        # next (settings, certificates, the job table); fresh empties it
        # first.  One run at a time holds it.  Without reuse_root a board root
        # that is not empty is refused: two test boards never share one.
        self.reuse_root = reuse_root
        self.fresh = fresh
        self.resumed = False  # set up on a board root that a run before left
        self._root_lock = None
        self._made_workdir = workdir is None
        self.workdir = Path(workdir or tempfile.mkdtemp(prefix="printsrv-run-"))
        self.keep = keep or not self._made_workdir
        self.root = self.workdir / "root"
        self.log_path = self.workdir / "printsrv.log"
        self._laid_out = False

    def _set_up_root(self):
        """Lays out the board root (once)."""
        if not self._laid_out:
            self._lay_out_root()
            self._laid_out = True

    def _is_board_root(self):
        return (self.root / "proc" / "product_params").is_file()

    def _lay_out_root(self):
        r = self.root
        if self.reuse_root:
            self._lock_root()
            if r.exists() and any(r.iterdir()) and not self._is_board_root():
                raise RunnerError(f"{r} is not empty and is no board root; not touched")
            if self.log_path.exists():
                self.log_path.replace(self.log_path.with_name(self.log_path.name + ".old"))
            if self.fresh and r.exists():
                shutil.rmtree(r)
            if self._is_board_root():
                self._resume_root()
                return
        elif r.exists() and any(r.iterdir()):
            raise RunnerError(f"board root {r} is not empty; two runs never share one")
        for d in ("etc", "var", "tmp", "flash", "dev", "proc", "sim"):
            (r / d).mkdir(parents=True, exist_ok=True)
        (r / "tmp").chmod(0o1777)
        lines = "".join(f"{k}={v}\n" for k, v in self.product.items())
        (r / "proc" / "product_params").write_text(lines)
        os.mkfifo(r / "sim" / "button0", 0o600)
        (r / "sim" / "gpio.log").write_text("")
        setkey = r / "flash" / "setkey"
        setkey.write_text(SETKEY_RECORDER)
        setkey.chmod(0o755)
        if self.leds is not None:
            (r / "sim" / "leds").write_text(f"{self.leds:x}\n")
        self._place_printers(r)
        if self.params:
            (r / "etc" / "params.dat").write_bytes(
                b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in self.params.items()))
        self._lay_server_pair(r)
        first, second = self.boot_words
        (r / "dev" / "mtdblock0").write_bytes(
            first.to_bytes(4, "big") + b"\xff" * (FLASH_PARTITION_BYTES - 4))
        if self.update_partition:
            with open(r / "dev" / "mtdblock1", "wb") as f:
                f.write(second.to_bytes(4, "big"))
                f.truncate(UPDATE_PARTITION_BYTES)
        self.log_path.touch()

    def _lay_server_pair(self, r):
        pair = self.server_pair() if callable(self.server_pair) else self.server_pair
        if not pair:
            return
        certs = r / "etc" / "certs"
        certs.mkdir(mode=0o744, exist_ok=True)
        key = certs / "cert_pkey.pem"
        key.write_bytes(pair[0])
        key.chmod(0o600)
        (certs / "cert_srv.pem").write_bytes(pair[1])

    def _lock_root(self):
        """Holds the work directory's lock while this board lives, so that
        two runs never use one board root at the same time."""
        if self._root_lock is not None:
            return
        self.workdir.mkdir(parents=True, exist_ok=True)
        fd = os.open(self.workdir / "lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise RunnerError(f"board root {self.root} is in use by another run "
                              "(--workdir DIR gives a run a board root of its own)") from None
        self._root_lock = fd

    def _resume_root(self):
        """Takes up a board root that a run before left: what the board keeps
        across a power cycle stays (etc, var, flash, the flash partitions,
        what the simulated printers printed); /tmp starts empty, as the
        board's memory does, the product identity and the simulated devices
        come from this run's options, and the stored parameters of the
        options are not applied (they are for the first start)."""
        r = self.root
        self.resumed = True
        shutil.rmtree(r / "tmp", ignore_errors=True)
        for d in ("etc", "var", "tmp", "flash", "dev", "proc", "sim"):
            (r / d).mkdir(parents=True, exist_ok=True)
        (r / "tmp").chmod(0o1777)
        lines = "".join(f"{k}={v}\n" for k, v in self.product.items())
        (r / "proc" / "product_params").write_text(lines)
        button = r / "sim" / "button0"
        if not button.is_fifo():
            button.unlink(missing_ok=True)
            os.mkfifo(button, 0o600)
        (r / "sim" / "gpio.log").write_text("")
        (r / "sim" / "leds").unlink(missing_ok=True)
        if self.leds is not None:
            (r / "sim" / "leds").write_text(f"{self.leds:x}\n")
        self._place_printers(r)
        first, second = self.boot_words
        if not (r / "dev" / "mtdblock0").exists():
            (r / "dev" / "mtdblock0").write_bytes(
                first.to_bytes(4, "big") + b"\xff" * (FLASH_PARTITION_BYTES - 4))
        if self.update_partition and not (r / "dev" / "mtdblock1").exists():
            with open(r / "dev" / "mtdblock1", "wb") as f:
                f.write(second.to_bytes(4, "big"))
                f.truncate(UPDATE_PARTITION_BYTES)
        self.log_path.touch()

    def _place_printers(self, r):
        """The placement files of the simulated USB, parallel and kernel
        IEEE 1284.4 printers, from this run's options (none given: no file)."""
        tulm = None if self.tulm_printer is None else [self.tulm_printer]
        epsb = None if self.epson_interface is None else [self.epson_interface]
        for kind, lines in (("usb", self.usb_printers), ("lpt", self.parallel_printers),
                            ("tulm", tulm), ("epsb", epsb)):
            placements = r / "sim" / kind / ("printer" if kind == "epsb" else "printers")
            placements.unlink(missing_ok=True)
            if lines is not None:
                placements.parent.mkdir(exist_ok=True)
                placements.write_text("".join(line.rstrip("\n") + "\n" for line in lines))
        self._place_usb_server(r)

    def _place_usb_server(self, r):
        """The usbsrv line of /etc/host_test_services: this run's, or none (a
        board root taken up again keeps its other lines)."""
        services = r / "etc" / "host_test_services"
        lines = services.read_text().splitlines() if services.exists() else []
        lines = [line for line in lines if not line.startswith("usbsrv ")]
        if self.usb_server is not None:
            if not re.fullmatch(r"[1-8](,[1-8])*", self.usb_server):
                raise RunnerError(f"USB server ports are 1..8 separated by commas, "
                                  f"not {self.usb_server!r}")
            lines.append(f"usbsrv {USB_SERVER_PORT} {USB_SERVER_SESSIONS} {self.usb_server}")
        if lines:
            services.write_text("".join(line + "\n" for line in lines))
        else:
            services.unlink(missing_ok=True)

    def board_file(self, path):
        """The host path of a board path such as "/etc/life"."""
        return self.root / str(path).lstrip("/")

    def read_board_file(self, path, default=None):
        p = self.board_file(path)
        try:
            return p.read_text()
        except FileNotFoundError:
            return default

    def wait_for_file(self, path, pattern=None, timeout=10):
        """Waits until the board file exists (and matches the pattern);
        returns its text."""
        rx = re.compile(pattern, re.M) if pattern else None
        deadline = time.monotonic() + timeout
        while True:
            text = self.read_board_file(path)
            if text is not None and (rx is None or rx.search(text)):
                return text
            if time.monotonic() > deadline:
                raise TimeoutError(f"board file {path} {'missing' if text is None else repr(text)}"
                                   f" after {timeout} s\n--- log tail ---\n{self.tail()}")
            time.sleep(0.05)

    def _release_root(self):
        """Removes the work directory when the runner made it, and lets go of
        the board root's lock."""
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        if self._root_lock is not None:
            os.close(self._root_lock)
            self._root_lock = None


class BoardNamespaces:
    """A Board's network namespaces, its second part: the board's and the
    client's, joined by a veth pair (and a second one for a WLAN adapter),
    the commands run in them, and the board's TCP ports reached from the
    machine's loopback.  A forward that waits for the board to listen reads
    printsrv's pid (the process part)."""

    def _init_namespaces(self, *, board_addr, client_addr, link_up, wlan):
        self.board_addr = board_addr
        self.client_addr = client_addr
        self.link_up = link_up
        # The WLAN adapter's interface: a veth of that name (printsrv's -w,
        # "wlan0" by default) in the board namespace, its peer in the
        # client's; None: no WLAN adapter.  The supplicant behind it is the
        # host board's simulated one.
        self.wlan = wlan
        self.client_wlan_ifname = "vwlan0"
        tag = f"{os.getpid()}-{secrets.token_hex(3)}"
        self.board_ns = f"psb-{tag}"
        self.client_ns = f"psc-{tag}"
        self.board_ifname = BOARD_IFNAME
        self.client_ifname = CLIENT_IFNAME
        self._children = []        # client and board commands started with popen
        self._ns_made = []
        self._forwards = []
        self._waiting_forwards = []  # (forward, on_open): opened once the board listens
        self._forward_watch = None
        self._watch_stop = threading.Event()

    def _make_namespaces(self):
        # Four runs of ip(8), each a batch of commands: a run costs more
        # processor time than its commands, and every test board is made so.
        # Only a namespace this batch made is ours to empty and remove later:
        # one of the same name that was there before is left alone.
        names = (self.board_ns, self.client_ns)
        there = {ns for ns in names if os.path.exists(f"/run/netns/{ns}")}
        try:
            _ip_batch([f"netns add {ns}" for ns in names])
        finally:
            self._ns_made += [ns for ns in names
                              if ns not in there and os.path.exists(f"/run/netns/{ns}")]
        mac = self.product.get("ethaddr0", "")[:17].lower()
        addr = f" address {mac}" if re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", mac) else ""
        # Made inside the board namespace with its peer put straight into the
        # client namespace: neither end ever appears in the machine's own.
        board = ["link set lo up",
                 f"link add {self.board_ifname}{addr} type veth peer name {self.client_ifname}"
                 f" netns {self.client_ns}"]
        client = ["link set lo up", f"addr add {self.client_addr} dev {self.client_ifname}",
                  f"link set {self.client_ifname} up"]
        board_up = []
        if self.board_addr:
            board_up.append(f"addr add {self.board_addr} dev {self.board_ifname}")
        if self.link_up:
            board_up.append(f"link set {self.board_ifname} up")
        if self.wlan:
            board.append(f"link add {self.wlan} type veth peer name {self.client_wlan_ifname}"
                         f" netns {self.client_ns}")
            client.append(f"link set {self.client_wlan_ifname} up")
            board_up.append(f"link set {self.wlan} up")
        _ip_batch(board, self.board_ns)
        _ip_batch(client, self.client_ns)
        if board_up:
            _ip_batch(board_up, self.board_ns)

    @property
    def namespaces_made(self):
        """The namespaces made so far and not yet removed."""
        return list(self._ns_made)

    def ns_command(self, ns, cmd):
        """The command line that runs cmd (a list, or a shell text) in
        network namespace ns, for subprocess.run or Popen.  nsenter joins
        only the network namespace: "ip netns exec" also makes a mount
        namespace and mounts a /sys of the network namespace for each
        command, which costs three times the wall time and a quarter more
        processor time, and the tests start thousands of clients.  A
        client therefore sees the machine's /sys: ask ip for an interface's
        state or address, not /sys/class/net.  printsrv itself starts
        through "ip netns exec" (_spawn), so it sees its own /sys.  The
        runner's own client_run, board_run and popen start the command from
        a thread inside the namespace (_in_namespace), as nsenter would but
        without its own start."""
        return ["nsenter", f"--net=/run/netns/{ns}", "--", *_argv(cmd)]

    def client_command(self, cmd):
        """The command line that runs cmd in the client namespace."""
        return self.ns_command(self.client_ns, cmd)

    def board_command(self, cmd):
        """The command line that runs cmd in the board namespace."""
        return self.ns_command(self.board_ns, cmd)

    def client_run(self, cmd, timeout=60, check=False, input=None, **kw):
        """Runs a command (a list, or a shell text) in the client namespace;
        returns the CompletedProcess with text output."""
        return _run_in(self.client_ns, cmd, capture_output=True, text=True, timeout=timeout,
                       check=check, input=input, **kw)

    def client_subprocess(self, cmd, **kw):
        """subprocess.run(cmd, **kw) in the client namespace, as the caller
        gives it (bytes or text, captured or not)."""
        return _run_in(self.client_ns, cmd, **kw)

    def board_run(self, cmd, timeout=60, check=False, input=None, **kw):
        """Runs a command in the board namespace (to look at its interfaces)."""
        return _run_in(self.board_ns, cmd, capture_output=True, text=True, timeout=timeout,
                       check=check, input=input, **kw)

    def client_popen(self, cmd, **kw):
        """Starts a command in the client namespace; it is stopped at close()."""
        return self._popen(self.client_ns, cmd, **kw)

    def board_popen(self, cmd, **kw):
        """Starts a command in the board namespace (a peer program on the
        board's side, as the benchmark's); it is stopped at close()."""
        return self._popen(self.board_ns, cmd, **kw)

    def _popen(self, ns, cmd, **kw):
        kw.setdefault("start_new_session", True)

        def start():
            # Known to close() as soon as it exists, whatever befalls the caller.
            p = subprocess.Popen(_argv(cmd), **kw)
            self._children.append(p)
            return p

        return _in_namespace(ns, start)

    def forward_to_loopback(self, port, local=0, target=None, when_listening=False,
                            on_open=None, connect_wait=None):
        """Makes the board's TCP port reachable on 127.0.0.1:<local> of the
        machine (0: a free port).  Returns the local port; raises
        RunnerError when the local port is taken.  when_listening: the local
        port is bound now but takes connections only once a program in the
        board namespace listens on port (until then they are refused), and
        on_open(local port) is called then, from another thread.
        connect_wait: how long a connection waits for the board (see
        LoopbackForward)."""
        self.setup()
        target = target or (self.board_addr or BOARD_ADDR).split("/")[0]
        try:
            f = LoopbackForward(self.client_ns, target, local, port,
                                listen_now=not when_listening, connect_wait=connect_wait)
        except OSError as e:
            raise RunnerError(f"cannot listen on 127.0.0.1:{local}: {e.strerror}") from None
        self._forwards.append(f)
        if when_listening:
            with self._lock:
                self._waiting_forwards.append((f, on_open))
                if self._forward_watch is None:
                    self._forward_watch = threading.Thread(target=self._watch_forwards,
                                                           daemon=True)
                    self._forward_watch.start()
        return f.local

    def listening_ports(self, udp=False):
        """The TCP ports that something in the board namespace listens on
        (udp: the UDP ports with an unconnected socket bound), from the
        namespace's own socket tables as printsrv's /proc entry shows them
        (none while printsrv is not running)."""
        pid = self.pid
        ports = set()
        if pid and not self._in_board_namespace(pid):
            pid = None  # just started: "ip netns exec" has not entered it yet
        state = "07" if udp else "0A"  # unconnected; LISTEN
        for table in (("udp", "udp6") if udp else ("tcp", "tcp6")) if pid else ():
            try:
                lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()  # sl local_address rem_address st ...
                if len(fields) > 3 and fields[3] == state:
                    ports.add(int(fields[1].rpartition(":")[2], 16))
        return ports

    def _in_board_namespace(self, pid):
        """Whether the process is in the board's network namespace."""
        try:
            own = os.stat(f"/run/netns/{self.board_ns}").st_ino
            return os.readlink(f"/proc/{pid}/ns/net") == f"net:[{own}]"
        except OSError:
            return False

    def _watch_forwards(self):
        """Opens each waiting forward once the board listens on its port."""
        while not self._watch_stop.wait(0.3):
            with self._lock:
                waiting = list(self._waiting_forwards)
            if not waiting:
                return
            ports = self.listening_ports()
            for f, on_open in waiting:
                if f.port in ports:
                    f.listen()
                    with self._lock:
                        self._waiting_forwards.remove((f, on_open))
                    if on_open:
                        on_open(f.local)

    def _stop_forwards(self):
        """Stops the forwards and the thread that opens them."""
        self._watch_stop.set()
        if self._forward_watch and self._forward_watch is not threading.current_thread():
            self._forward_watch.join(timeout=15)
        for f in self._forwards:
            f.close()
        self._forwards = []

    def _remove_namespaces(self, errors):
        """Stops the commands started in the namespaces (by pid), kills what
        still runs in the ones made here and removes them; adds what failed
        to errors."""
        for p in self._children:
            if p.poll() is None:
                try:
                    p.terminate()
                    p.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=5)
                except Exception as e:  # noqa: BLE001
                    errors.append(f"pid {p.pid}: {e}")
        for ns in reversed(self._ns_made):
            # Whatever still runs in these fresh namespaces was started here.
            for pid in _namespace_pids(ns):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self._ns_made:
            r = _ip_batch([f"netns del {ns}" for ns in reversed(self._ns_made)], force=True,
                          check=False)
            if r.returncode != 0:
                errors.append(f"netns del: {r.stderr.strip()}")
        self._ns_made = []


class PrintsrvProcess:
    """printsrv on the board, a Board's third part: started in the board
    namespace with PRINTSRV_ROOT, supervised as the board's start script
    does (started again after exit status 1 or 2, any other end reported),
    stopped, and its log read and waited on.  start() sets the board up
    first (Board.setup)."""

    def _init_process(self, binary, *, args, env, max_restarts, echo, net_settle_ticks):
        self.binary = str(Path(binary).resolve())
        self.args = list(args)
        self.extra_env = dict(env or {})
        # The settle wait after eth0 came up: NET_SETTLE_TICKS unless given;
        # None: printsrv's own.
        self.net_settle_ticks = (NET_SETTLE_TICKS if net_settle_ticks is _DEFAULT
                                 else net_settle_ticks)
        # None: no bound of its own (the start loop guard alone); a number
        # bounds the restarts of the board's whole life (0: never again).
        self.max_restarts = max_restarts
        self.echo = echo  # also print the runner's own lines on standard error
        self._proc = None          # the running printsrv
        self._supervisor = None
        self._stopping = False     # no restart: the runner is stopping printsrv
        self._exit_codes = []      # every end seen, restarts included
        self._starts = 0
        self._restarts = 0
        self._quick_ends = 0       # ends in a row of runs that never got ready

    def start(self):
        """Starts printsrv (again, after a reported end).  Returns self."""
        self.setup()
        with self._lock:
            if self._proc is not None:
                raise RunnerError("printsrv is running already")
            self._stopping = False
        self._spawn()
        return self

    def _env(self):
        env = dict(os.environ)
        env.pop("PRINTSRV_NET_SETTLE_TICKS", None)
        if self.net_settle_ticks is not None:
            env["PRINTSRV_NET_SETTLE_TICKS"] = str(self.net_settle_ticks)
        env.update(self.extra_env)
        env["PRINTSRV_ROOT"] = str(self.root)
        return env

    def _say(self, text):
        line = f"runner: {text}\n"
        try:
            with open(self.log_path, "a") as f:
                f.write(line)
        except OSError:
            pass  # the work directory is gone: the board was closed
        if self.echo:
            sys.stderr.write(line)
            sys.stderr.flush()

    def _spawn(self):
        with self._lock:
            if self._stopping or self._closed:
                return
            log = open(self.log_path, "ab")
            log.seek(0, os.SEEK_END)
            log_from = log.tell()  # where this run's output begins
            try:
                proc = subprocess.Popen(
                    ["ip", "netns", "exec", self.board_ns, self.binary, *self.args],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    env=self._env(), cwd=str(self.workdir), start_new_session=True,
                    preexec_fn=_drop_clock_capability)
            finally:
                log.close()
            self._proc = proc
            self._starts += 1
            n = self._starts
            # Started before it is published: a close() that joins the
            # supervisor must never meet a thread that has not started yet.
            # It waits for the lock before it records anything.
            t = threading.Thread(target=self._supervise, args=(proc, log_from), daemon=True)
            t.start()
            self._supervisor = t
            self._lock.notify_all()
        self._say(f"printsrv started (pid {proc.pid}, start {n})")

    def _got_ready(self, proc):
        """Whether the run of proc listens on a TCP port in the board
        namespace (its services are up)."""
        if not self._in_board_namespace(proc.pid):
            return False
        for table in ("tcp", "tcp6"):
            try:
                lines = Path(f"/proc/{proc.pid}/net/{table}").read_text().splitlines()[1:]
            except OSError:
                continue
            if any(len(f) > 3 and f[3] == "0A" for f in (line.split() for line in lines)):
                return True
        return False

    def _served_a_client(self, log_from):
        """Whether the run whose output begins at log_from in the log
        accepted a connection (printsrv says so once a run, at its first)."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(log_from)
                return any(line.startswith(b"SYSTEM_BOOT_OK") for line in f)
        except OSError:
            return False

    def _supervise(self, proc, log_from):
        started = time.monotonic()
        ready = False
        while True:
            try:
                code = proc.wait(timeout=None if ready else READY_LOOK_SECONDS)
                break
            except subprocess.TimeoutExpired:
                ready = (time.monotonic() - started >= START_LOOP_SECONDS
                         or self._got_ready(proc))
        ran = time.monotonic() - started
        # A run quicker than the looks (it listened, served and ended between
        # two of them) shows in its output that it got ready.
        ready = ready or ran >= START_LOOP_SECONDS or self._served_a_client(log_from)
        why = ""
        with self._lock:
            self._exit_codes.append(code)
            self._quick_ends = 0 if ready else self._quick_ends + 1
            again = code in RESTART_CODES and not self._stopping and not self._closed
            if again and self._quick_ends >= START_LOOP_ENDS:
                again = False
                why = (f"; not started again: a start loop ({self._quick_ends} ends in a row, "
                       f"each within {START_LOOP_SECONDS} s of its start without listening on "
                       "a port or serving a client)")
            elif again and self.max_restarts is not None and self._restarts >= self.max_restarts:
                again = False
                why = f"; not started again: {self.max_restarts} restarts, the bound asked for"
            elif code not in RESTART_CODES:
                why = " (not a restart)"
            if again:
                self._restarts += 1
            self._proc = None
            self._lock.notify_all()
        if again:
            self._say(f"printsrv ended with {describe_status(code)}; starting it again")
            self._spawn()
        else:
            self._say(f"printsrv ended with {describe_status(code)}{why}")

    @property
    def pid(self):
        with self._lock:
            return self._proc.pid if self._proc else None

    @property
    def running(self):
        with self._lock:
            return self._proc is not None

    @property
    def exit_codes(self):
        """Every end seen so far, restarts included (negative: a signal)."""
        with self._lock:
            return list(self._exit_codes)

    @property
    def starts(self):
        with self._lock:
            return self._starts

    def signal(self, sig):
        """Sends a signal to the running printsrv."""
        with self._lock:
            if self._proc is None:
                raise RunnerError("printsrv is not running")
            self._proc.send_signal(sig)

    def kill(self, timeout=10):
        """Ends printsrv at once (SIGKILL), as a power cut would; it is not
        started again.  Returns its status."""
        with self._lock:
            self._stopping = True
            proc = self._proc
        if proc is None:
            return self.last_exit_code
        proc.kill()
        return self.wait_for_exit(timeout)

    def stop(self, timeout=10):
        """Asks printsrv to stop (SIGINT, its restart request; it is not
        started again) and kills it when it has not ended within timeout.
        Returns its status."""
        with self._lock:
            self._stopping = True
            proc = self._proc
        if proc is None:
            return self.last_exit_code
        proc.send_signal(signal.SIGINT)
        try:
            return self.wait_for_exit(timeout)
        except TimeoutError:
            self._say("printsrv did not stop on SIGINT; killing it")
            proc.kill()
            return self.wait_for_exit(timeout)

    @property
    def last_exit_code(self):
        with self._lock:
            return self._exit_codes[-1] if self._exit_codes else None

    def _ended(self):
        """printsrv ended and is not being started again (lock held)."""
        sup = self._supervisor
        return self._proc is None and (sup is None or sup is threading.current_thread()
                                       or not sup.is_alive())

    def wait_for_exit(self, timeout=10):
        """Waits until printsrv has ended and is not started again; returns
        the status of that end."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self._ended():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"printsrv still running after {timeout} s")
                self._lock.wait(min(left, 0.05))
            return self._exit_codes[-1] if self._exit_codes else None

    def wait_for_starts(self, count, timeout=10):
        """Waits until printsrv has been started count times in all."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self._starts < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self._starts} starts, not {count}, after {timeout} s")
                self._lock.wait(min(left, 0.2))

    def output(self, since=0):
        """The log (printsrv's standard output and error, and the runner's
        own lines) from byte offset since."""
        with open(self.log_path, "rb") as f:
            f.seek(since)
            return f.read().decode("utf-8", "replace")

    def mark(self):
        """The log's current length, for wait_for_output(since=...)."""
        return self.log_path.stat().st_size

    def wait_for_output(self, pattern, timeout=10, since=0):
        """Waits until the log (from offset since) matches the regular
        expression (multi-line mode); returns the match.  Fails early when
        printsrv ended for good without it."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            text = self.output(since)
            m = rx.search(text)
            if m:
                return m
            with self._lock:
                ended = bool(self._exit_codes) and self._ended()
            if ended or time.monotonic() > deadline:
                # one last look: the end may have flushed the last lines
                m = rx.search(self.output(since))
                if m:
                    return m
                why = (f"printsrv ended ({describe_status(self.last_exit_code)})" if ended
                       else f"not seen within {timeout} s")
                raise TimeoutError(f"{pattern!r}: {why}\n--- log tail ---\n{self.tail()}")
            time.sleep(0.05)

    def tail(self, lines=40):
        return "\n".join(self.output().splitlines()[-lines:])

    def logs(self, lines=40, device_lines=20):
        """What a failed test shows of the board: the tail of printsrv's
        log, then the tail of each simulated device's log (sim/**/*.log
        of the board root: what the printers, the LEDs and the supplicant
        saw and were told)."""
        parts = [f"--- {self.log_path} ---\n{self.tail(lines)}"]
        sim = self.root / "sim"
        for path in sorted(sim.rglob("*.log")) if sim.is_dir() else ():
            try:
                text = path.read_bytes().decode("utf-8", "replace")
            except OSError:
                continue
            parts.append(f"--- {path.relative_to(self.root)} (last {device_lines} lines) ---\n"
                         + "\n".join(text.splitlines()[-device_lines:]))
        return "\n".join(parts)

    def _end_process(self, proc, errors):
        """Kills printsrv (proc, taken when the board was closed) and waits
        for it and its supervisor; adds what failed to errors."""
        if proc is not None:
            try:
                proc.kill()
                proc.wait(timeout=10)
            except Exception as e:  # noqa: BLE001 - clean-up goes on
                errors.append(f"printsrv {proc.pid}: {e}")

    def _join_supervisor(self):
        if self._supervisor and self._supervisor is not threading.current_thread():
            self._supervisor.join(timeout=5)


class SimulatedDevices:
    """The board's simulated devices, a Board's fourth part: the button and
    the LEDs, the USB, parallel, kernel IEEE 1284.4 and Epson interface
    printers, the WLAN supplicant's script and the serial lines.  The USB
    printers live under <root>/sim/usb, the parallel ones under <root>/sim/lpt:
    each kind has a control FIFO, and per printer the bytes it took
    (<name>.out) and what it saw (<name>.log).  A control line is answered
    by the device (sim_ask).  Reads the board's files through the root part
    and shows printsrv's and the devices' logs (the process part) when a
    device does not answer."""

    def wait_for_button(self, timeout=30):
        """Waits until task "buttond" watches the button: it starts its lamp
        test (all lines on, repeat 0) right after.  A press before that can
        be lost: the start-up's probe opens and closes the FIFO, and a FIFO's
        data goes with its last open descriptor."""
        self.wait_for_file("/sim/gpio.log", r"^led lines=0xffffffff pattern=1 repeat=0 ",
                           timeout=timeout)

    def press_button(self, kind="0"):
        """Writes to the button FIFO: "0" short press, "1" long press."""
        fd = os.open(self.board_file("/sim/button0"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, kind.encode())
        finally:
            os.close(fd)

    def _sim_control(self, kind, what, line):
        self.sim_ask(self.board_file(f"/sim/{kind}/control"), f"simulated {what} device", line)

    def sim_ask(self, fifo, who, line, timeout=CONTROL_ANSWER_SECONDS):
        """Writes one control line, marked with an id of its own, into a
        simulated device's FIFO and returns once the device answered it in
        the FIFO's answer file (<fifo>.answers): "ok <id>" when the line is
        in effect.  Raises RunnerError naming the device (who) and the line
        when it answers "refused <id>", or nothing within timeout seconds."""
        line = line.rstrip("\n")
        if "\n" in line:
            raise RunnerError(f"{who}: one control line at a time, not {line!r}")
        ident = f"{os.getpid()}.{_CONTROL_TOKEN}.{next(_control_ids)}"
        answers = Path(f"{fifo}.answers")
        deadline = time.monotonic() + timeout
        data = memoryview(f"@{ident} {line}\n".encode())
        with _control_fifo_lock(fifo):
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                raise RunnerError(f"no control FIFO of the {who} at {fifo} "
                                  f"(printsrv not running?): {e}")
            try:
                # The whole line, in as many writes as the pipe takes: a
                # full pipe is waited on until the deadline.
                poller = select.poll()
                poller.register(fd, select.POLLOUT)
                while data:
                    try:
                        data = data[os.write(fd, data):]
                        continue
                    except (BlockingIOError, InterruptedError):
                        pass
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise RunnerError(
                            f"the {who} did not take control line {_shown_line(line)} within "
                            f"{timeout} s: its FIFO stays full ({fifo})\n{self.logs()}")
                    poller.poll(min(left, 0.1) * 1000)
            finally:
                os.close(fd)
        rx = re.compile(rf"^(ok|refused) {re.escape(ident)}\n", re.M)  # whole lines only
        while True:
            try:
                m = rx.search(answers.read_text())
            except FileNotFoundError:
                m = None
            if m and m[1] == "ok":
                return
            if m:
                raise RunnerError(f"the {who} refused control line {_shown_line(line)}")
            if time.monotonic() > deadline:
                raise RunnerError(f"the {who} did not answer control line {_shown_line(line)} "
                                  f"within {timeout} s ({fifo})\n{self.logs()}")
            time.sleep(0.005)

    def _sim_received(self, kind, name):
        path = self.board_file(f"/sim/{kind}/{name}.out")
        return path.read_bytes() if path.exists() else b""

    def usb_control(self, line):
        """Sends one control command to the simulated USB printers, e.g.
        "p1 unplug" or "p1 write stall" (board/sim/usb_sim.h)."""
        self._sim_control("usb", "USB", line)

    def usb_received(self, name):
        """Every byte the simulated USB printer took."""
        return self._sim_received("usb", name)

    def usb_log(self, name):
        """The requests the simulated USB printer saw, one per line."""
        return self.read_board_file(f"/sim/usb/{name}.log", "")

    def wpa_script(self, line):
        """Sends one line to the simulated WLAN supplicant's script FIFO, e.g.
        "event WPS-TIMEOUT " (board/sim/supplicant_sim.cpp); returns once it
        took the line."""
        self.sim_ask(self.board_file("/sim/wpa_script"), "simulated WLAN supplicant", line)

    def lpt_control(self, line):
        """Sends one control command to the simulated parallel printers, e.g.
        "lp1 paperout" or "lp1 eio" (board/sim/ppdev_sim.h)."""
        self._sim_control("lpt", "parallel", line)

    def tulm_control(self, line):
        """Sends one control command to the simulated kernel IEEE 1284.4
        printer, e.g. "ebusy 2000" (board/sim/tulm_sim.h)."""
        self._sim_control("tulm", "kernel 1284.4", line)

    def epsb_control(self, line):
        """Sends one control command to the simulated Epson interface card,
        e.g. "busy 3" or "trap statuspage" (board/sim/epsb_sim.h)."""
        self._sim_control("epsb", "Epson interface", line)

    def epsb_log(self, name):
        """What the simulated Epson interface card saw, one line each."""
        return self.read_board_file(f"/sim/epsb/{name}.log", "")

    def lpt_received(self, name):
        """Every byte the simulated parallel printer took."""
        return self._sim_received("lpt", name)

    def lpt_log(self, name):
        """What the simulated parallel printer saw, one line each."""
        return self.read_board_file(f"/sim/lpt/{name}.log", "")

    def serial_link(self, n, target):
        """Links the board's /dev/ttyS<n> to target (a pseudo-terminal slave
        such as os.ttyname of one end of os.openpty()); the board refuses any
        other kind of node."""
        link = self.root / "dev" / f"ttyS{n}"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(target)

    def serial_log(self, n):
        """The line settings applied to /dev/ttyS<n>, one line each."""
        return self.read_board_file(f"/sim/serial/ttyS{n}.log", "")


class Board(BoardRoot, BoardNamespaces, PrintsrvProcess, SimulatedDevices):
    """One host board: its board root, its namespaces, printsrv on it and its
    simulated devices."""

    def __init__(self, binary, *, workdir=None, args=(), board_addr=None,
                 client_addr=CLIENT_ADDR, product=None, leds=None, link_up=True,
                 env=None, keep=False, max_restarts=None, echo=False, usb_printers=None,
                 parallel_printers=None, tulm_printer=None, epson_interface=None,
                 boot_words=(BS_OK, BS_BACKUP), update_partition=True, params=None,
                 reuse_root=False, fresh=False, wlan=None, usb_server=None,
                 net_settle_ticks=_DEFAULT, server_pair=_DEFAULT):
        self._init_process(binary, args=args, env=env, max_restarts=max_restarts, echo=echo,
                           net_settle_ticks=net_settle_ticks)
        self._init_root(workdir, product=product, leds=leds, usb_printers=usb_printers,
                        parallel_printers=parallel_printers, tulm_printer=tulm_printer,
                        epson_interface=epson_interface, params=params,
                        usb_server=usb_server, boot_words=boot_words,
                        update_partition=update_partition, server_pair=server_pair,
                        reuse_root=reuse_root, fresh=fresh, keep=keep)
        self._init_namespaces(board_addr=board_addr, client_addr=client_addr,
                              link_up=link_up, wlan=wlan)
        self._lock = threading.Condition()  # printsrv's state and the waiting forwards
        self._closed = False
        _live_boards.add(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def setup(self):
        """Lays out the board root and makes the namespaces (once)."""
        if os.geteuid() != 0:
            raise RunnerError("the runner needs root (network namespaces)")
        if not os.access(self.binary, os.X_OK):
            raise RunnerError(f"no printsrv program at {self.binary}")
        self._set_up_root()
        if not self._ns_made:
            self._make_namespaces()

    def close(self):
        """Stops everything started here (by pid), removes the namespaces and,
        when the runner made the work directory, the board root.  Safe to call
        more than once."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._stopping = True
            proc = self._proc
        errors = []
        self._stop_forwards()
        self._end_process(proc, errors)
        self._remove_namespaces(errors)
        self._join_supervisor()
        self._release_root()
        _live_boards.discard(self)
        if errors:
            raise RunnerError("clean-up: " + "; ".join(errors))


# --- command line -------------------------------------------------------------

def _parse_product(items, option="--product"):
    out = {}
    for item in items or []:
        key, sep, value = item.partition("=")
        if not sep:
            raise SystemExit(f"{option} wants key=value, not {item!r}")
        out[key] = value
    return out


def _follow(board, stop):
    """Copies the log to standard output as it grows, byte for byte."""
    pos = 0
    while True:
        last = stop.is_set()  # one more copy after the stop: the last lines
        with open(board.log_path, "rb") as f:
            f.seek(pos)
            data = f.read()
        if data:
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
            pos += len(data)
        if last:
            return
        stop.wait(0.2)


def _option_parser():
    ap = argparse.ArgumentParser(description="Runs printsrv on a host board of its own.")
    ap.add_argument("--bin", default=os.environ.get("PRINTSRV_BIN", "build/printsrv"),
                    help="the printsrv program (default: build/printsrv)")
    ap.add_argument("--workdir", default=DEFAULT_WORKDIR,
                    help="directory for the board root and the log; a board root that a run "
                    "before left there is taken up again, with its settings, certificates "
                    f"and job table (default: {DEFAULT_WORKDIR})")
    ap.add_argument("--fresh", action="store_true",
                    help="empty the board root first: the board starts from the factory state")
    ap.add_argument("--board-addr", help="address to give the board's eth0 (default: none; "
                    "the program sets its own)")
    ap.add_argument("--client-addr", default=CLIENT_ADDR, metavar="ADDRESS/PREFIX",
                    help="address of the client namespace's end of the board's cable "
                    f"(default: {CLIENT_ADDR})")
    ap.add_argument("--product", action="append", metavar="KEY=VALUE",
                    help="a product identity value (repeatable)")
    ap.add_argument("--param", action="append", metavar="KEY=VALUE",
                    help="a stored parameter for the first start on a new board root "
                    "(repeatable)")
    ap.add_argument("--no-link", action="store_true",
                    help="start with the cable pulled: the simulated PHY reports no link "
                    "(<board root>/sim/phy says down; write 100full there to plug it in); "
                    "without it each run starts with the PHY's default, the link following "
                    "the cable's carrier; packets pass over the veth either way")
    ap.add_argument("--wlan", metavar="IFNAME", nargs="?", const="wlan0",
                    help="give the board a WLAN interface of this name (default wlan0, as "
                    "printsrv's -w), a veth whose peer is the client's vwlan0; scans, "
                    "association and WPS come from the simulated supplicant")
    ap.add_argument("--usb-printer", action="append", metavar="LINE",
                    help="a simulated USB printer: '<name> [key=value ...] [id=<device ID>]' "
                    "(repeatable; see board/sim/usb_sim.h)")
    ap.add_argument("--usb-server", metavar="PORTS",
                    help="start the network USB device server (never started on the board; "
                    f"no access control beyond the IP access list) on port {USB_SERVER_PORT}, "
                    "serving the USB ports PORTS, counted from 1 as the server counts them, "
                    "e.g. 1,2")
    ap.add_argument("--parallel-printer", action="append", metavar="LINE",
                    help="a simulated parallel printer on /dev/parport<n>: '<name> "
                    "[key=value ...] [id=<device ID>]' (repeatable; see board/sim/ppdev_sim.h)")
    ap.add_argument("--tulm-printer", metavar="LINE",
                    help="the simulated printer on the kernel IEEE 1284.4 driver's nodes: "
                    "'<name> [id=<device ID>]' (see board/sim/tulm_sim.h); the board needs "
                    "--product device_types=R")
    ap.add_argument("--epson-interface", metavar="LINE",
                    help="the board is an Epson interface card in a simulated printer: "
                    "'<name> mode=d4|plain|emulate identity=<text> [id=<device ID>]' "
                    "(see board/sim/epsb_sim.h); sets device_types=B")
    ap.add_argument("--forward", action="append", metavar="LOCAL:PORT", default=[],
                    help="make the board's TCP port PORT reachable on 127.0.0.1:LOCAL of this "
                    "machine (repeatable; needs the board's address, --board-addr or -I)")
    ap.add_argument("--boot-words", metavar="FIRST,SECOND", default="ok,backup",
                    help="the flash partitions' status words, each one of "
                    + ", ".join(BOOT_WORDS) + " (default: ok,backup)")
    ap.add_argument("--no-update-partition", action="store_true",
                    help="leave the second flash partition out")
    ap.add_argument("--net-settle-ticks", type=int, metavar="TICKS",
                    help="ticks of 10 ms that printsrv lets eth0 settle after it came up "
                    "(default: printsrv's own, 400, as on the board; a veth needs none)")
    ap.add_argument("--quiet", action="store_true", help="do not copy the log to the terminal")
    ap.add_argument("args", nargs=argparse.REMAINDER, help="-- then printsrv's own options")
    return ap


def _parse_options(argv):
    """The runner's options, printsrv's own arguments, the boot words, the
    forwards as (local, port) pairs and the address the forwards reach."""
    opts = _option_parser().parse_args(argv)
    words = opts.boot_words.split(",")
    if len(words) != 2 or any(w not in BOOT_WORDS for w in words):
        raise SystemExit(f"--boot-words wants two of {', '.join(BOOT_WORDS)}, "
                         f"not {opts.boot_words!r}")
    args = opts.args[1:] if opts.args[:1] == ["--"] else opts.args
    forwards = []
    for item in opts.forward:
        m = re.fullmatch(r"(\d+):(\d+)", item)
        if not m or int(m[1]) > 65535 or not 0 < int(m[2]) <= 65535:
            raise SystemExit(f"--forward wants LOCAL:PORT (ports up to 65535), not {item!r}")
        forwards.append((int(m[1]), int(m[2])))
    # Where the forwards connect to: the address printsrv sets with -I, else
    # the one the runner gives the board.
    target = None
    if "-I" in args[:-1]:
        target = args[args.index("-I") + 1]
    elif any(a.startswith("-I") and len(a) > 2 for a in args):
        target = next(a[2:] for a in args if a.startswith("-I") and len(a) > 2)
    elif opts.board_addr:
        target = opts.board_addr.split("/")[0]
    if forwards and not target:
        raise SystemExit("--forward needs the board's address: --board-addr or printsrv's -I")
    return opts, args, words, forwards, target


def _stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP stop the run through KeyboardInterrupt."""

    def on_signal(signum, frame):
        # The first one stops the run; later ones must not break off the
        # orderly stop and the clean-up it starts.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        raise KeyboardInterrupt

    # SIGINT too: a runner started where SIGINT is ignored (a background job
    # of a script) is still stopped by it.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)


def _make_board(opts, args, words):
    return Board(opts.bin, workdir=opts.workdir, args=args, board_addr=opts.board_addr,
                 client_addr=opts.client_addr, product=_parse_product(opts.product),
                 link_up=not opts.no_link, keep=True, echo=opts.quiet,
                 usb_printers=opts.usb_printer, parallel_printers=opts.parallel_printer,
                 tulm_printer=opts.tulm_printer, epson_interface=opts.epson_interface,
                 boot_words=tuple(BOOT_WORDS[w] for w in words),
                 update_partition=not opts.no_update_partition,
                 params=_parse_product(opts.param, "--param"),
                 reuse_root=True, fresh=opts.fresh, wlan=opts.wlan,
                 usb_server=opts.usb_server, net_settle_ticks=opts.net_settle_ticks)


def _print_where(board, opts, target):
    """Where the board root, the log, the namespaces and the printers are."""
    state = ("kept from the run before (--fresh: start from the factory state)"
             if board.resumed else "new, in the factory state")
    print(f"board root:        {board.root} ({state})")
    print(f"log:               {board.log_path}")
    given = (opts.board_addr if opts.board_addr
             else f"{target} set by printsrv (-I)" if target else "no address yet")
    print(f"board namespace:   {board.board_ns} ({board.board_ifname}, {given})")
    print(f"client namespace:  {board.client_ns} ({board.client_ifname}, {opts.client_addr})")
    print(f"client commands:   ip netns exec {board.client_ns} <command>")
    print(f"button:            echo 0 > {board.board_file('/sim/button0')}  (1: long press)")
    print(f"LEDs, board state: {board.board_file('/sim/gpio.log')}")
    # A simulated printer on a port kind the board is not built with
    # (device_types) is never attached: it is left out here.
    types = board.product.get("device_types", "")
    for what, kind, lines in (("USB", "usb", opts.usb_printer if "U" in types else None),
                              ("parallel", "lpt", opts.parallel_printer if "C" in types else None)):
        for line in lines or []:
            name = line.split()[0]
            print(f"{what + ' printer ' + name + ':':18} printed bytes in "
                  f"{board.board_file(f'/sim/{kind}/{name}.out')}")
        if lines:
            print(f"{what + ' faults:':18} echo '<name> unplug' > "
                  f"{board.board_file(f'/sim/{kind}/control')}")
    if opts.tulm_printer:
        name = opts.tulm_printer.split()[0]
        print(f"{'kernel 1284.4 ' + name + ':':18} printed bytes in "
              f"{board.board_file(f'/sim/tulm/{name}.out')}")
        print(f"{'kernel 1284.4 faults:':18} echo 'unplug' > "
              f"{board.board_file('/sim/tulm/control')}")
    if opts.epson_interface:
        name = opts.epson_interface.split()[0]
        print(f"{'Epson card ' + name + ':':18} printed bytes in "
              f"{board.board_file(f'/sim/epsb/{name}.out')}, its log in "
              f"{board.board_file(f'/sim/epsb/{name}.log')}")
        print(f"{'Epson card faults:':18} echo 'hangup' > "
              f"{board.board_file('/sim/epsb/control')}")
    # Only a board built with a serial port ("S") opens the line.
    if "S" in board.product.get("device_types", ""):
        print(f"serial printers:   link {board.board_file('/dev/ttyS1')} to a pseudo-terminal, "
              f"e.g. socat -u PTY,link={board.board_file('/dev/ttyS1')},raw,echo=0 "
              "OPEN:<file>,creat")


def _first_port_output(board, opts):
    """Where the printer of the board's first printer port (lp1's, by the
    first letter of device_types) puts what it prints, or None when that
    port has no simulated printer."""
    kind = board.product.get("device_types", "")[:1]
    if kind == "B" and opts.epson_interface:
        return board.board_file(f"/sim/epsb/{opts.epson_interface.split()[0]}.out")
    if kind == "R" and opts.tulm_printer:
        return board.board_file(f"/sim/tulm/{opts.tulm_printer.split()[0]}.out")
    if kind == "U" and opts.usb_printer:
        return board.board_file(f"/sim/usb/{opts.usb_printer[0].split()[0]}.out")
    if kind == "C" and opts.parallel_printer:
        return board.board_file(f"/sim/lpt/{opts.parallel_printer[0].split()[0]}.out")
    if kind == "S":
        return f"the file of the program at the far end of {board.board_file('/dev/ttyS1')}"
    return None


def _open_forwards(board, opts, forwards, target):
    """Binds each loopback forward; each opens, and says so, once the board
    listens on its port (a raw print port's adds how to print a file)."""
    say_lock = threading.Lock()

    def say(*lines):
        with say_lock:
            print("\n".join(lines), flush=True)

    def forward_open(port, local):
        lines = [f"loopback forward:  127.0.0.1:{local} -> {target}:{port} open "
                 f"(the board listens on port {port})"]
        landing = _first_port_output(board, opts)
        if 9100 <= port <= 9107 and landing:
            sample = Path(__file__).resolve().parent.parent / "README.md"
            lines += [f"print a file:      nc -N 127.0.0.1 {local} < {sample}",
                      f"                   (lp{port - 9099}; the printed bytes land in "
                      f"{landing}, the log shows the job's end)"]
        say(*lines)

    for local, port in forwards:
        try:
            got = board.forward_to_loopback(
                port, local, target, when_listening=True,
                on_open=lambda got, port=port: forward_open(port, got))
            print(f"loopback forward:  127.0.0.1:{got} -> {target}:{port} waits until "
                  f"the board listens on port {port}")
        except RunnerError as e:
            print(f"loopback forward:  none for port {port}: {e}")


def _set_link(board, opts):
    """The simulated PHY's state at the start: no link with --no-link, else
    its default, whatever a run before left in sim/phy."""
    phy = board.board_file("/sim/phy")
    if opts.no_link:
        phy.write_text("down\n")
        print(f"link:              none (--no-link); echo 100full > {phy} plugs the cable in")
    else:
        phy.unlink(missing_ok=True)


def _start_and_follow(board, opts, stop):
    """Starts printsrv and, unless --quiet, a thread that copies its log to
    the terminal until stop is set (returned for the clean-up)."""
    print("Ctrl-C stops printsrv the orderly way and removes the namespaces.", flush=True)
    board.start()
    follower = None
    if not opts.quiet:
        follower = threading.Thread(target=_follow, args=(board, stop), daemon=True)
        follower.start()
    return follower


def _wait_for_exit(board):
    """printsrv's exit status once the supervisor stops starting it again."""
    while True:
        try:
            return board.wait_for_exit(timeout=3600)
        except TimeoutError:
            continue


def main(argv=None):
    opts, args, words, forwards, target = _parse_options(argv)
    _stop_on_signals()
    board = _make_board(opts, args, words)
    stop = threading.Event()
    follower = None
    code = 0
    try:
        board.setup()
        _set_link(board, opts)
        _print_where(board, opts, target)
        _open_forwards(board, opts, forwards, target)
        follower = _start_and_follow(board, opts, stop)
        code = _wait_for_exit(board)
        time.sleep(0.3)
        print(f"runner: printsrv ended with {describe_status(code)}", file=sys.stderr)
    except KeyboardInterrupt:
        print("\nrunner: stopping printsrv", file=sys.stderr, flush=True)
        code = 0
        try:
            board.stop()  # its own orderly end: job table saved, /tmp/alive gone
        except (RunnerError, TimeoutError) as e:
            print(f"runner: {e}", file=sys.stderr)
    except RunnerError as e:
        print(f"runner: {e}", file=sys.stderr)
        code = 1
    finally:
        stop.set()
        if follower:
            follower.join(timeout=2)
        made_namespaces = board.namespaces_made
        try:
            board.close()
        except RunnerError as e:
            print(f"runner: {e}", file=sys.stderr)
            code = code or 1
        if made_namespaces:
            print(f"runner: namespaces removed; board root and log kept in {board.workdir} "
                  "for the next run", file=sys.stderr)
    return 0 if code is None else (code if 0 <= code < 256 else 128 + (-code))


if __name__ == "__main__":
    sys.exit(main())
