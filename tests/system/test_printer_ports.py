"""Parallel and serial printer ports end to end: nc in the client namespace
prints raw on a board whose port is a simulated parallel printer ("C") or a
serial line ("S") whose far end is the test's own pseudo-terminal; curl reads
status/pport and the FTP file "printerport", snmpget the printer status and
snmptrapd its traps."""

import os
import re
import select
import subprocess
import termios
import threading
import time

import pytest

import runner
from conftest import param_store, ui_text, wait_until
from board_client import jobs, listening, send, snmp, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
STATUS_OID = "1.3.6.1.4.1.4871.2.2.2.1.2.1"
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
LPT = "lp1 id=MFG:Acme;MDL:Dot 24;CMD:PCL;CLS:PRINTER;"
NO_SELECT = 40
# Printer traps of port 1's paper-out, offline and fault bits to the client.
TRAPS = {"ip_bootp": "off", "ip_dhcp": "off", "nf_trap_pr1": "on", "nf_trap_ip1": CLIENT_IP,
         "nf_trap_com1": "trapone", "nf1_trap_mask1": str(0x8202)}
TRAP_LINE = re.compile(r"^TRAP specific=\.?(\d+) community=(\S*) vars=(.*)$", re.M)


def start(tmp_path_factory, name, product, pairs=None, before=None, **options):
    # A board that fails to come up is closed by start_board: its fixture
    # never gets it, and printsrv, in a session of its own, would outlive
    # the test run.
    return start_board(tmp_path_factory.mktemp(name), pairs or None, before=before,
                       ports=(9100,), product=product, **options)


def pport(board):
    r = board.client_subprocess([
        "curl", "-s", "--max-time", "20", f"http://{BOARD_IP}/status/pport_en.html"],
        capture_output=True, timeout=30)
    return r.stdout.decode("utf-8", "replace")


def pport_row(board, label):
    """The cells of one row of status/pport, one per port, without markup."""
    m = re.search(rf"<TR><TD>{re.escape(label)}(.*?)</TR>", pport(board), re.S)
    if not m:
        return None
    return [re.sub(r"<[^>]*>", "", c).strip() for c in re.split(r"<TD[^>]*>", m[1])[1:]]


def web_page(board, page):
    """A page of the board's web server, as curl in the client namespace got it."""
    r = board.client_run(["curl", "-s", "--max-time", "20", f"http://{BOARD_IP}/{page}"],
                         timeout=30)
    return r.stdout


def ftp_printerport(board):
    r = board.client_run(["curl", "-s", "--max-time", "20", f"ftp://{BOARD_IP}/printerport"],
                         timeout=30)
    return r.stdout


def start_trapd(board):
    """snmptrapd in the client namespace; a function that gives the printer
    traps logged so far, as their varbinds text."""
    log = board.workdir / "traps.log"
    conf = board.workdir / "snmptrapd.conf"
    conf.write_text("disableAuthorization yes\n")
    log.touch()
    board.client_popen(["snmptrapd", "-f", "-n", "-On", "-C", "-c", str(conf), "-F",
                        "TRAP specific=%q community=%u vars=%v\\n", "-Lf", str(log),
                        f"udp:{CLIENT_IP}:162"])
    wait_until(lambda: ":162 " in board.client_run(["ss", "-lun"]).stdout, "snmptrapd")
    return lambda: [m[3] for m in TRAP_LINE.finditer(log.read_text())
                    if m[1] == "1" and m[2] == "trapone"]


def snmp_status(board):
    r = snmp(board, "snmpget", STATUS_OID, wait=5, timeout=30)
    m = re.search(r"INTEGER: (-?\d+)", r.stdout)
    return int(m[1]) if m else None


# --- parallel -------------------------------------------------------------------

@pytest.fixture(scope="module")
def parallel(tmp_path_factory):
    b = start(tmp_path_factory, "lpt", {"printer_ports": "1", "device_types": "C"},
              pairs=TRAPS, parallel_printers=[LPT])
    try:
        b.traps = start_trapd(b)
        yield b
    finally:
        print(b.logs(60))
        b.close()


