"""ARP announcements and link-local addresses, seen from the client
namespace: tshark watches the board's ARP packets, iputils' arping plays
another host that holds or tests the board's address, and python3-zeroconf
resolves the board's host name.  DHCP and BOOTP are off throughout."""

import json
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

import runner
from conftest import wait_until
from board_client import module_boards, start_board, store_image

BOARD_MAC = runner.DEFAULT_PRODUCT["ethaddr0"]
READY = r"net_init_task: network ready on eth0"
ANNOUNCED = r"Bonjour: announced PS-HOST\.local"
APPLIED = r"ip_setaddr\((169\.254\.\d+\.\d+)\) by:assigned via ZeroConf"
PEER = str(Path(__file__).resolve().parent / "mdns_peer.py")
NO_LEASE = {"ip_dhcp": "off", "ip_bootp": "off", "ip_zconf": "on"}


def unpadded(dotted):
    return ".".join(str(int(part)) for part in dotted.split("."))


def other_than(address):
    """An ip_setaddr line of ZeroConf with another address than address."""
    padded = re.escape(".".join(f"{int(x):03d}" for x in address.split(".")))
    return rf"ip_setaddr\((?!{padded}\))(169\.254\.\d+\.\d+)\) by:assigned via ZeroConf"


def board_address(board):
    out = board.board_run(["ip", "-4", "-o", "addr", "show", "eth0"], check=True).stdout
    m = re.search(r"inet (\S+)/", out)
    return m.group(1) if m else None


