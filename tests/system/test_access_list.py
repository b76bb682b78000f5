"""The IP access list on a running board: the kernel's INPUT chains
(read with iptables-legacy and ip6tables-legacy in the board namespace),
real clients from a listed (198.51.100.1) and an unlisted (198.51.100.3)
address of the client namespace and over IPv6, the device's own connections
to the unlisted host, and a row that names a host resolved by dnsmasq.

One board serves the module: ip1_sender is the client's address, ip2_sender
the name friend.printsrv.test, which dnsmasq on 198.51.100.3 resolves.
"""

import re
import socket
import subprocess
import time

import pytest

import runner
from conftest import wait_until
from board_client import kept, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
PRINTER = "p1 bus=3 port=1 id=MFG:Acme;MDL:Laser 9;CMD:PJL,PCL;"
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
OTHER_IP = "198.51.100.3"
FRIEND_IP = "198.51.100.4"
COUNTERS_PORT = 7100
SENDMAIL_PORT = 7025
RESOLVE_PORT = 7053
ZEBRA_PORT = 4201

# INPUT as the list builds it, each family (the IPv4 rows between).
LOOPBACK = "-A INPUT -i lo -j ACCEPT"
DROPS = ["-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j DROP",
         "-A INPUT -p udp -m udp --dport 161 -j DROP",
         "-A INPUT -p udp -m udp --dport 427 -j DROP",
         f"-A INPUT -p udp -m udp --dport {ZEBRA_PORT} -j DROP"]


def chain(board, tool):
    r = board.board_run([tool, "-S", "INPUT"], check=True)
    return r.stdout.splitlines()


def start(workdir, senders, services="", dns=None, **options):
    """A board whose access list holds the senders, started as start_board
    starts it (options), with the test services."""
    pairs = {"ip_mask": "255.255.255.0", "ip_bootp": "off", "ip_dhcp": "off",
             "nf_smtp_srv": OTHER_IP}
    pairs.update({f"ip{i + 1}_sender": s for i, s in enumerate(senders)})
    if dns:
        pairs.update({"dns": "on", "dns_primary": dns, "dns_domain": "printsrv.test"})
    return start_board(workdir, pairs, files={"/etc/host_test_services": services} if services
                       else None, product=PRODUCT, usb_printers=[PRINTER], **options)


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("access")
    dns_dir = workdir / "dnsmasq"

    def unlisted_host(b):
        # The unlisted host: a second address on the client's veth, with
        # dnsmasq on it (stopped when the board closes).
        b.client_run(["ip", "addr", "add", f"{OTHER_IP}/24", "dev", "veth0"], check=True)
        dns_dir.mkdir()
        (dns_dir / "dnsmasq.conf").write_text(
            f"listen-address={OTHER_IP}\nbind-interfaces\nno-resolv\nno-hosts\n"
            f"local=/printsrv.test/\nhost-record=friend.printsrv.test,{FRIEND_IP}\n"
            f"host-record=mail.printsrv.test,{OTHER_IP}\n"
            f"pid-file={dns_dir / 'dnsmasq.pid'}\nuser=root\n")
        b.client_popen(["dnsmasq", "-k", "-C", str(dns_dir / "dnsmasq.conf")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    b = start(workdir / "board", [CLIENT_IP, "friend.printsrv.test"],
              f"netcounters {COUNTERS_PORT} 4\nsendmail {SENDMAIL_PORT} 4\n"
              f"resolve {RESOLVE_PORT} 4\n", dns=OTHER_IP, before=unlisted_host,
              ready=r"host test service test_resolve on port", udp=(161,))
    with kept(b):
        yield b


def test_chains_hold_the_list_then_the_drops(board):
    # The name row's rule joins once the name is resolved.
    wait_until(lambda: f"-A INPUT -s {FRIEND_IP}/32 -j ACCEPT" in chain(board, "iptables-legacy"),
               "the resolved row's rule")
    assert chain(board, "iptables-legacy") == [
        "-P INPUT ACCEPT", LOOPBACK, f"-A INPUT -s {CLIENT_IP}/32 -j ACCEPT",
        f"-A INPUT -s {FRIEND_IP}/32 -j ACCEPT", *DROPS]
    drops6 = [d.replace("-p udp", "-p udp") for d in DROPS]
    assert chain(board, "ip6tables-legacy") == ["-P INPUT ACCEPT", LOOPBACK, *drops6]
    assert "ip2_sender friend.printsrv.test is 198.51.100.4" in board.output()


def test_the_listed_host_is_served(board):
    assert board.client_run(["nc", "-N", "-w", "10", BOARD_IP, "9100"],
                            input="listed job\n").returncode == 0
    wait_until(lambda: b"listed job" in board.usb_received("p1"), "the raw job")
    r = board.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                          f"http://{BOARD_IP}/"])
    assert r.stdout == "200"
    r = board.client_run(["curl", "-s", "--max-time", "20", f"ftp://{BOARD_IP}/"])
    assert "statuspage" in r.stdout
    # LPD: a short queue state of lp1.
    r = board.client_run(["nc", "-w", "10", BOARD_IP, "515"], input="\x03lp1\n")
    assert r.returncode == 0 and r.stdout
    r = board.client_run(["snmpget", "-v1", "-On", "-c", "wombat", "-t", "2", "-r", "1",
                          BOARD_IP, "1.3.6.1.2.1.1.1"])
    assert "noSuchName" in r.stdout + r.stderr  # an answer


