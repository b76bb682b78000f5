#!/usr/bin/python3
"""mDNS peers for the Bonjour tests, run in the client namespace (198.51.100.1).

    mdns_peer.py browse SECONDS TYPE...       resolved instances as JSON
    mdns_peer.py types SECONDS                the service types found, one a line
    mdns_peer.py watch SECONDS TYPE...        "add NAME" / "remove NAME" lines as they come
    mdns_peer.py register NAME TYPE PORT HOST ADDRESS [cooperating]
                                              registers, prints "registered", stays until killed
    mdns_peer.py legacy NAME TYPE             a legacy query from an ephemeral port: the
                                              unicast reply and the multicast answers as JSON
                                              (asked again every 2 s until the reply comes)
    mdns_peer.py spoof NAME TYPE SOURCE       the same query from a spoofed source, then from
                                              the client: the board's packets after each
    mdns_peer.py send HEX...                  datagrams to 224.0.0.251:5353 from port 5353
    mdns_peer.py capture DIR SECONDS          every mDNS datagram seen, one file each
    mdns_peer.py resolve HOST [ADDRESS]       the IPv4 addresses of HOST (A records) as JSON,
                                              asked from ADDRESS (the client's by default)
"""
import json
import os
import socket
import sys
import time

CLIENT = "198.51.100.1"
GROUP = "224.0.0.251"
PORT = 5353


def zeroconf(address=CLIENT):
    from zeroconf import IPVersion, Zeroconf
    return Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)