class ArpWatch:
    """tshark on veth0: the board's ARP packets as (seconds, op, sender, target)."""

    def __init__(self, board):
        self.packets = []
        self.proc = board.client_popen(
            ["tshark", "-l", "-n", "-i", "veth0", "-f", f"arp and ether src {BOARD_MAC}",
             "-T", "fields", "-e", "frame.time_epoch", "-e", "arp.opcode",
             "-e", "arp.src.proto_ipv4", "-e", "arp.dst.proto_ipv4"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started = threading.Event()

        def read_err():
            for line in self.proc.stderr:
                if "Capturing on" in line:
                    started.set()
        threading.Thread(target=read_err, daemon=True).start()
        threading.Thread(target=self._read, daemon=True).start()
        assert started.wait(30), "tshark did not start"

    def _read(self):
        for line in self.proc.stdout:
            fields = line.split()
            if len(fields) == 4:
                self.packets.append((float(fields[0]), int(fields[1]), fields[2], fields[3]))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def start(make, store, args=(), before=None, **options):
    """A board without an address, its store a whole sector holding the
    pairs, started and not waited for; what before(board) made comes with
    it."""
    made = {"extra": None}
    b = start_board(make, store_image(store), args=args, ready=None,
                    before=before and (lambda b: made.update(extra=before(b))), **options)
    return b, made["extra"]


def announcements(packets, address):
    return [p for p in packets if p[1] == 1 and p[2] == address and p[3] == address]


def gaps(times):
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


@pytest.fixture(scope="module")
def held(tmp_path_factory):
    """A board that took its link-local address from an empty store, with
    the ARP packets of its start."""
    with module_boards(tmp_path_factory) as make:
        # A printer lets Bonjour make its names at once (without one it waits
        # for them for 20 s before it announces).
        b, watch = start(make, NO_LEASE, before=ArpWatch,
                         product={"hw_project": "303", "hw_major": "1"},
                         usb_printers=["p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"])
        m = b.wait_for_output(APPLIED, timeout=60)
        b.wait_for_output(ANNOUNCED, timeout=60)
        address = unpadded(m.group(1))
        wait_until(lambda: len(announcements(watch.packets, address)) >= 2, "two announcements")
        watch.stop()
        yield b, address, watch.packets, make


def test_an_empty_store_gives_a_probed_and_announced_link_local_address(held):
    board, address, packets, _ = held
    probes = [p for p in packets if p[1] == 1 and p[2] == "0.0.0.0" and p[3] == address]
    announced = announcements(packets, address)
    assert len(probes) == 4, packets
    # A third of a second apart; the upper bound leaves room for a loaded machine.
    assert all(0.25 <= g <= 1.5 for g in gaps([p[0] for p in probes])), packets
    assert len(announced) == 2, packets
    assert announced[0][0] > probes[-1][0]
    assert board_address(board) == address
    routes = board.board_run(["ip", "-4", "route"], check=True).stdout
    assert re.search(r"^default dev eth0 scope link", routes, re.M), routes
    # Asked from a link-local address of the client's: the board answers only
    # senders on its link.
    board.client_run(["ip", "addr", "add", "169.254.1.1/16", "dev", "veth0"], check=True)
    r = board.client_run(["/usr/bin/python3", PEER, "resolve", "PS-HOST.local.", "169.254.1.1"],
                         timeout=30)
    assert r.returncode == 0 and json.loads(r.stdout) == [address], (r.stdout, r.stderr)


def test_a_second_empty_start_picks_the_same_candidate(held):
    board, address, _, make = held
    b, _ = start(make, NO_LEASE)
    m = b.wait_for_output(APPLIED, timeout=60)
    assert unpadded(m.group(1)) == address
    b.close()


def test_a_candidate_held_by_another_host_is_passed_over(held):
    _, address, _, make = held

    def holder(b):
        b.client_run(["ip", "addr", "add", f"{address}/16", "dev", "veth0"], check=True)

    b, _ = start(make, NO_LEASE, before=holder)
    b.wait_for_output(READY, timeout=60)
    other = unpadded(b.wait_for_output(other_than(address), timeout=60).group(1))
    wait_until(lambda: board_address(b) == other, "the other candidate on eth0")
    b.close()


def test_a_held_address_is_kept_against_probes_and_moved_by_two_claims(held):
    board, address, _, _ = held
    board.client_run(["ip", "addr", "add", f"{address}/16", "dev", "veth0"], check=True)
    try:
        mark = board.mark()
        # Another host testing the address: the board's kernel answers it.
        r = board.client_run(["arping", "-D", "-c", "3", "-I", "veth0", address], timeout=30)
        assert "Received 0 response" not in r.stdout, r.stdout
        # One claim is noted, not acted on.
        board.client_run(["arping", "-U", "-c", "1", "-I", "veth0", address], check=True)
        time.sleep(1.5)
        assert board_address(board) == address
        assert not re.search(APPLIED, board.output(mark))
        # A second within 20 s moves the board, and Bonjour follows.
        board.client_run(["arping", "-U", "-c", "1", "-I", "veth0", address], check=True)
        moved = unpadded(board.wait_for_output(other_than(address), timeout=60, since=mark).group(1))
        board.wait_for_output(r"Bonjour: new address", timeout=60, since=mark)
        board.wait_for_output(ANNOUNCED, timeout=60, since=mark)
        wait_until(lambda: board_address(board) == moved, "the new address on eth0")
    finally:
        board.client_run(["ip", "addr", "del", f"{address}/16", "dev", "veth0"])


def test_a_set_address_is_announced_three_times(make_board):
    b, watch = start(make_board, {"ip_dhcp": "off", "ip_bootp": "off"},
                     args=["-I", "198.51.100.2"], before=ArpWatch)
    b.wait_for_output(READY, timeout=60)

    def gratuitous():
        return [p[0] for p in watch.packets
                if p[1] == 1 and p[2] == "198.51.100.2" and p[3] == "198.51.100.2"]
    wait_until(lambda: len(gratuitous()) >= 3, "three announcements", timeout=60)
    time.sleep(1)  # and no fourth
    watch.stop()
    gratuitous = gratuitous()
    assert len(gratuitous) == 3, watch.packets
    # 2 s and 3 s apart; the upper bounds leave room for a loaded machine.
    first, second = gaps(gratuitous)
    assert 1.8 <= first <= 3.5 and 2.8 <= second <= 4.5, gratuitous