def test_parallel_printer_prints_byte_exact_and_reports_its_model(parallel):
    wait_until(lambda: "Dot 24" in pport(parallel), "the printer's model on status/pport")
    assert "negotiate 0x4" in parallel.lpt_log("lp1")  # nibble mode with device ID
    data = os.urandom(1 << 20)
    before = len(parallel.lpt_received("lp1"))
    r = send(parallel, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: len(parallel.lpt_received("lp1")) >= before + len(data), "the printed bytes")
    assert parallel.lpt_received("lp1")[before:] == data
    wait_until(lambda: any(j[1] == "completed" and j[2] == len(data) for j in jobs(parallel)),
               "the job's end")


@pytest.mark.parametrize("fault,clear,text,word", [
    ("paperout", "paperin", 45, 0x0002),
    ("fault", "nofault", 37, 0x8000),
    ("offline", "online", 40, 0x0200),
])
def test_parallel_status_lines_show_on_the_page_and_in_the_mib(parallel, fault, clear, text,
                                                                 word):
    wait_until(lambda: "Dot 24" in pport(parallel), "the printer")
    traps = len(parallel.traps())
    parallel.lpt_control(f"lp1 {fault}")
    try:
        wait_until(lambda: ui_text("en", text) in pport(parallel), f"{fault} on status/pport")
        assert ui_text("en", text) in ftp_printerport(parallel)
        wait_until(lambda: snmp_status(parallel) is not None, "the status object")
        assert snmp_status(parallel) & word
        wait_until(lambda: len(parallel.traps()) > traps, f"the trap for {fault}")
        # And no other: watched for half a second, as a trap that is not
        # sent has no sign.
        time.sleep(0.5)
        assert len(parallel.traps()) == traps + 1, parallel.traps()
        trap = re.search(rf"\.{re.escape(STATUS_OID)} = INTEGER: (\d+)", parallel.traps()[-1])
        assert trap and int(trap[1]) & word, parallel.traps()
    finally:
        parallel.lpt_control(f"lp1 {clear}")
    wait_until(lambda: ui_text("en", text) not in pport(parallel), f"{clear} on status/pport")
    assert ui_text("en", text) not in ftp_printerport(parallel)
    wait_until(lambda: len(parallel.traps()) > traps + 1, f"the trap for {clear}")
    assert re.search(rf"\.{re.escape(STATUS_OID)} = INTEGER: 0$", parallel.traps()[-1]), \
        parallel.traps()


# A job larger than the port's queue meets the error while it writes; a
# small one is all queued and meets it while it waits at its end.
@pytest.mark.parametrize("size", [200_000, 3_000])
def test_parallel_write_error_aborts_the_job_and_the_port_comes_back(parallel, size):
    wait_until(lambda: "Dot 24" in pport(parallel), "the printer")
    done = len(jobs(parallel))
    parallel.lpt_control("lp1 eio")
    send(parallel, os.urandom(size))
    wait_until(lambda: len(jobs(parallel)) > done, "the broken job's end")
    assert jobs(parallel)[-1][1] == "aborted", jobs(parallel)[-1]
    # The port opens its device again on its own; the next job is whole.
    data = os.urandom(300_000)
    before = len(parallel.lpt_received("lp1"))
    wait_until(lambda: "Dot 24" in pport(parallel), "the printer again", 60)
    r = send(parallel, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: len(parallel.lpt_received("lp1")) >= before + len(data), "the next job")
    assert parallel.lpt_received("lp1")[before:] == data


