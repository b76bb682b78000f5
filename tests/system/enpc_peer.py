"""An ENPC peer of the ENPC tests, run in the client namespace: sends each
request from a UDP socket and sniffs the reply frames with scapy, printing
one JSON line per frame with its Ethernet, IPv4 and UDP headers and the
ENPC message.

    enpc_peer.py --to ADDRESS [--bind ADDRESS] [--port N] [--wait S]
                 [--gap S] [--expect N] [SOURCE=]HEX ...

A datagram written SOURCE=HEX leaves a socket bound to that address
instead of --bind.  The capture stops --wait seconds after the last
datagram, or with --expect once N frames arrived (at most 15 s), so that
a slow board's late replies are not lost.
"""

import json
import threading
import time

from scapy.all import IP, UDP, AsyncSniffer, Ether, raw

from udp_peer import peer_options, udp_socket


def main():
    ap = peer_options(40000)
    ap.add_argument("--expect", type=int, default=0)
    ap.add_argument("--iface", default="veth0")
    opts = ap.parse_args()
    started = threading.Event()
    arrived = []
    sniffer = AsyncSniffer(iface=opts.iface, filter="udp and src port 3289", store=True,
                           prn=arrived.append, started_callback=started.set)
    sniffer.start()
    # The capture is open before the first request leaves: compiling the
    # filter runs a program of its own, slow on a loaded machine.
    if not started.wait(30):
        raise SystemExit("the capture did not start")
    sockets = {}
    for i, d in enumerate(opts.datagrams):
        source, _, text = d.rpartition("=")
        source = source or opts.bind
        if source not in sockets:
            s = udp_socket()
            s.bind((source, opts.port))
            sockets[source] = s
        if i and opts.gap:
            time.sleep(opts.gap)
        sockets[source].sendto(bytes.fromhex(text), (opts.to, 3289))
    if opts.expect:
        deadline = time.monotonic() + max(opts.wait, 15)
        while len(arrived) < opts.expect and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)  # a frame beyond those expected shows too
    else:
        time.sleep(opts.wait)
    frames = sniffer.stop()
    for f in frames:
        if IP not in f or UDP not in f:
            continue
        ip, udp = f[IP], f[UDP]
        header = raw(ip)[:ip.ihl * 4]
        check = IP(header)
        del check.chksum
        print(json.dumps({
            "eth_src": f[Ether].src, "eth_dst": f[Ether].dst, "eth_type": f[Ether].type,
            "ip_src": ip.src, "ip_dst": ip.dst, "ttl": ip.ttl, "ip_len": ip.len,
            "ip_chksum_ok": IP(raw(check)).chksum == ip.chksum,
            "sport": udp.sport, "dport": udp.dport, "udp_len": udp.len,
            "udp_chksum": udp.chksum,
            "data": raw(udp.payload)[:max(udp.len - 8, 0)].hex()}), flush=True)


if __name__ == "__main__":
    main()
