"""Start-up on a fresh host board: the banner, the boot counters and crash
marker, the board services, the command line, and the runner acting as the
board's start script."""

import os
import re
import signal
import subprocess

import pytest

import runner
from conftest import wait_until
from board_client import BOARD_IP, curl, listening, start_board

BANNER = re.escape(runner.BANNER)


def usage_text(program):
    return (f"usage: {program} \n\t\t [-d debug_flags]\n\t\t [-i interface] default:eth0\n"
            "\t\t [-w wlan_interface] default:wlan0\n\t\t [-W force wlan interfaces as primary\n"
            "\t\t [-o logfile]\n\t\t [-I <ip-addr>]\n\t\t [-p <http-port, default:1080>]\n"
            "\t\t [-P <https-port, default:443>]\n\t\t [-x i386 free global paramater]\n"
            "\t\t [-y i386 free global paramater]\n\t\t [-s i386 print SPage]\n"
            "\t\t [-S i386 print long SPage]\n")


def test_first_start_counts_and_leaves_the_marker(make_board):
    # No key laid: the board makes /etc/certs itself.
    board = make_board(server_pair=None)
    board.start()
    board.wait_for_output(runner.BANNER, timeout=30)
    assert board.wait_for_file("/etc/life", r"\A1\Z") == "1"
    assert board.wait_for_file("/tmp/alive", r"\A1\Z") == "1"
    assert board.read_board_file("/etc/crash") is None
    board.wait_for_file("/sim/gpio.log", r"^state 0x3$")
    # The directories come after the parameters, a little after the board state.
    for path in ("/etc/certs", "/var/tmp"):
        wait_until(lambda: board.board_file(path).is_dir(),
                   lambda: f"{path}\n{board.tail()}", 10)
    assert board.running


def test_a_start_after_an_unclean_stop_counts_a_crash(board):
    board.wait_for_file("/tmp/alive", r"\A1\Z")
    assert board.kill() == -signal.SIGKILL
    assert not board.running  # a killed program is reported, not started again
    mark = board.mark()
    board.start()
    board.wait_for_output(BANNER, since=mark, timeout=30)
    assert board.wait_for_file("/etc/crash", r"\A1\Z") == "1"
    assert board.wait_for_file("/etc/life", r"\A2\Z") == "2"
    assert board.wait_for_file("/tmp/alive", r"\A2\Z") == "2"
    assert board.exit_codes == [-signal.SIGKILL]
    assert board.starts == 2


def test_buttond_takes_the_button_and_runs_the_lamp_test(make_board):
    b = make_board(leds=0x5)
    b.start()
    log = b.wait_for_file("/sim/gpio.log", r"lines=0x4 pattern=0", timeout=30)
    leds = []
    for line in log.splitlines():
        if not line.startswith("led "):
            continue
        # The network's LED update (a clear, then a pattern of mode 1) may
        # come between the lamp test's requests.
        if "mode=1 period=100" in line:
            if leds and leds[-1] == "led lines=0x1 pattern=0 repeat=1 mode=0 period=0":
                leds.pop()
            continue
        leds.append(line)
    assert leds == [
        "led lines=0xffffffff pattern=1 repeat=0 mode=0 period=0",
        "led lines=0x1 pattern=1 repeat=1 mode=0 period=0",
        "led lines=0x1 pattern=0 repeat=1 mode=0 period=0",
        "led lines=0x4 pattern=1 repeat=1 mode=0 period=0",
        "led lines=0x4 pattern=0 repeat=1 mode=0 period=0",
    ]
    assert b.read_board_file("/sim/button.log") == "config 0 0 5000 5050 0\n"


@pytest.mark.parametrize("args", [["-h"], ["-z"], ["-s"], ["-i"]], ids=["h", "unknown", "s", "no-value"])
def test_a_usage_error_exits_with_255_and_is_not_restarted(make_board, args):
    b = make_board(args=args)
    b.start()
    assert b.wait_for_exit(timeout=30) == 255
    assert usage_text(b.binary) in b.output()
    assert b.exit_codes == [255]
    assert b.starts == 1


def test_the_log_option_makes_a_board_file(make_board):
    b = make_board(args=["-o", "/var/printsrv.log", "-d", "1", "-p", "8080"])
    b.start()
    b.wait_for_output(BANNER, timeout=30)
    assert b.wait_for_file("/var/printsrv.log") == ""
    assert b.running


FAKE_PROGRAM = """#!/bin/sh
n=$(cat "$PRINTSRV_ROOT/starts" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$PRINTSRV_ROOT/starts"
echo "start $n in $(readlink /proc/self/ns/net)"
case $n in 1) exit 1 ;; 2) exit 2 ;; *) exit 7 ;; esac
"""


def test_the_runner_restarts_after_1_and_2_and_cleans_up(tmp_path):
    program = tmp_path / "fake-printsrv"
    program.write_text(FAKE_PROGRAM)
    program.chmod(0o755)
    b = runner.Board(program, workdir=tmp_path / "run")
    try:
        b.start()
        assert b.wait_for_exit(timeout=30) == 7
        assert b.exit_codes == [1, 2, 7]
        assert b.starts == 3
        out = b.output()
        board_ns = os.stat(f"/run/netns/{b.board_ns}").st_ino
        assert re.findall(r"start \d in net:\[(\d+)\]", out) == [str(board_ns)] * 3
        assert os.readlink("/proc/self/ns/net") != f"net:[{board_ns}]"
        client = b.client_run(["ip", "-o", "-4", "addr", "show", "dev", b.client_ifname])
        assert runner.CLIENT_ADDR in client.stdout
    finally:
        b.close()
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert b.board_ns not in names and b.client_ns not in names


