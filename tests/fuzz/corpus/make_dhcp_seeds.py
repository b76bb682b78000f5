#!/usr/bin/python3
"""Writes the seed inputs of dhcp_reply_fuzz with scapy's DHCP layer: replies
as a server sends them to the client with MAC 02:50:53:00:00:01 and the xid
the harness expects, each as a whole IPv4 packet behind the harness's control
byte.  Run it again after changing it; the files it writes are kept in the
repository."""
import os

from scapy.all import BOOTP, DHCP, IP, UDP, IPOption_RR, raw

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "dhcp_reply")
MAC = bytes.fromhex("025053000001")
XID = 0x5EED0001


def reply(options, ip_options=None, yiaddr="198.51.100.50"):
    ip = IP(src="198.51.100.1", dst="255.255.255.255")
    if ip_options:
        ip.options = ip_options
    bootp = BOOTP(op=2, xid=XID, yiaddr=yiaddr, siaddr="198.51.100.1", chaddr=MAC + bytes(10),
                  flags=0x8000)
    body = bootp / DHCP(options=options) if options is not None else bootp
    return raw(ip / UDP(sport=67, dport=68) / body)


def put(name, data, control=0):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([control]) + data)


COMMON = [("server_id", "198.51.100.1"), ("subnet_mask", "255.255.255.0"),
          ("router", "198.51.100.1")]
put("offer", reply([("message-type", "offer")] + COMMON + [("lease_time", 120), "end"]))
put("ack_every_option", reply([("message-type", "ack")] + COMMON + [
    ("time_zone", (-3600) & 0xFFFFFFFF), ("name_server", "192.0.2.53", "192.0.2.54"),
    ("hostname", b"lab-7\0"), ("domain", b"example.com"), ("NTP_server", "192.0.2.123"),
    ("lease_time", 0x3000000), ("renewal_time", 0x1000001), ("rebinding_time", 50),
    ("SMTP_server", "192.0.2.25"), "end"]))
put("nak", reply([("message-type", "nak"), ("server_id", "198.51.100.1"), "end"], yiaddr="0.0.0.0"))
put("bootp_reply", reply([("subnet_mask", "255.255.255.0"), ("router", "198.51.100.1"), "end"]))
put("ip_options", reply([("message-type", "ack")] + COMMON + [("lease_time", 1), "end"],
                        ip_options=[IPOption_RR(routers=["192.0.2.1"])]))
cut = reply([("message-type", "ack")] + COMMON + [("lease_time", 120), "end"])
put("cut_options", cut[:-5], control=3)  # the lease option cut, and no end option
