#!/usr/bin/python3
"""An SNTP server of odd answers for the SNTP tests, on UDP port 123.

    sntp_peer.py ADDRESS LOG [--bad N] [--late N] [--ahead SECONDS]

ADDRESS is an IPv4 or IPv6 address.  The first N requests (2 unless given)
are answered with a wrong originate time and mode 3, as a client would send
them; every later one with a good reply (version 3, mode 4, stratum 3, the
request's transmit time as its originate) whose times lie SECONDS ahead of
this machine's clock (a day unless given).  The first --late good replies
are sent 1.5 s after their request, when the client has stopped waiting for
them; the next request is answered only after that.  Each request is logged
as a line "request <peer address> <transmit seconds>", each reply as "reply
good", "reply late" or "reply bad".  "listening" on standard output says it is up.
"""
import argparse
import socket
import struct
import time

NTP_UNIX = 2208988800


def ntp_now(ahead):
    t = time.time() + ahead + NTP_UNIX
    return struct.pack("!II", int(t) & 0xFFFFFFFF, int((t % 1) * 2**32))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("address")
    ap.add_argument("log")
    ap.add_argument("--bad", type=int, default=2)
    ap.add_argument("--late", type=int, default=0)
    ap.add_argument("--ahead", type=float, default=86400)
    a = ap.parse_args()
    family = socket.AF_INET6 if ":" in a.address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((a.address, 123))
    print("listening", flush=True)
    answered = 0
    while True:
        data, peer = s.recvfrom(1024)
        if len(data) < 48:
            continue
        transmit = data[40:48]
        with open(a.log, "a") as f:
            f.write(f"request {peer[0]} {struct.unpack('!I', transmit[:4])[0]}\n")
        now = ntp_now(a.ahead)
        if answered < a.bad:
            first, originate, what = 0x1B, bytes(b ^ 0xFF for b in transmit), "bad"
        else:
            first, originate, what = 0x1C, transmit, "good"
            if answered - a.bad < a.late:
                time.sleep(1.5)
                what = "late"
        reply = (bytes([first, 3, 6, 0xEC]) + struct.pack("!II", 0, 0) + b"ODDS" + now
                 + originate + now + now)
        # Logged before it is sent: the board may act on the reply (and a test
        # read the log) before this process is scheduled again.
        with open(a.log, "a") as f:
            f.write(f"reply {what}\n")
        s.sendto(reply, peer)
        answered += 1


if __name__ == "__main__":
    main()