@pytest.mark.parametrize("served", [False, True], ids=["never ready", "served and ended at once"])
def test_the_runner_gives_up_only_on_a_start_loop_and_says_why(tmp_path, served):
    # A program that ends with 1 at once, every time: a start loop, unless
    # each run served a client first (a quick restart asked through the web
    # ends a run between two of the runner's looks at its ports).
    program = tmp_path / "fake-printsrv"
    program.write_text("#!/bin/sh\n" + ("echo SYSTEM_BOOT_OK\n" if served else "") + "exit 1\n")
    program.chmod(0o755)
    bound = runner.START_LOOP_ENDS + 2
    b = runner.Board(program, workdir=tmp_path / "run", max_restarts=bound)
    try:
        b.start()
        assert b.wait_for_exit(timeout=60) == 1
        if served:
            assert b.starts == bound + 1
            assert "start loop" not in b.output()
        else:
            assert b.starts == runner.START_LOOP_ENDS
            assert re.search(r"not started again: a start loop \(10 ends in a row, each within "
                             r"\d+ s of its start without listening on a port or serving a client\)",
                             b.output())
    finally:
        b.close()


def test_twenty_five_restarts_through_the_web_and_the_board_still_answers(make_board):
    # Every run got ready (it listened): the runner starts it again as often
    # as it asks, as the board's start script does.  The stop's pause after it
    # took the store is shortened: it only lets other tasks finish.
    b = start_board(make_board, ports=(80,), env={"PRINTSRV_STOP_STORE_PAUSE_TICKS": "5"})
    restart = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-d",
               "", "-H", f"Origin: http://{BOARD_IP}", f"http://{BOARD_IP}/cgibin/restart_en"]
    for n in range(25):
        starts = b.starts
        assert b.client_run(restart, timeout=30).stdout == "200", (n, b.tail())
        b.wait_for_starts(starts + 1, timeout=30)
        listening(b, (80,))
    assert b.exit_codes == [1] * 25
    assert curl(b, "status/general_en.html").status == 200


def test_the_runner_removes_what_a_failed_set_up_made_and_nothing_else(make_board):
    def there(ns):
        return os.path.exists(f"/run/netns/{ns}")

    first = make_board()
    first.setup()
    # A step after the namespaces fails (a veth refuses an all-zero MAC): the
    # failure is reported, and closing removes both namespaces and with them
    # the veths.
    failed = make_board(product={"ethaddr0": "00:00:00:00:00:00"})
    with pytest.raises(runner.RunnerError, match=failed.board_ns):
        failed.setup()
    assert failed.namespaces_made == [failed.board_ns, failed.client_ns]
    failed.close()
    assert not there(failed.board_ns) and not there(failed.client_ns)
    # A namespace of the same name as one already there is not made, and so
    # not the failed board's to remove: the first board keeps its own.
    clash = make_board()
    clash.board_ns = first.board_ns
    with pytest.raises(runner.RunnerError):
        clash.setup()
    assert clash.namespaces_made == []
    clash.close()
    assert there(first.board_ns) and there(first.client_ns)
    link = first.client_run(["ip", "-o", "link", "show", "dev", first.client_ifname])
    assert link.returncode == 0, link.stderr


def test_printsrv_refuses_to_start_without_a_board_root(make_board):
    b = make_board()
    b.setup()
    env = {k: v for k, v in os.environ.items() if k != "PRINTSRV_ROOT"}
    r = b.board_run([b.binary], env=env, timeout=30)
    assert r.returncode == 3
    assert "no board root" in r.stderr
    assert not b.board_file("/etc/life").exists()


# --- the first key --------------------------------------------------------------------------

def key_child(pid):
    """The pid of printsrv's key generating child (its own binary in the
    generating mode), or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != pid:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read().split(b"\0")[1:2] == [b"--make-key"]:
                    return int(entry)
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
    return None


def proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def test_sigint_ends_printsrv_while_its_key_child_is_stopped_and_the_next_start_makes_the_key(
        make_board):
    # The child is held before it begins (a key takes only seconds, which a
    # scan of /proc on a busy machine can miss), and its bound is far off, so
    # it lives until the test has stopped it.
    b = make_board(server_pair=None, env={"PRINTSRV_CERT_CHILD_HOLD_SECONDS": "600",
                                          "PRINTSRV_CERT_CHILD_SECONDS": "900"})
    b.start()
    pid = wait_until(lambda: b.pid, "printsrv started", 30)
    child = wait_until(lambda: key_child(pid), "the key child", 60)
    os.kill(child, signal.SIGSTOP)
    wait_until(lambda: proc_state(child) == "T", "the child stopped", 10)

    # The program runs on while the child is held: the network start ends.
    b.wait_for_output(r"^net_init_task: network ready", timeout=30)
    assert proc_state(child) == "T"
    mark = b.mark()
    assert b.stop(timeout=10) == 1, b.tail()
    assert "printsrv did not stop on SIGINT" not in b.output()
    assert re.search(r"^shutdown: exit 1$", b.output(mark), re.M), b.tail()
    assert proc_state(child) is None  # killed and reaped by the program
    assert b.read_board_file("/etc/certs/cert_pkey.pem") is None
    assert b.read_board_file("/etc/certs/cert_srv.pem") is None

    mark = b.mark()
    b.extra_env.clear()  # the next child makes its key at once
    b.start()
    b.wait_for_file("/etc/certs/cert_srv.pem", pattern="END CERTIFICATE", timeout=60)
    assert "PRIVATE KEY" in b.wait_for_file("/etc/certs/cert_pkey.pem", pattern="END", timeout=10)