def test_parallel_faults_whose_number_cannot_be_read_are_refused_and_not_applied(parallel):
    wait_until(lambda: "Dot 24" in pport(parallel), "the printer")
    for line in ("lp1 eio x", "lp1 short", "lp1 short 4k", "lp1 portstatus 256"):
        with pytest.raises(runner.RunnerError,
                           match=rf"simulated parallel device refused control line '{line}'"):
            parallel.lpt_control(line)
    # None of them took effect: the next job prints whole.
    data = os.urandom(30_000)
    before, done = len(parallel.lpt_received("lp1")), len(jobs(parallel))
    r = send(parallel, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: len(jobs(parallel)) > done, "the job's end")
    assert jobs(parallel)[-1][1:] == ("completed", len(data)), jobs(parallel)[-1]
    assert parallel.lpt_received("lp1")[before:] == data


@pytest.mark.parametrize("away,back", [("unplug", "plug"), ("gone", "return")])
def test_parallel_printer_going_away_and_coming_back(parallel, away, back):
    wait_until(lambda: "Dot 24" in pport(parallel), "the printer")
    lines = len(parallel.output().splitlines())
    parallel.lpt_control(f"lp1 {away}")
    try:
        wait_until(lambda: pport_row(parallel, "Printer port") == [ui_text("en", NO_SELECT)],
                   f"{away}: No select on status/pport")
        assert "Printer Port: " + ui_text("en", NO_SELECT) in ftp_printerport(parallel)
        # The missing printer is said once, not on every pass of the port:
        # watched for three seconds, many passes, as what is not said has no
        # sign.
        time.sleep(3)
        assert len(parallel.output().splitlines()) - lines < 5, parallel.tail(20)
    finally:
        parallel.lpt_control(f"lp1 {back}")
    # The device ID is read again, and the next job is whole.
    wait_until(lambda: pport_row(parallel, "Printer model") == ["Dot 24"] and
               pport_row(parallel, "Printer port") == ["OK"], f"{back}: the printer again", 60)
    data = os.urandom(100_000)
    before = len(parallel.lpt_received("lp1"))
    r = send(parallel, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: len(parallel.lpt_received("lp1")) >= before + len(data), "the next job")
    assert parallel.lpt_received("lp1")[before:] == data


@pytest.fixture(scope="module")
def placements(tmp_path_factory):
    """Four parallel ports, one kind of printer on each; the last one's
    device ID reads empty for its first 15 s, long enough for the test's
    first look at the page on a loaded machine."""
    b = start(tmp_path_factory, "lpt4", {"printer_ports": "4", "device_types": "CCCC"},
              parallel_printers=[LPT, "lp2 compliant=no id=MFG:Acme;MDL:Old 9;",
                                 "lp3 plugged=no", "lp4 id_empty_ms=15000 id=MFG:Acme;MDL:Late 5;"])
    try:
        yield b
    finally:
        print(b.logs(60))
        b.close()


def test_parallel_placements_show_their_model_and_condition(placements):
    ok, no_select = "OK", ui_text("en", NO_SELECT)
    # A printer that does not negotiate prints, but gives no device ID; the
    # late one has none yet.
    assert pport_row(placements, "Printer model")[:4] == ["Dot 24", "", "", ""]
    wait_until(lambda: pport_row(placements, "Printer model") == ["Dot 24", "", "", "Late 5"],
               "the late device ID", 45)
    assert pport_row(placements, "Printer port") == [ok, ok, no_select, ok]
    assert re.findall(r"^Printer Port \d: (.*?)\r?$", ftp_printerport(placements), re.M) == [
        "No error", "No error", no_select, "No error"]
    assert "negotiate" in placements.lpt_log("lp2")
    data = os.urandom(50_000)
    r = subprocess.run(placements.client_command(["nc", "-N", BOARD_IP, "9101"]),
                       input=data, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: placements.lpt_received("lp2") == data, "the job on the old printer")


@pytest.mark.parametrize("types,setting,tcp", [("C", "pp1_ecp", 9100), ("UC", "pp2_ecp", 9101)],
                         ids=["alone", "behind a usb port"])
