"""An ENPC peer of the ENPC tests, run in the client namespace: sends each
request from a UDP socket and sniffs the reply frames with scapy, printing
one JSON line per frame with its Ethernet, IPv4 and UDP headers and the
ENPC message.

One process serves every request to a board: scapy's import and the
compilation of the capture filter cost a second or two of processor time,
which a process per request paid each time.  It prints "ready" once its
capture is open, then reads one request a line from standard input, a JSON
object

    {"to": ADDRESS, "bind": ADDRESS, "port": N, "wait": S, "gap": S,
     "expect": N, "datagrams": ["[SOURCE=]HEX", ...]}

sends the datagrams (gap seconds apart) and answers with the frames that
arrived for it, one line each, and a line "end".  A datagram written
SOURCE=HEX leaves a socket bound to that address instead of bind.  A
request's frames are those that arrive from its first datagram until wait
seconds after the last, or with expect once N frames arrived (at most
15 s), so that a slow board's late replies are not lost.

    enpc_peer.py [--iface veth0]
"""

import argparse
import json
import sys
import threading
import time

# The layers it needs, not scapy.all: that loads every layer, a second of
# processor time at each start of the peer.
from scapy.compat import raw
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether
from scapy.sendrecv import AsyncSniffer

from udp_peer import udp_socket


def frame_line(f):
    ip, udp = f[IP], f[UDP]
    header = raw(ip)[:ip.ihl * 4]
    check = IP(header)
    del check.chksum
    return json.dumps({
        "eth_src": f[Ether].src, "eth_dst": f[Ether].dst, "eth_type": f[Ether].type,
        "ip_src": ip.src, "ip_dst": ip.dst, "ttl": ip.ttl, "ip_len": ip.len,
        "ip_chksum_ok": IP(raw(check)).chksum == ip.chksum,
        "sport": udp.sport, "dport": udp.dport, "udp_len": udp.len,
        "udp_chksum": udp.chksum,
        "data": raw(udp.payload)[:max(udp.len - 8, 0)].hex()})


def serve(request, arrived):
    """Sends one request's datagrams and prints the frames that came for it."""
    first = len(arrived)
    sockets = {}
    try:
        for i, d in enumerate(request["datagrams"]):
            source, _, text = d.rpartition("=")
            source = source or request["bind"]
            if source not in sockets:
                s = udp_socket()
                s.bind((source, request["port"]))
                sockets[source] = s
            if i and request["gap"]:
                time.sleep(request["gap"])
            sockets[source].sendto(bytes.fromhex(text), (request["to"], 3289))
        if request["expect"]:
            deadline = time.monotonic() + max(request["wait"], 15)
            while len(arrived) - first < request["expect"] and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.1)  # a frame beyond those expected shows too
        else:
            time.sleep(request["wait"])
    finally:
        for s in sockets.values():
            s.close()
    for f in arrived[first:]:
        if IP in f and UDP in f:
            print(frame_line(f))
    print("end", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iface", default="veth0")
    opts = ap.parse_args()
    started = threading.Event()
    arrived = []
    sniffer = AsyncSniffer(iface=opts.iface, filter="udp and src port 3289", store=False,
                           prn=arrived.append, started_callback=started.set)
    sniffer.start()
    # The capture is open before the first request is taken: compiling the
    # filter runs a program of its own, slow on a loaded machine.
    if not started.wait(30):
        raise SystemExit("the capture did not start")
    print("ready", flush=True)
    for line in sys.stdin:
        serve(json.loads(line), arrived)
    sniffer.stop()


if __name__ == "__main__":
    main()
