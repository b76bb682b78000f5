"""The kernel IEEE 1284.4 port end to end: a board whose product lists the
kernel port ("R") with the simulated driver and its `Osva` printer; nc in the
client namespace prints raw through the direct path, curl reads status/pport
and the printer's web page, the driver's control FIFO scripts its faults."""

import os
import subprocess
import time

import pytest

import runner
from conftest import wait_until
from board_client import curl, jobs, send, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRINTER = "tp1 id=MFG:Tessane;MDL:Kernel Dot4 Sim;CMD:PJL,OSVA;CLS:PRINTER;"
PRODUCT = {"printer_ports": "1", "device_types": "R"}


def start(tmp_path_factory, name, pairs=None):
    return start_board(tmp_path_factory.mktemp(name), pairs or None, ports=(9100,),
                       product=PRODUCT, tulm_printer=PRINTER)


def printed(board):
    path = board.board_file("/sim/tulm/tp1.out")
    return path.read_bytes() if path.exists() else b""


def driver_log(board):
    return board.read_board_file("/sim/tulm/tp1.log", "")


def cpu_seconds(board):
    pid = board.pid
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture(scope="module")
def kboard(tmp_path_factory):
    b = start(tmp_path_factory, "tulm", {"pp1_1284_4": "on", "dch2p_qlimit": "00010000"})
    yield b
    print(b.logs(60))
    b.close()


def attached(board):
    return "Kernel Dot4 Sim" in curl(board, "/status/pport_en.html").body


def test_attach_reads_the_device_id_and_stacks_no_session(kboard):
    wait_until(lambda: attached(kboard), "the printer's model on status/pport", 60)
    out = kboard.output()
    # pp1_1284_4 is on, yet nothing stacks a session on the driver's link.
    assert "Dot4Session" not in out and "Init" not in driver_log(kboard).split("open control")[0]
    assert "open control read-only" in driver_log(kboard)


def test_queue_limits_are_requested_only_for_settings_not_zero(kboard):
    wait_until(lambda: attached(kboard), "the printer attached", 60)
    r = send(kboard, b"limits\n")
    assert r.returncode == 0, r.stderr
    wait_until(lambda: "qlimit print print h2p 65536" in driver_log(kboard), "the print limit")
    assert "stream h2p" not in driver_log(kboard) and "stream p2h" not in driver_log(kboard)


def test_direct_print_is_byte_exact(kboard):
    wait_until(lambda: attached(kboard), "the printer attached", 60)
    data = os.urandom(1 << 20)
    before = len(printed(kboard))
    r = send(kboard, data)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: len(printed(kboard)) >= before + len(data), "the printed bytes", 60)
    assert printed(kboard)[before:before + len(data)] == data
    wait_until(lambda: any(b == len(data) for _, _, b in jobs(kboard)), "the job's end")


def test_pjl_query_is_answered_to_the_client(kboard):
    wait_until(lambda: attached(kboard), "the printer attached", 60)
    job = b"\x1b%-12345X@PJL INFO ID\r\n\x1b%-12345X"
    r = send(kboard, job, "-q", "3", half_close=False, timeout=60)
    assert b"@PJL INFO ID" in r.stdout, r.stdout


def test_the_printers_web_page_passes_through(kboard):
    wait_until(lambda: attached(kboard), "the printer attached", 60)
    assert "Simulated OSVA printer" in curl(kboard, "/peripheral/index.html").body


def test_a_job_prints_after_the_pjl_monitors_queries(tmp_path_factory):
    """With pp1_pjl on, the PJL monitor writes its queries on the print node
    while no job holds the port and closes it; no one tells it when they
    went out, so its close must not wait for that word: the next job gets
    the node and prints."""
    b = start(tmp_path_factory, "tulm-pjl", {"pp1_pjl": "on"})
    try:
        wait_until(lambda: b"@PJL INFO CONFIG" in printed(b), "the monitor's queries", 60)
        data = os.urandom(1 << 16)
        r = send(b, data, timeout=60)
        assert r.returncode == 0, r.stderr
        wait_until(lambda: data in printed(b), "the job's bytes", 60)
        wait_until(lambda: any(n == len(data) for _, _, n in jobs(b)), "the job's end")
    finally:
        print(b.logs(60))
        b.close()