def test_the_unlisted_host_gets_no_service_but_ping(board):
    r = board.client_run(["nc", "-s", OTHER_IP, "-w", "3", "-z", BOARD_IP, "9100"])
    assert r.returncode != 0
    r = board.client_run(["curl", "-s", "--interface", OTHER_IP, "--connect-timeout", "3",
                          f"http://{BOARD_IP}/"])
    assert r.returncode == 28  # the connection timed out
    r = board.client_run(["snmpget", "-v1", "-On", "-c", "wombat", "-t", "2", "-r", "0",
                          f"--clientaddr={OTHER_IP}", BOARD_IP, "1.3.6.1.2.1.1.1"])
    assert "Timeout" in r.stdout + r.stderr
    r = board.client_run(["ping", "-c", "1", "-W", "5", "-I", OTHER_IP, BOARD_IP])
    assert r.returncode == 0, r.stdout


def counters(board):
    r = board.client_run(["nc", "-N", "-w", "10", BOARD_IP, str(COUNTERS_PORT)], input="",
                         timeout=30)
    return {line.split()[0]: line.split()[1:] for line in r.stdout.splitlines()}


def test_enpc_datagrams_only_from_listed_senders(board):
    before = int(counters(board)["enpc"][0])
    # Frames with whole checksums (scapy), which the raw intake checks.
    script = (
        "from scapy.arch import get_if_hwaddr\n"
        "from scapy.config import conf\n"
        "from scapy.layers.inet import IP, UDP\n"
        "from scapy.layers.l2 import Ether\n"
        "from scapy.packet import Raw\n"
        "from scapy.sendrecv import sendp\n"
        "conf.verb = 0\n"
        f"frames = [Ether(src=get_if_hwaddr('veth0'), dst='{runner.DEFAULT_PRODUCT['ethaddr0']}')"
        f" / IP(src=s, dst='{BOARD_IP}') / UDP(sport=40000, dport=3289) / Raw(b'enpc probe')"
        f" for s in ('{OTHER_IP}', '{CLIENT_IP}')]\n"
        "sendp(frames, iface='veth0')\n")
    board.client_run(["/usr/bin/python3", "-c", script], check=True, timeout=120)
    # The listed sender's datagram, sent last, has come once it is counted.
    wait_until(lambda: int(counters(board)["enpc"][0]) > before, "the listed datagram")
    assert int(counters(board)["enpc"][0]) == before + 1


def test_ipv6_clients_are_refused(board):
    def link_local(ns_run, ifname):
        out = ns_run(["ip", "-6", "addr", "show", "dev", ifname, "scope", "link"]).stdout
        m = re.search(r"inet6 (fe80::[0-9a-f:]+)/64 scope link\s*(?!.*tentative)", out)
        return m.group(1) if m else None

    address = wait_until(lambda: link_local(board.board_run, "eth0"), "the board's link-local")
    wait_until(lambda: link_local(board.client_run, "veth0"), "the client's link-local")
    r = board.client_run(["nc", "-6", "-N", "-w", "3", f"{address}%veth0", "9100"],
                         input="v6 job\n")
    assert r.returncode != 0
    time.sleep(0.5)
    assert b"v6 job" not in board.usb_received("p1")


