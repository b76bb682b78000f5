#!/usr/bin/python3
"""A DNS server of odd answers for the resolver tests, on UDP port 53.

    dns_peer.py ADDRESS LOG

The first label of the name asked chooses the answer (every good address is
198.51.100.77); each query's name is appended to LOG as a line.  "listening"
on standard output says it is up.  Every answer is followed by a good one
of 198.51.100.78: a resolver that takes the first answer never sees it, one
that drops the first and waits on takes it.

    good         an A record
    mixedcase    an A record whose owner name is in other letters' case
    ttltop       an A record with a TTL of 2^31 (the top bit set)
    cname        a CNAME to its target, then the target's A record
    wrongid      the id plus one
    qrclear      the QR bit clear
    rcode3       RCODE 3 (no such name) with an A record all the same
    otherq       the question of another name
    rdlen5       an A record of RDLENGTH 5
    pastend      two answers counted, the second cut off at the datagram's end
    ptrloop      the owner name a pointer to itself
    ptrforward   the owner name a pointer to a later position
    label64, label128, label191
                 the owner name's first byte a label type of 64 to 191
    ptrchain     the A record's owner name at the end of 990 chained pointers
                 (as many as a 2048-byte datagram holds)
    cnameother   a CNAME, then an A record of another name
    silent       no answer
"""
import socket
import struct
import sys

GOOD = socket.inet_aton("198.51.100.77")
FOLLOWING = socket.inet_aton("198.51.100.78")


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(owner, rtype, rdata, ttl=60):
    return owner + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def question_of(query):
    """The question (the name's labels up to the root, then type and class)
    and its labels."""
    i, labels = 12, []
    while query[i]:
        labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
        i += 1 + query[i]
    return query[12:i + 5], labels


def following(query):
    """The good answer that follows every answer."""
    ident, = struct.unpack("!H", query[:2])
    question, _ = question_of(query)
    return (struct.pack("!6H", ident, 0x8180, 1, 1, 0, 0) + question
            + record(b"\xc0\x0c", 1, FOLLOWING))


def answer(query):
    ident, = struct.unpack("!H", query[:2])
    question, labels = question_of(query)
    asked = ".".join(labels)
    kind = labels[0].lower() if labels else ""
    qname = b"\xc0\x0c"

    def reply(records, count, flags=0x8180, rid=ident, q=question):
        return struct.pack("!6H", rid, flags, 1, count, 0, 0) + q + records

    target = name("target." + asked)
    if kind == "good":
        return asked, reply(record(qname, 1, GOOD), 1)
    if kind == "mixedcase":
        return asked, reply(record(name(asked.swapcase()), 1, GOOD), 1)
    if kind == "ttltop":
        return asked, reply(record(qname, 1, GOOD, ttl=0x80000000), 1)
    if kind == "cname":
        return asked, reply(record(qname, 5, target) + record(target, 1, GOOD), 2)
    if kind == "wrongid":
        return asked, reply(record(qname, 1, GOOD), 1, rid=(ident + 1) & 0xFFFF)
    if kind == "qrclear":
        return asked, reply(record(qname, 1, GOOD), 1, flags=0x0180)
    if kind == "rcode3":
        return asked, reply(record(qname, 1, GOOD), 1, flags=0x8183)
    if kind == "otherq":
        return asked, reply(record(qname, 1, GOOD), 1, q=name("good." + asked) + b"\0\1\0\1")
    if kind == "rdlen5":
        return asked, reply(record(qname, 1, GOOD + b"\0"), 1)
    if kind == "pastend":
        second = record(qname, 1, GOOD)
        return asked, reply(record(qname, 5, target) + second[:-2], 2)
    at = 12 + len(question)  # where the answer's owner name begins
    if kind == "ptrloop":
        return asked, reply(record(struct.pack("!H", 0xC000 | at), 1, GOOD), 1)
    if kind == "ptrforward":
        return asked, reply(record(struct.pack("!H", 0xC000 | (at + 2)), 1, GOOD), 1)
    if kind in ("label64", "label128", "label191"):
        return asked, reply(record(bytes([int(kind[5:])]) + b"x\0", 1, GOOD), 1)
    if kind == "ptrchain":
        # A CNAME to the question's name whose data goes on with pointers,
        # each to the one before; then an A record whose owner is the last.
        chain = b""
        start = at + 2 + 10  # the CNAME's data, behind its owner pointer and fixed fields
        for k in range(990):
            chain += struct.pack("!H", 0xC000 | (start + 2 * k - 2 if k else 12))
        records = (qname + struct.pack("!HHIH", 5, 1, 60, len(chain)) + chain
                   + record(struct.pack("!H", 0xC000 | (start + 2 * 989)), 1, GOOD))
        return asked, reply(records, 2)
    if kind == "cnameother":
        return asked, reply(record(qname, 5, target) + record(name("other." + asked), 1, GOOD),
                            2)
    return asked, None  # silent, and anything else


def main():
    address, log = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    print("listening", flush=True)
    while True:
        data, peer = s.recvfrom(4096)
        try:
            asked, out = answer(data)
        except (IndexError, struct.error):
            continue
        with open(log, "a") as f:
            f.write(asked + "\n")
        if out is not None:
            s.sendto(out, peer)
            s.sendto(following(data), peer)


if __name__ == "__main__":
    main()
