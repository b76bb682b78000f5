#!/usr/bin/python3
"""Captures the seed inputs of the DNS reply fuzz target from dnsmasq: a
dnsmasq of its own on a free loopback port (no upstream servers, no hosts
file, a zone of test names) answers A queries sent over a UDP socket, and
each raw answer goes to dns_reply/.  A pointer loop, which no server sends,
is added by hand.  The fuzz target reads every input as the answer to the
query for smtp.printsrv.test with id 0x1234.  Run it again after changing
it; the files are kept in the repository.

    tests/fuzz/corpus/capture_dns.py tests/fuzz/corpus/dns_reply
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()

work = tempfile.mkdtemp()
conf = os.path.join(work, "dnsmasq.conf")
with open(conf, "w") as f:
    f.write(f"""port={port}
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
local=/printsrv.test/
host-record=mail.printsrv.test,198.51.100.1
host-record=ntp.printsrv.test,198.51.100.1
cname=smtp.printsrv.test,mail.printsrv.test
local-ttl=30
pid-file={work}/dnsmasq.pid
""")
server = subprocess.Popen(["dnsmasq", "-k", "-C", conf], stderr=subprocess.DEVNULL)


def query(name, qtype=1, ident=0x1234):
    q = struct.pack("!6H", ident, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!2H", qtype, 1)


s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
cases = {
    "cname_chain": query("smtp.printsrv.test"),
    "a_record": query("mail.printsrv.test"),
    "nxdomain": query("none.printsrv.test"),
    "aaaa_none": query("smtp.printsrv.test", qtype=28),
}
try:
    for name, q in cases.items():
        for _ in range(50):
            s.sendto(q, ("127.0.0.1", port))
            try:
                data, _ = s.recvfrom(4096)
                break
            except socket.timeout:
                time.sleep(0.1)
        else:
            sys.exit(f"{name}: dnsmasq did not answer")
        open(os.path.join(out, name), "wb").write(data)
        print(name, len(data), data.hex())
finally:
    server.terminate()
    server.wait()

# The chain's answer with its first owner name turned into a pointer to
# itself.
chain = open(os.path.join(out, "cname_chain"), "rb").read()
owner = len(query("smtp.printsrv.test"))
loop = chain[:owner] + struct.pack("!H", 0xC000 | owner) + chain[owner + 2:]
open(os.path.join(out, "pointer_loop"), "wb").write(loop)
print("pointer_loop", len(loop), loop.hex())
