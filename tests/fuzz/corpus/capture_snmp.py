#!/usr/bin/python3
"""Captures the seed inputs of the SNMP fuzz targets from net-snmp's own clients:
each tool sends one request to a UDP socket on loopback (nothing answers),
and the datagram goes to snmp_message/, the values of the varbinds to
snmp_value/.  Run it again after changing it; the files are kept in the
repository.

    tests/fuzz/corpus/capture_snmp.py tests/fuzz/corpus/snmp_message tests/fuzz/corpus/snmp_value
"""
import socket, subprocess, sys, os
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.settimeout(3)
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
cmds = {
 "snmpget": ["snmpget", "-v1", "-c", "wombat", "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.4.1.4871.2.2.2.1.2.1"],
 "snmpget_suffix": ["snmpget", "-v1", "-c", "wombat._2", "1.3.6.1.2.1.43.5.1.1.17.1"],
 "snmpwalk": ["snmpwalk", "-v1", "-c", "tarnvisk", "1.3.6.1.2.1.1"],
 "snmpset_text": ["snmpset", "-v1", "-c", "wombat", "1.3.6.1.2.1.1.5.0", "s", "printsrv-1"],
 "snmpset_kinds": ["snmpset", "-v1", "-c", "secret", "1.3.6.1.4.1.4871.2.1.1.0", "i", "-129",
                   "1.3.6.1.4.1.4871.2.1.2.0", "a", "198.51.100.9", "1.3.6.1.4.1.4871.2.1.3.0", "t", "4294967295",
                   "1.3.6.1.4.1.4871.2.1.4.0", "o", "1.3.6.1.4.1.4871.99999", "1.3.6.1.4.1.4871.2.1.5.0", "x", "00FF80",
                   "1.3.6.1.4.1.4871.2.1.6.0", "u", "2147483648"],
 "snmpget_v2c": ["snmpget", "-v2c", "-c", "wombat", "1.3.6.1.2.1.1.1.0"],
}
for name, cmd in cmds.items():
    p = subprocess.Popen(cmd[:1] + ["-t", "1", "-r", "0"] + cmd[1:4] + [f"127.0.0.1:{port}"] + cmd[4:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        data, _ = s.recvfrom(4096)
        open(os.path.join(out, name), "wb").write(data)
        print(name, len(data), data.hex())
    except socket.timeout:
        print(name, "none")
    p.wait()


def elements(data):
    """The value of every varbind of a captured request."""
    def header(b, i):
        n = b[i + 1]
        if n < 0x80:
            return i + 2, n
        k = n & 0x7F
        return i + 2 + k, int.from_bytes(b[i + 2:i + 2 + k], "big")
    values = []
    i, _ = header(data, 0)          # message
    i, n = header(data, i); i += n  # version
    i, n = header(data, i); i += n  # community
    i, _ = header(data, i)          # PDU
    for _ in range(3):
        i, n = header(data, i); i += n
    i, end = header(data, i)
    end += i
    while i < end:
        j, n = header(data, i)       # varbind
        k, m = header(data, j)       # object
        values.append(data[k + m:j + n])
        i = j + n
    return values


vdir = sys.argv[2]
os.makedirs(vdir, exist_ok=True)
KINDS = {0x02: "integer", 0x04: "octets", 0x05: "null", 0x06: "oid", 0x40: "ipaddress",
         0x42: "gauge", 0x43: "timeticks"}
for name in ("snmpset_text", "snmpset_kinds", "snmpget"):
    for v in elements(open(os.path.join(out, name), "rb").read()):
        kind = KINDS[v[0]] if not (v[0] == 0x04 and v[2:3].isalpha()) else "text"
        open(os.path.join(vdir, kind), "wb").write(v)