def group_socket(timeout):
    """A socket on port 5353 in 224.0.0.251 on the client's interface."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(CLIENT))
    s.settimeout(timeout)
    return s


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def browse(seconds, types):
    from zeroconf import ServiceBrowser
    zc = zeroconf()
    found = set()

    class Listener:
        def add_service(self, zc, type_, name):
            found.add((type_, name))

        def remove_service(self, zc, type_, name):
            pass

        def update_service(self, zc, type_, name):
            pass

    browsers = [ServiceBrowser(zc, t, Listener()) for t in types]
    asking(f"browse {' '.join(types)}")
    time.sleep(seconds)
    out = []
    for type_, name in sorted(found):
        info = zc.get_service_info(type_, name, 3000)
        if info is None:
            out.append({"type": type_, "name": name, "resolved": False})
            continue
        out.append({"type": type_, "name": name, "resolved": True, "server": info.server,
                    "port": info.port, "addresses": info.parsed_addresses(),
                    "txt": {text(k): text(v) for k, v in info.properties.items()},
                    "text": info.text.hex()})
    for b in browsers:
        b.cancel()
    zc.close()
    print(json.dumps(out))


def watch(seconds, types):
    import threading
    from zeroconf import ServiceBrowser
    zc = zeroconf()
    lock = threading.Lock()

    def say(line):
        with lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    class Listener:
        def add_service(self, zc, type_, name):
            say(f"add {name}")

        def remove_service(self, zc, type_, name):
            say(f"remove {name}")

        def update_service(self, zc, type_, name):
            pass

    browsers = [ServiceBrowser(zc, t, Listener()) for t in types]
    time.sleep(seconds)
    for b in browsers:
        b.cancel()
    zc.close()


def register(name, type_, port, host, address, cooperating=False):
    from zeroconf import ServiceInfo
    zc = zeroconf()
    info = ServiceInfo(type_, f"{name}.{type_}", addresses=[socket.inet_aton(address)],
                       port=int(port), properties={"peer": "zeroconf"}, server=host)
    zc.register_service(info, cooperating_responders=cooperating)
    print("registered", flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        zc.close()


def types(seconds):
    """Every service type on the link, by the service type enumeration."""
    from zeroconf import ZeroconfServiceTypes
    zc = zeroconf()
    asking("types")
    try:
        for t in sorted(ZeroconfServiceTypes.find(zc=zc, timeout=float(seconds))):
            print(t)
    finally:
        zc.close()


def records(section, count):
    out = []
    for i in range(count):
        rr = section[i]
        data = getattr(rr, "rdata", None)
        if isinstance(data, bytes) and rr.type != 16:
            data = data.decode("utf-8", "replace")
        elif isinstance(data, list):
            data = [text(x) for x in data]
        out.append({"name": text(rr.rrname), "type": rr.type, "ttl": rr.ttl, "data": text(data),
                    "target": text(getattr(rr, "target", b"")), "port": getattr(rr, "port", None)})
    return out


def legacy(name, qtype):
    """A legacy query (from an ephemeral port, no EDNS) and what comes back:
    the unicast reply to that port and the multicast answers on 5353."""
    from scapy.layers.dns import DNS, DNSQR  # not scapy.all: every layer costs a second
    query = DNS(id=0x4C2B, rd=0, qd=DNSQR(qname=name, qtype=qtype))
    group = group_socket(0.2)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((CLIENT, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
    s.settimeout(0.2)
    asking(f"legacy {name} {qtype}")
    # The query is sent again every 2 s until the unicast reply came, and
    # the answers are taken until a multicast one names the asked record too
    # or 10 s after the reply, all within 30 s: on a starved machine the
    # board's answer may come late, and a lost datagram is asked again.
    result = {"source_port": s.getsockname()[1], "unicast": None, "multicast": []}
    deadline = time.monotonic() + 30
    ask_again = 0
    while time.monotonic() < deadline:
        if result["unicast"] is not None:
            if any(a["name"].lower() == name.lower()
                   for m in result["multicast"] for a in m["answers"]):
                break
            deadline = min(deadline, answered + 10)
        elif time.monotonic() >= ask_again:
            s.sendto(bytes(query), (GROUP, PORT))
            ask_again = time.monotonic() + 2
        try:
            data, peer = s.recvfrom(9000)
            d = DNS(data)
            if result["unicast"] is None:
                answered = time.monotonic()
            result["unicast"] = {"from": list(peer), "id": d.id, "qr": d.qr, "aa": d.aa,
                                 "questions": [{"name": text(q.qname), "type": q.qtype}
                                               for q in (d.qd or [])][:d.qdcount],
                                 "answers": records(d.an, d.ancount)}
        except socket.timeout:
            pass
        try:
            data, peer = group.recvfrom(9000)
            if peer[0] != CLIENT:
                d = DNS(data)
                if d.qr:
                    result["multicast"].append({"from": list(peer),
                                                "answers": records(d.an, d.ancount)})
        except socket.timeout:
            pass
    print(json.dumps(result))


def spoof(name, qtype, source):
    """Sends the query as a frame on veth0 from source, then from the client
    itself, sniffing veth0: how many packets the board sent after each."""
    from scapy.layers.dns import DNS, DNSQR
    from scapy.layers.inet import IP, UDP
    from scapy.layers.l2 import Ether
    from scapy.sendrecv import AsyncSniffer, sendp
    board = "198.51.100.2"
    seen = []
    sniffer = AsyncSniffer(iface="veth0", filter=f"udp and src host {board} and src port {PORT}",
                           store=False, prn=seen.append)
    sniffer.start()
    time.sleep(0.5)
    counts = []
    for src in (source, CLIENT):
        before = len(seen)
        frame = (Ether(dst="01:00:5e:00:00:fb") / IP(src=src, dst=GROUP, ttl=255) /
                 UDP(sport=40001, dport=PORT) /
                 DNS(id=0x5151, rd=0, qd=DNSQR(qname=name, qtype=qtype)))
        sendp(frame, iface="veth0", verbose=False)
        time.sleep(2)
        counts.append(len(seen) - before)
    sniffer.stop()
    print(json.dumps({"spoofed": counts[0], "client": counts[1],
                      "to_spoofed": sum(1 for p in seen if p[IP].dst == source)}))


def send(hex_datagrams):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((CLIENT, PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
    for h in hex_datagrams:
        s.sendto(bytes.fromhex(h), (GROUP, PORT))
    print("sent", len(hex_datagrams))


def capture(directory, seconds):
    os.makedirs(directory, exist_ok=True)
    s = group_socket(0.5)
    deadline = time.monotonic() + float(seconds)
    n = 0
    while time.monotonic() < deadline:
        try:
            data, peer = s.recvfrom(9000)
        except socket.timeout:
            continue
        with open(os.path.join(directory, f"{n:03d}-{peer[0]}-{peer[1]}"), "wb") as f:
            f.write(data)
        n += 1
    print("captured", n)


def resolve(host, address=CLIENT, seconds=20):
    """Asks for HOST's A record every half second, for at most the given
    seconds, and prints the addresses that came back, as the cache of
    zeroconf holds them.  A responder answers only senders on its link: a
    board with a link-local address only is asked from a link-local address."""
    from zeroconf import DNSOutgoing, DNSQuestion
    from zeroconf.const import _CLASS_IN, _FLAGS_QR_QUERY, _TYPE_A
    zc = zeroconf(address)
    found = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        out = DNSOutgoing(_FLAGS_QR_QUERY)
        out.add_question(DNSQuestion(host, _TYPE_A, _CLASS_IN))
        zc.send(out)
        time.sleep(0.5)
        found = sorted({socket.inet_ntoa(r.address)
                        for r in zc.cache.get_all_by_details(host, _TYPE_A, _CLASS_IN)})
        if found:
            break
    zc.close()
    print(json.dumps(found))


def asking(what):
    """Says on standard error that the peer has loaded what it needs and now
    asks: a peer that timed out without this line never got to ask (its
    start was starved), not a board that did not answer."""
    sys.stderr.write(f"mdns_peer: asking: {what}\n")
    sys.stderr.flush()


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "browse":
        browse(float(args[0]), args[1:])
    elif cmd == "types":
        types(args[0])
    elif cmd == "watch":
        watch(float(args[0]), args[1:])
    elif cmd == "register":
        register(*args[:5], cooperating=len(args) > 5 and args[5] == "cooperating")
    elif cmd == "legacy":
        legacy(*args)
    elif cmd == "spoof":
        spoof(*args)
    elif cmd == "send":
        send(args)
    elif cmd == "capture":
        capture(*args)
    elif cmd == "resolve":
        resolve(*args)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