def test_parallel_job_opens_the_reverse_channel_with_its_own_ecp_setting(tmp_path_factory, types,
                                                                          setting, tcp):
    # Board 314 shows the ECP rows; behind a USB port the parallel port
    # stands at position 2 and reads the setting of that position.
    b = start(tmp_path_factory, "ecp", {"hw_project": "314", "printer_ports": str(len(types)),
                                        "device_types": types},
              pairs={setting: "on"}, parallel_printers=[LPT],
              usb_printers=[] if "U" in types else None)
    try:
        wait_until(lambda: "Dot 24" in pport(b), "the parallel printer")
        client = subprocess.Popen(b.client_command(["nc", "-N", BOARD_IP, str(tcp)]),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        data = os.urandom(200_000)
        client.stdin.write(data)
        client.stdin.flush()
        wait_until(lambda: len(b.lpt_received("lp1")) >= len(data), "the printed bytes")
        # The job opened the port with its reverse channel, in ECP mode.
        assert re.search(r"^negotiate 0x10$", b.lpt_log("lp1"), re.M), b.lpt_log("lp1")
        b.lpt_control("lp1 back ready\\n")
        # The client keeps its side open until the printer's bytes reached
        # it: closing it first could end the job before the port read them.
        out = bytearray()

        def back_arrived():
            if select.select([client.stdout], [], [], 0.1)[0]:
                chunk = os.read(client.stdout.fileno(), 4096)
                assert chunk, f"the connection ended first: {bytes(out)!r}"
                out.extend(chunk)
            return b"ready\n" in out

        wait_until(back_arrived, "the printer's bytes at the client")
        client.stdin.close()
        out += client.stdout.read()
        client.wait(timeout=60)
        assert b.lpt_received("lp1") == data
    finally:
        print(b.logs(60))
        b.close()


EPSON_STATUS = "1.3.6.1.4.1.1248.1.2.2.1.1.1.4.1"
# The remote-mode request that asks an Epson printer for its status.
EPSON_ASK = b"\x1b(R\x08\x00\x00REMOTE1ST\x02\x00\x00\x01SM\x02\x00\x00\x02\x1b\x00\x00\x00"
EPSON_LEAVE = b"\x1b(R\x08\x00\x00REMOTE1ST\x02\x00\x00\x00\x1b\x00\x00\x00"


def test_parallel_epson_printer_answers_its_status_object(tmp_path_factory):
    b = start(tmp_path_factory, "lptepson", {"printer_ports": "1", "device_types": "C"},
              parallel_printers=["lp1 pjl=off id=MFG:EPSON;MDL:LQ-590;CMD:ESCPL2,BDC;"])

    def epson_status():
        """The status object's bytes, or the tool's complaint."""
        r = b.client_run(["snmpget", "-v1", "-c", "wombat", "-On", "-Ox", "-t", "20", "-r", "0",
                          BOARD_IP, EPSON_STATUS], timeout=60)
        m = re.search(r"Hex-STRING: ([0-9A-F \n]*)", r.stdout)
        return bytes.fromhex(m[1]) if m else r.stdout + r.stderr

    try:
        wait_until(lambda: "LQ-590" in pport(b), "the printer's model")
        # The printer answers the request in remote mode on its back channel.
        b.lpt_control("lp1 epsonstatus ST:04;ER:00;")
        wait_until(lambda: "control epsonstatus ST" in b.lpt_log("lp1"), "the status text set")
        reply = b"@BDC ST2\r\n\x0c\x00ST:04;ER:00;"
        assert epson_status() == reply
        assert b.lpt_received("lp1").endswith(EPSON_ASK + EPSON_LEAVE)
        # A printer that says nothing: the object still answers, with the
        # last reply the port kept.
        b.lpt_control("lp1 epsonstatus")
        wait_until(lambda: b.lpt_log("lp1").endswith("control epsonstatus\n"), "the printer silent")
        assert epson_status() == reply
    finally:
        print(b.logs(60))
        b.close()


def test_parallel_pjl_monitor_reads_its_answers_in_nibble_mode(tmp_path_factory):
    b = start(tmp_path_factory, "lptpjl", {"printer_ports": "1", "device_types": "C"},
              pairs={"pp1_pjl": "on"}, parallel_printers=["lp1"])
    try:
        # The queries go out as print data; the answers come back only
        # through the nibble reverse reads, so the second batch (sent after
        # the configuration reply) shows that they arrived.
        wait_until(lambda: all(q in b.lpt_received("lp1")
                               for q in (b"@PJL INFO CONFIG\r\n", b"@PJL INFO KCONFIG\r\n")),
                   "the monitor's queries in the printer's output", 60)
        assert re.search(r"^nibble read \d+$", b.lpt_log("lp1"), re.M), b.lpt_log("lp1")[-2000:]
        b.lpt_control("lp1 pjlstatus 10001 TRUE READY/LPT")
        wait_until(lambda: "[READY/LPT]" in pport(b), "the printer's display text")
        data = os.urandom(100_000)
        before = len(b.lpt_received("lp1"))
        assert send(b, data).returncode == 0
        wait_until(lambda: len(b.lpt_received("lp1")) >= before + len(data), "the job")
        assert data in b.lpt_received("lp1")[before:]
    finally:
        print(b.logs(60))
        b.close()


def test_parallel_1284_4_session_runs_on_ecp_channels(tmp_path_factory):
    b = start(tmp_path_factory, "lptdot4", {"hw_project": "314", "printer_ports": "1",
                                            "device_types": "C"},
              pairs={"pp1_1284_4": "on", "pp1_ecp": "on"}, parallel_printers=["lp1 dot4=hp"])
    try:
        wait_until(lambda: "dot4: port 0: session up" in b.output(), "the session", 60)
        log = b.lpt_log("lp1")
        # The link's channels (1284.4DL:4d,4e) were addressed, and the
        # session was set up on the first of them.
        for address in ("0xcd", "0xce"):
            assert re.search(rf"^ecp address {address}$", log, re.M), log[-2000:]
        assert re.search(r"^dot4 < init rev 0x20$", log, re.M)
        assert re.search(r"^ecp read \d+$", log, re.M)
        data = os.urandom(300_000)
        r = send(b, data)
        assert r.returncode == 0, r.stderr
        wait_until(lambda: any(j[1] == "completed" and j[2] == len(data) for j in jobs(b)),
                   "the job's end")
        wait_until(lambda: len(b.lpt_received("lp1")) >= len(data), "the printed bytes")
        # Address bytes and packet headers are no print data.
        assert b.lpt_received("lp1") == data
        assert re.search(r"^dot4 < print data on \d+/2$", b.lpt_log("lp1"), re.M)
    finally:
        print(b.logs(60))
        b.close()


# --- serial -----------------------------------------------------------------------

class FarEnd:
    """The printer's end of the line: a pseudo-terminal master whose bytes a
    thread collects."""

    def __init__(self, board, n=1):
        self.master, self.slave = os.openpty()
        self.slave_name = os.ttyname(self.slave)
        # The test keeps a slave descriptor of its own: without one, a read
        # of the master fails (EIO) until the board opens the line.
        board.serial_link(n, self.slave_name)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        # A read blocked on the master would keep it open past close():
        # wait with select, so that hang_up can stop the thread first.
        while not self.stop.is_set():
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def received(self):
        with self.lock:
            return bytes(self.data)

    def settings(self):
        fd = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def hang_up(self):
        self.stop.set()
        self.thread.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)


