"""The run command as a user meets it: board/runner.py started as
scripts/run.sh starts it, a file printed through its loopback forward with
`nc -N`, the cable pulled, and Ctrl-C.  A client never sees a clean end for
a print that did not happen: it gets an error or waits."""

import re
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import runner
from conftest import REPO, printsrv_binary, wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
FORWARD = re.compile(r"^loopback forward:\s+127\.0\.0\.1:(\d+) -> \S+:9100 (\w+)", re.M)
JOB_LINE = re.compile(r"^tcpd: job (\d+) from (\S+) (\w+), (\d+) bytes", re.M)


class RunCommand:
    """board/runner.py as a child process, its output collected by a thread."""

    def __init__(self, workdir, *options):
        self.workdir = workdir
        cmd = [sys.executable, str(REPO / "board" / "runner.py"), "--bin", printsrv_binary(),
               "--workdir", str(workdir), "--quiet",
               "--product", "hw_project=303", "--product", "hw_major=1",
               "--usb-printer", "p1 bus=3 port=1 pjl=on", "--forward", "0:9100", *options,
               "--", "-I", BOARD_IP]
        # As a background job of a script starts it: SIGINT ignored.
        self.proc = subprocess.Popen(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        self._text = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self._lock:
                self._text.append(line.decode(errors="replace"))

    def output(self):
        with self._lock:
            return "".join(self._text)

    def wait_for(self, pattern, timeout=60):
        rx = re.compile(pattern, re.M)

        def seen():
            m = rx.search(self.output())
            if not m and self.proc.poll() is not None:
                pytest.fail(f"{pattern!r} not seen before the run ended\n{self.output()}\n"
                            f"{self.log()[-3000:]}")
            return m

        return wait_until(seen, lambda: f"{pattern!r}\n{self.output()}\n{self.log()[-3000:]}",
                          timeout)

    def log(self):
        try:
            return (self.workdir / "printsrv.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def client_ns(self):
        return self.wait_for(r"^client namespace:\s+(\S+)").group(1)

    def end(self):
        """Stops the runner if it still runs (SIGTERM, then SIGKILL), by pid."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._reader.join(timeout=5)


@pytest.fixture
def run_command(tmp_path):
    r = RunCommand(tmp_path / "run")
    yield r
    r.end()
    print(f"--- runner output ---\n{r.output()}\n--- log tail ---\n{r.log()[-4000:]}")


def nc(port):
    """nc -N to the forward; its standard input is fed by feed()."""
    return subprocess.Popen(["nc", "-N", "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def feed(proc, data):
    threading.Thread(target=lambda: proc.communicate(data), daemon=True).start()


def printed(run):
    """Every byte the printer took: the PJL monitor's queries and each job
    framed by its PJL job name, so a job's bytes are found within it."""
    path = run.workdir / "root" / "sim" / "usb" / "p1.out"
    return path.read_bytes() if path.exists() else b""


def test_run_command_never_reports_a_print_that_did_not_happen(run_command):
    run = run_command
    m = run.wait_for(FORWARD.pattern)
    port, state = int(m.group(1)), m.group(2)
    assert state == "waits", run.output()
    # (1) Before the board listens on 9100: the forward refuses (an error),
    # or, had the board been quicker, the file prints.
    early = b"sent before the board was ready\f"
    r = subprocess.run(["nc", "-N", "127.0.0.1", str(port)], input=early, capture_output=True,
                       timeout=60)
    early_printed = r.returncode == 0
    # The forward opens and the "print a file" line shows only once the
    # board listens on port 9100.
    run.wait_for(r"^print a file:\s+nc -N 127\.0\.0\.1 (\d+) ")
    assert re.search(rf"^loopback forward:\s+127\.0\.0\.1:{port} -> \S+:9100 open", run.output(),
                     re.M)
    if early_printed:
        wait_until(lambda: early in printed(run), "the early file to print")
    first = b"first file\f"
    r = subprocess.run(["nc", "-N", "127.0.0.1", str(port)], input=first, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: first in printed(run), "the first file to print")

    # (2) The cable pulled: the client waits (or fails), it does not end
    # cleanly; with the cable back, its file prints.
    ns = run.client_ns()
    subprocess.run(["ip", "-n", ns, "link", "set", "veth0", "down"], check=True)
    try:
        second = b"sent with the cable pulled\f"
        client = nc(port)
        feed(client, second)
        time.sleep(3)
        code = client.poll()
        assert code is None or code != 0, "a clean end while the cable is pulled"
    finally:
        subprocess.run(["ip", "-n", ns, "link", "set", "veth0", "up"], check=True)
    if code is None:
        assert client.wait(timeout=90) == 0
        wait_until(lambda: second in printed(run), "the file sent while unplugged")

    # (3) Ctrl-C (SIGINT, though ignored when the runner started): printsrv
    # ends the orderly way, saving the job table and removing /tmp/alive.
    jobs = len(JOB_LINE.findall(run.log()))
    run.proc.send_signal(signal.SIGINT)
    assert run.proc.wait(timeout=60) == 0, run.output()
    root = run.workdir / "root"
    assert not (root / "tmp" / "alive").exists()
    table = (root / "var" / "JobList.1").read_bytes()
    newest = struct.unpack_from("<i", table, 4)[0]
    assert 0 <= newest < 64
    job_id, = struct.unpack_from("<i", table, 16 + newest * 368 + 12)
    assert job_id == jobs
    assert re.search(r"^runner: printsrv ended with exit status 1$", run.output(), re.M)
    # The namespaces are gone.
    assert ns not in subprocess.run(["ip", "netns", "list"], capture_output=True,
                                    text=True).stdout


def test_the_board_root_is_kept_from_one_run_to_the_next_and_fresh_starts_anew(tmp_path):
    """Settings, the certificate and the job table survive a run's end; the
    stored parameters of the options apply only to a new board root; a
    second run at the same time is refused; --fresh starts from the factory
    state."""
    workdir = tmp_path / "run"
    root = workdir / "root"
    params = root / "etc" / "params.dat"
    cert = root / "etc" / "certs" / "cert_srv.pem"
    runs = []

    def run(*options):
        r = RunCommand(workdir, *options)
        runs.append(r)
        return r

    def stop(r):
        r.proc.send_signal(signal.SIGINT)
        assert r.proc.wait(timeout=60) == 0, r.output()

    try:
        first = run("--param", "sys_location=first run")
        first.wait_for(r"^board root:\s+\S+ \(new, in the factory state\)")
        first.wait_for(r"^print a file:")
        wait_until(lambda: cert.exists() and "END CERTIFICATE" in cert.read_text(),
                   "the first certificate", timeout=60)
        made = cert.read_bytes()
        stop(first)

        second = run("--param", "sys_location=second run")
        second.wait_for(r"^board root:\s+\S+ \(kept from the run before")
        # One run at a time: a third is refused before it makes anything.
        third = run()
        assert third.proc.wait(timeout=60) != 0
        assert "is in use by another run" in third.output(), third.output()
        assert "--workdir DIR" in third.output(), third.output()
        assert "namespaces removed" not in third.output()
        second.wait_for(r"^print a file:")
        assert b"sys_location\0first run\0" in params.read_bytes()
        assert cert.read_bytes() == made
        stop(second)

        fresh = run("--fresh")
        fresh.wait_for(r"^board root:\s+\S+ \(new, in the factory state\)")
        fresh.wait_for(r"^print a file:")
        assert not params.exists() or b"first run" not in params.read_bytes()
        wait_until(lambda: cert.exists() and "END CERTIFICATE" in cert.read_text(),
                   "a new certificate", timeout=60)
        assert cert.read_bytes() != made
        stop(fresh)
    finally:
        for r in runs:
            r.end()
            print(f"--- runner output ---\n{r.output()}")


# name: (runner options beside the run command's USB printer, where lp1's
# printed bytes land under the work directory, or None for a landing that
# is no board file)
LANDING_CASES = {
    "parallel": (("--product", "device_types=C", "--parallel-printer",
                  "lp1 id=MFG:Acme;MDL:Dot 24;CMD:PCL;"), "root/sim/lpt/lp1.out"),
    "serial": (("--product", "device_types=S"), None),
}


@pytest.mark.parametrize("case", LANDING_CASES)
def test_the_run_output_names_where_the_first_ports_printer_prints(tmp_path, case):
    """The run command always adds its USB printer; on a board whose first
    port is parallel or serial the output names that port's printer (and
    leaves out the USB printer, which no port takes), and a file sent as it
    says lands there."""
    options, landing = LANDING_CASES[case]
    run = RunCommand(tmp_path / "run", *options)
    try:
        m = run.wait_for(r"^\s+\(lp1; the printed bytes land in (.+), the log shows")
        assert "USB printer p1:" not in run.output(), run.output()
        if landing is None:
            assert m.group(1) == ("the file of the program at the far end of "
                                  f"{run.workdir / 'root' / 'dev' / 'ttyS1'}"), run.output()
            return
        out = run.workdir / landing
        assert m.group(1) == str(out), run.output()
        port = int(run.wait_for(r"^print a file:\s+nc -N 127\.0\.0\.1 (\d+) ").group(1))
        data = b"to the parallel printer\f"
        r = subprocess.run(["nc", "-N", "127.0.0.1", str(port)], input=data, capture_output=True,
                           timeout=60)
        assert r.returncode == 0, r.stderr
        wait_until(lambda: out.exists() and data in out.read_bytes(), "the file to print")
    finally:
        run.end()
        print(f"--- runner output ---\n{run.output()}\n--- log tail ---\n{run.log()[-3000:]}")


def test_the_terminal_copy_of_the_log_keeps_every_byte(tmp_path, monkeypatch):
    """The runner copies the log as it grows: a byte that is not UTF-8 must
    neither be changed nor shift what the next copy starts with (a printer's
    answers in the log may hold any byte)."""
    import io
    log = tmp_path / "printsrv.log"
    first = b"first line\n\xff\xfe half a character \xe2\x82"
    rest = b" and on\nlast line\n"
    log.write_bytes(first)
    out = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(out, write_through=True))
    board = type("LogOnly", (), {"log_path": log})()
    stop = threading.Event()
    follower = threading.Thread(target=runner._follow, args=(board, stop))
    follower.start()
    wait_until(lambda: out.getvalue() == first, "the first copy")
    with open(log, "ab") as f:
        f.write(rest)
    stop.set()  # one more copy, then the end
    follower.join(5)
    assert not follower.is_alive()
    assert out.getvalue() == first + rest


def test_run_help_answers_at_once_with_the_run_commands_own_usage(tmp_path):
    """--help neither installs nor builds (a copy of the scripts beside no
    source tree shows it: a build there would fail) and names what the run
    command gives the runner and printsrv, printsrv's options and the
    runner's."""
    (tmp_path / "scripts").mkdir()
    (tmp_path / "board").mkdir()
    for f in ("scripts/run.sh", "scripts/install-deps.sh", "board/runner.py"):
        (tmp_path / f).write_bytes((REPO / f).read_bytes())
    r = subprocess.run(["bash", str(tmp_path / "scripts" / "run.sh"), "--help"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert not (tmp_path / "build").exists()
    for text in ("usage: bash scripts/run.sh", "--forward 8631:631", "default: -I 198.51.100.2",
                 "-P PORT", "--no-link", "--client-addr ADDRESS/PREFIX"):
        assert text in r.stdout, (text, r.stdout)


def test_no_link_starts_with_the_cable_pulled_and_a_run_without_it_plugs_it_in(tmp_path):
    """--no-link: the simulated PHY reports no link (the status page says so)
    until sim/phy says otherwise; the next run without it starts with the
    PHY's default, whatever the run before left."""
    workdir = tmp_path / "run"
    phy = workdir / "root" / "sim" / "phy"

    def network_line(run):
        ns = run.client_ns()
        r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-m", "10",
                            f"ftp://{BOARD_IP}/statuspage"], capture_output=True, text=True,
                           timeout=30)
        m = re.search(r"^\s*Network\s*:\s*(.+?)\s*$", r.stdout, re.M)
        return m and m.group(1)

    runs = []
    try:
        for options, link in ((("--no-link",), "No Link"), ((), "100BaseTX FULL (negotiated)")):
            run = RunCommand(workdir, "--product", "network_type=1", *options)
            runs.append(run)
            run.wait_for(r"^print a file:")
            wait_until(lambda: network_line(run) == link, lambda: f"{link}: {network_line(run)}")
            if options:
                assert phy.read_text() == "down\n"
                phy.write_text("10half\n")  # left for the next run, which starts anew
                wait_until(lambda: network_line(run) == "10BaseT HALF (negotiated)",
                           "the cable plugged in")
            else:
                assert not phy.exists()
            run.proc.send_signal(signal.SIGINT)
            assert run.proc.wait(timeout=60) == 0, run.output()
    finally:
        for r in runs:
            r.end()
            print(f"--- runner output ---\n{r.output()}")
