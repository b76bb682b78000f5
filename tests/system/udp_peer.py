"""A UDP peer of the discovery tests, run in the client namespace: sends
datagrams and prints every reply as a JSON line {"from": [address, port],
"data": hex}.

    udp_peer.py --to ADDRESS:PORT [--bind ADDRESS] [--port N] [--wait S]
                [--gap S] HEX [HEX ...]

Each HEX is one datagram, sent in turn (--gap seconds apart).  Replies are
collected until --wait seconds have passed since the last datagram went
out.  Multicast goes out of 198.51.100.1 (the client namespace has no
multicast route).
"""

import argparse
import ipaddress
import json
import select
import socket
import time


def peer_options(port):
    """The options of a peer that sends datagrams: destination, source
    address and port, the wait for replies, the gap between datagrams, and
    the datagrams."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True)
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=port)
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("--gap", type=float, default=0.0)
    ap.add_argument("datagrams", nargs="+")
    return ap


def udp_socket(multicast=False):
    """A UDP socket that may share its address with others, not yet bound."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if multicast:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("198.51.100.1"))
    return s


def main():
    opts = peer_options(0).parse_args()
    host, port = opts.to.rsplit(":", 1)
    s = udp_socket(ipaddress.ip_address(host).is_multicast)
    s.bind((opts.bind, opts.port))
    for i, d in enumerate(opts.datagrams):
        if i and opts.gap:
            time.sleep(opts.gap)
        s.sendto(bytes.fromhex(d), (host, int(port)))
    deadline = time.monotonic() + opts.wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([s], [], [], left)
        if not r:
            break
        data, sender = s.recvfrom(65536)
        print(json.dumps({"from": list(sender), "data": data.hex()}), flush=True)


if __name__ == "__main__":
    main()