# The tty board's own settings, which the tests after the set-up table use:
# a 7-bit line with even parity and XON/XOFF.
SERIAL = {"pp1_baudrate": "19200", "pp1_stopbits": "2", "pp1_parity": "even",
          "pp1_databits": "7", "mcr_setup": "1", **TRAPS}


@pytest.fixture(scope="module")
def serial(tmp_path_factory):
    ends = {}

    def link(b):
        ends["far"] = FarEnd(b)

    b = start(tmp_path_factory, "tty", {"printer_ports": "1", "device_types": "S"},
              pairs=SERIAL, before=link)
    b.far = ends["far"]
    try:
        b.traps = start_trapd(b)
        yield b
        # The orderly stop with the line open: the shutdown frees every
        # record left in the poll manager, and the line's belongs to the port.
        b.stop(timeout=20)
        out = b.output()
    finally:
        print(b.logs(60))
        b.close()
    assert "ERROR: AddressSanitizer" not in out
    assert "shutdown: exit" in out


# Together the rows take every data size, parity, stop bit count and flow
# control, the slowest and fastest speeds, and a speed the line does not
# know (14400), which falls back to 9600.  The last row is the board's own.
@pytest.mark.parametrize("baud,size,parity,stop,flow,speed", [
    ("150", 5, "none", 1, "xon", 150),
    ("14400", 6, "odd", 2, "both", 9600),
    ("115200", 8, "even", 1, "none", 115200),
    ("19200", 7, "even", 2, None, 19200),
])
def test_serial_line_is_set_up_from_the_parameters(serial, baud, size, parity, stop, flow,
                                                   speed):
    pairs = {**SERIAL, "pp1_baudrate": baud, "pp1_databits": str(size), "pp1_parity": parity,
             "pp1_stopbits": str(stop)}
    if flow:
        pairs["pp1_flowcontrol"] = flow
    lines = len(serial.serial_log(1).splitlines())
    serial.stop(timeout=20)
    serial.board_file("/etc/params.dat").write_bytes(param_store(pairs))
    since = serial.mark()
    serial.start()
    serial.wait_for_output(runner.BANNER, timeout=30, since=since)
    wait_until(lambda: len(serial.serial_log(1).splitlines()) > lines, "the line's set-up")
    listening(serial, (9100,), timeout=60)
    xon = flow != "none"  # xon is the default
    checked = parity != "none"
    iflag, _, cflag, _, ispeed, ospeed, _ = serial.far.settings()
    rate = getattr(termios, f"B{speed}")
    assert (ispeed, ospeed) == (rate, rate)
    assert bool(cflag & termios.CSTOPB) == (stop == 2)
    assert [bool(iflag & f) for f in (termios.IXON, termios.IXOFF, termios.IXANY)] == [xon] * 3
    assert [bool(iflag & f) for f in (termios.INPCK, termios.ISTRIP)] == [checked] * 2
    last = serial.serial_log(1).splitlines()[-1]
    assert last == (f"speed {speed} size {size} parity {parity} stopbits {stop} "
                    f"ixon {xon:d} ixoff {xon:d} ixany {xon:d} inpck {checked:d} "
                    f"istrip {checked:d} -> 0"), serial.serial_log(1)
    assert re.findall(r"^line driver (\d+)$",
                      serial.read_board_file("/sim/gpio.log", ""), re.M)[-1] == "1"