def new_bytes_arrive(board, data, before):
    def check():
        got = printed(board)
        return len(got) >= before + len(data) and data in got[before:]
    return check


def test_faults_whose_number_cannot_be_read_are_refused_and_not_applied(kboard):
    wait_until(lambda: attached(kboard), "the printer attached", 60)
    for line in ("ebusy 2s", "eio x", "trap flood many"):
        with pytest.raises(runner.RunnerError,
                           match=rf"simulated kernel 1284.4 device refused control line '{line}'"):
            kboard.tulm_control(line)
    done = len(jobs(kboard))
    data = b"after the refused faults\n" * 64
    before = len(printed(kboard))
    assert send(kboard, data).returncode == 0
    wait_until(lambda: len(jobs(kboard)) > done, "the job's end")
    assert jobs(kboard)[-1][1] == "completed", jobs(kboard)[-1]
    wait_until(new_bytes_arrive(kboard, data, before), "the job's bytes")


@pytest.mark.parametrize("fault", ["hold", "ebusy 2000", "ebusy forever", "eio", "gone"])
def test_faults(kboard, fault):
    wait_until(lambda: attached(kboard), "the printer attached", 60)
    before = len(printed(kboard))
    data = f"after {fault}\n".encode() * 64
    if fault == "hold":
        kboard.tulm_control("hold")
        opens = driver_log(kboard).count("open print ")
        nc = subprocess.Popen(kboard.client_command(["nc", "-N", BOARD_IP, "9100"]),
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            nc.stdin.write(data)
            nc.stdin.close()
            # The job has the print node (each job opens it anew) ...
            wait_until(lambda: driver_log(kboard).count("open print ") > opens,
                       "the job's open of the print node")
            # ... and nothing of it goes through while the printer holds:
            # watched for a second, as what must not happen has no sign.
            time.sleep(1)
            assert len(printed(kboard)) == before
        finally:
            kboard.tulm_control("release")
        wait_until(new_bytes_arrive(kboard, data, before), "the held bytes")
        assert nc.wait(timeout=30) == 0
    elif fault.startswith("ebusy"):
        # Busy while the printer is attached anew: the unplug detaches, the
        # replug's hand-shake meets the busy driver.
        kboard.tulm_control(fault)
        kboard.tulm_control("unplug")
        wait_until(lambda: not attached(kboard), "the printer detached", 60)
        kboard.tulm_control("plug")
        if fault == "ebusy forever":
            cpu = cpu_seconds(kboard)
            kboard.wait_for_output(r"/dev/dot4/tulm/control not ready after 1000 ticks", timeout=60)
            # Waiting a tick between checks: far below a spinning core.
            assert cpu_seconds(kboard) - cpu < 5
            kboard.tulm_control("ebusy off")
        wait_until(lambda: attached(kboard), "the printer attached again", 90)
        r = send(kboard, data)
        assert r.returncode == 0
        wait_until(new_bytes_arrive(kboard, data, before), "the job's bytes")
    elif fault == "eio":
        done = len(jobs(kboard))
        kboard.tulm_control("eio")
        send(kboard, b"x" * 200000, timeout=60)
        wait_until(lambda: len(jobs(kboard)) > done, "the job to end")
        assert jobs(kboard)[-1][1] == "aborted", jobs(kboard)[-1]
        before = len(printed(kboard))
        r = send(kboard, data)
        assert r.returncode == 0
        wait_until(new_bytes_arrive(kboard, data, before), "the next job's bytes")
        assert printed(kboard)[before:before + len(data)] == data
    else:
        kboard.tulm_control("gone")
        wait_until(lambda: not attached(kboard), "the printer detached", 60)
        kboard.tulm_control("return")
        wait_until(lambda: attached(kboard), "the printer attached again", 90)
        r = send(kboard, data)
        assert r.returncode == 0
        wait_until(new_bytes_arrive(kboard, data, before), "the job's bytes")