def test_own_connections_to_the_unlisted_host_work(board, tmp_path):
    # A name query to dnsmasq on the unlisted host: its UDP answer passes.
    r = board.client_run(["socat", "-t", "30", "-", f"TCP:{BOARD_IP}:{RESOLVE_PORT}"],
                         input="mail.printsrv.test\n", timeout=40)
    assert r.stdout.strip() == OTHER_IP
    # Mail to an SMTP server on the unlisted host: the device's connection
    # gets its SYN-ACK.
    sink_dir = tmp_path / "mail"
    sink_dir.mkdir()
    sink = board.client_popen(["/usr/bin/python3",
                               str(runner.Path(__file__).with_name("smtp_sink.py")),
                               "--out", str(sink_dir), "--host", OTHER_IP],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert sink.stdout.readline().strip() == "listening"
        r = board.client_run(["socat", "-t", "60", "-", f"TCP:{BOARD_IP}:{SENDMAIL_PORT}"],
                             input=f"admin@printsrv.test\nunlisted server\nbody\n", timeout=70)
        assert r.stdout.strip() == "sent", board.tail(20)
        assert len(list(sink_dir.glob("*.json"))) == 1
    finally:
        sink.terminate()
        sink.wait(timeout=10)


def test_star_in_any_row_leaves_the_chains_empty(tmp_path):
    b = start(tmp_path / "board", ["10.0.0.1", "", "*"], f"netcounters {COUNTERS_PORT} 4\n",
              ready=r"host test service test_netcounters on port")
    try:
        assert chain(b, "iptables-legacy") == ["-P INPUT ACCEPT"]
        assert chain(b, "ip6tables-legacy") == ["-P INPUT ACCEPT"]
        # And every client is served.
        r = b.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          "--max-time", "20", f"http://{BOARD_IP}/"])
        assert r.stdout == "200"
    finally:
        b.close()


def test_chains_are_empty_after_the_stop(tmp_path):
    b = start(tmp_path / "board", [CLIENT_IP])
    try:
        wait_until(lambda: len(chain(b, "iptables-legacy")) > 1, "the list's rules")
        b.stop()
        assert chain(b, "iptables-legacy") == ["-P INPUT ACCEPT"]
        assert chain(b, "ip6tables-legacy") == ["-P INPUT ACCEPT"]
    finally:
        b.close()


def test_a_name_that_resolves_late_or_moves_is_applied_without_a_restart(tmp_path):
    # The DNS server answers only after the start, then the name moves to
    # another address: each time the rule follows within the retry and TTL
    # bounds, no restart needed.
    dns_dir = tmp_path / "dnsmasq"
    dns_dir.mkdir()

    def serve(address):
        (dns_dir / "dnsmasq.conf").write_text(
            f"listen-address={OTHER_IP}\nbind-interfaces\nno-resolv\nno-hosts\n"
            f"local=/printsrv.test/\nhost-record=friend.printsrv.test,{address},1\n"
            f"pid-file={dns_dir / 'dnsmasq.pid'}\nuser=root\n")
        return b.client_popen(["dnsmasq", "-k", "-C", str(dns_dir / "dnsmasq.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def rules():
        return [r for r in chain(b, "iptables-legacy") if r.startswith("-A INPUT -s ")]

    b = start(tmp_path / "board", [CLIENT_IP, "friend.printsrv.test"], dns=OTHER_IP,
              before=lambda b: b.client_run(["ip", "addr", "add", f"{OTHER_IP}/24", "dev",
                                             "veth0"], check=True),
              ready=r'ip2_sender "friend.printsrv.test" not resolved')
    dnsmasq = None
    try:
        assert rules() == [f"-A INPUT -s {CLIENT_IP}/32 -j ACCEPT"]
        dnsmasq = serve(FRIEND_IP)
        wait_until(lambda: rules() == [f"-A INPUT -s {CLIENT_IP}/32 -j ACCEPT",
                                       f"-A INPUT -s {FRIEND_IP}/32 -j ACCEPT"],
                   "the late name's rule", 30)
        dnsmasq.terminate()
        dnsmasq.wait(timeout=10)
        dnsmasq = serve("198.51.100.5")
        wait_until(lambda: rules() == [f"-A INPUT -s {CLIENT_IP}/32 -j ACCEPT",
                                       "-A INPUT -s 198.51.100.5/32 -j ACCEPT"],
                   "the moved name's rule", 30)
    finally:
        if dnsmasq:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=10)
        print(b.logs(40))
        b.close()