def held_still(read, quiet, what, timeout=30):
    """read()'s value once it has not changed for quiet seconds: a bounded
    watch of something that must stop, which has no sign of its own."""
    seen = {"value": read(), "since": time.monotonic()}

    def still():
        now = read()
        if now != seen["value"]:
            seen.update(value=now, since=time.monotonic())
        return time.monotonic() - seen["since"] >= quiet

    wait_until(still, lambda: f"{what}: still changing, now {seen['value']!r}", timeout)
    return seen["value"]


def open_job(board, port=9100):
    return subprocess.Popen(board.client_command(["nc", "-N", BOARD_IP, str(port)]),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)


def test_serial_printer_gets_every_byte_value_and_survives_a_hang_up(serial):
    # Every byte value: flow control acts on what the far end sends, so
    # 0x11 and 0x13 from the board are data like any other.
    data = bytes(range(256)) * 4096
    start = len(serial.far.received())
    r = send(serial, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: len(serial.far.received()) >= start + len(data), "the printed bytes", 60)
    assert serial.far.received()[start:] == data

    # The far end goes away in the middle of a job.
    done = len(jobs(serial))
    client = subprocess.Popen(serial.client_command(["nc", "-N", BOARD_IP, "9100"]),
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    client.stdin.write(b"x" * 100_000)
    client.stdin.flush()
    wait_until(lambda: len(serial.far.received()) > start + len(data),
               "the second job's first bytes")
    serial.far.hang_up()
    wait_until(lambda: len(jobs(serial)) > done, "the job's end")
    assert jobs(serial)[-1][1] != "completed", jobs(serial)[-1]
    client.kill()
    client.wait()
    # The line that is gone shows as not selected, and says so in a trap.
    assert "Printer Port: " + ui_text("en", NO_SELECT) in ftp_printerport(serial)
    wait_until(lambda: any(re.search(rf"\.{re.escape(STATUS_OID)} = INTEGER: (\d+)", t) and
                           int(re.search(r"INTEGER: (\d+)", t)[1]) & 0x0200
                           for t in serial.traps()), "the trap for the lost line")
    # No spinning on the dead line.
    pid = serial.pid
    def cpu():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    # Watched for five seconds: a port that does not spin has no other sign.
    lines, before = len(serial.output().splitlines()), cpu()
    time.sleep(5)
    assert cpu() - before < 0.5
    assert len(serial.output().splitlines()) - lines < 10

    # A new pseudo-terminal at the link brings the port back.
    # One job, sent once the port has the line again: a job sent in blind
    # retries could be queued twice and print after the test.
    serial.far = FarEnd(serial)
    wait_until(lambda: ui_text("en", NO_SELECT) not in ftp_printerport(serial), "the line again",
               60)
    data = b"after the hang-up\n" * 1000
    r = send(serial, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: len(serial.far.received()) >= len(data), "a job on the new line")
    assert serial.far.received() == data


def test_serial_job_whose_line_hangs_up_before_it_went_out_is_not_completed(serial):
    # Held by XOFF, the job's last bytes wait in the port's queue while the
    # job closes; the far end then goes away with them.
    far = serial.far
    done = len(jobs(serial))
    os.write(far.master, b"\x13")
    # The line is held once the kernel has taken the XOFF: a stopped
    # line is not writable, from the test's own descriptor either.
    wait_until(lambda: not select.select([], [far.slave], [], 0)[1], "the line held by XOFF")
    printed = len(far.received())
    data = b"held at the end\n" * 100
    client = open_job(serial)
    client.stdin.write(data)
    client.stdin.close()
    # The hang-up comes only once the board has taken the whole job into
    # the port's queue: a job that reaches the board after it waits for
    # its printer to come back, as a raw job waits for a busy port.
    held = re.compile(rf"<TD>\d+<TD>processing[^<]*<TD>COM1<TD>TCP/IP<TD>[^<]*<TD>[^<]*"
                      rf"<TD>{len(data)}<TD>")
    wait_until(lambda: held.search(web_page(serial, "info/jobs.html")), "the job at the port")
    assert len(far.received()) == printed  # held by XOFF
    far.hang_up()
    wait_until(lambda: len(jobs(serial)) > done, "the job's end")
    assert jobs(serial)[-1][1] != "completed", jobs(serial)[-1]
    client.wait(timeout=30)
    serial.far = FarEnd(serial)
    wait_until(lambda: ui_text("en", NO_SELECT) not in ftp_printerport(serial), "the line again",
               30)
    data = b"after the held job\n" * 100
    r = send(serial, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: serial.far.received() == data, "a job on the new line")


@pytest.fixture(scope="module")
def two_lines(tmp_path_factory):
    """An "SS" board: socat plays the printer on ttyS1 and writes what it
    gets to a file; the test's own pseudo-terminal is ttyS2, a line without
    flow control."""
    ends = {}

    def link(b):
        ends["file"] = b.workdir / "socat.out"
        # One way, and only once the board has opened the line: a master
        # without a slave reads EIO, which would end socat.
        line = b.root / "dev" / "ttyS1"
        b.board_popen(["socat", "-u", f"PTY,link={line},raw,echo=0,wait-slave",
                       f"OPEN:{ends['file']},creat"])
        wait_until(lambda: (b.root / "dev" / "ttyS1").is_symlink(), "socat's line")
        ends["far"] = FarEnd(b, 2)

    b = start(tmp_path_factory, "ss", {"printer_ports": "2", "device_types": "SS"},
              pairs={"pp1_baudrate": "115200", "pp2_baudrate": "38400",
                     "pp2_flowcontrol": "none", "mcr_setup": "0"}, before=link)
    b.socat_file, b.far = ends["file"], ends["far"]
    try:
        yield b
    finally:
        print(b.logs(60))
        b.far.hang_up()
        b.close()


def test_two_serial_lines_print_byte_exact(two_lines):
    first, second = os.urandom(300_000), bytes(range(256)) * 1024
    r = send(two_lines, first)
    assert r.returncode == 0, r.stderr
    r = subprocess.run(two_lines.client_command(["nc", "-N", BOARD_IP, "9101"]),
                       input=second, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: two_lines.socat_file.stat().st_size >= len(first), "socat's file", 60)
    assert two_lines.socat_file.read_bytes() == first
    wait_until(lambda: len(two_lines.far.received()) >= len(second), "the second line's job", 60)
    assert two_lines.far.received() == second
    assert re.search(r"^speed 115200 .*ixon 1 ", two_lines.serial_log(1), re.M)
    assert re.search(r"^speed 38400 .*ixon 0 ixoff 0 ixany 0 ", two_lines.serial_log(2), re.M), \
        two_lines.serial_log(2)
    # The line drivers are set up once per port, as mcr_setup 0 asks.
    assert re.findall(r"^line driver (\d+)$", two_lines.read_board_file("/sim/gpio.log", ""),
                      re.M) == ["0", "0"]


# XOFF from the far end in the middle of a job, on a line with flow control
# (the tty board: XON, or with IXANY any byte, restarts the output, and a
# byte with the parity bit set reaches the client stripped to 7 bits) and on
# one without (the "SS" board's second line: 0x13 is data for the client).
@pytest.mark.parametrize("line,port,release,out", [
    ("serial", 9100, b"\xc1\x11", b"A"),
    ("serial", 9100, b"A", b"A"),
    ("two_lines", 9101, None, b"\x13"),
], ids=["xon", "any byte", "no flow control"])
def test_serial_xoff_from_the_far_end(request, line, port, release, out):
    board = request.getfixturevalue(line)
    far = board.far
    start, done = len(far.received()), len(jobs(board))
    data = os.urandom(200_000)
    client = open_job(board, port)
    client.stdin.write(data[:100_000])
    client.stdin.flush()
    wait_until(lambda: len(far.received()) > start, "the job's first bytes")
    os.write(far.master, b"\x13")
    client.stdin.write(data[100_000:])
    client.stdin.close()
    if release is not None:
        # The line stops: the rest of the job waits, unfinished.  What the
        # far end got holds still for a second (bytes on their way when the
        # XOFF came still arrive before).
        held = held_still(lambda: len(far.received()), 1.0, "the line stopped")
        assert held < start + len(data)
        assert len(jobs(board)) == done
        os.write(far.master, release)
    wait_until(lambda: len(far.received()) >= start + len(data), "the rest of the job", 60)
    got = client.stdout.read()
    client.wait(timeout=60)
    assert far.received()[start:] == data
    assert got == out, got


def test_serial_link_to_another_node_is_refused(tmp_path_factory):
    b = start(tmp_path_factory, "ttynull", {"printer_ports": "1", "device_types": "S"},
              before=lambda b: b.serial_link(1, "/dev/null"))
    try:
        wait_until(lambda: "not a pseudo-terminal: refused" in b.output(), "the refusal")
        assert b.output().count("not a pseudo-terminal: refused") == 1
    finally:
        print(b.logs(30))
        b.close()
