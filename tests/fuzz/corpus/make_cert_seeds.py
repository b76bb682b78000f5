#!/usr/bin/env python3
"""Writes the seed inputs of the certificate fuzz target (cert_store/): the
kinds of certificate the unit tests make with the openssl tool, and two that
the tool will not make: an IP alternative name of 5 bytes and a validity
time of 11 characters, edited into the DER bytes here.  Needs the openssl
tool; run it again after changing it."""
import os
import subprocess
import tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cert_store")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def put(name, data):
    os.makedirs(HERE, exist_ok=True)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def read(d, name):
    with open(os.path.join(d, name), "rb") as f:
        return f.read()


def der(d, pem):
    openssl("x509", "-in", pem, "-outform", "der", "-out", pem + ".der", cwd=d)
    return read(d, pem + ".der")


def shorten(data, at, cut, enclosing):
    """Removes cut bytes at offset at and lowers the lengths of the
    enclosing elements (offsets of their tags) by as much."""
    data = bytearray(data[:at] + data[at + cut:])
    for tag in enclosing:
        first = data[tag + 1]
        if first < 0x80:
            data[tag + 1] = first - cut
        else:
            n = first & 0x7F
            value = int.from_bytes(data[tag + 2:tag + 2 + n], "big") - cut
            data[tag + 2:tag + 2 + n] = value.to_bytes(n, "big")
    return bytes(data)


with tempfile.TemporaryDirectory() as d:
    req = ["req", "-x509", "-nodes", "-days", "30"]
    openssl(*req, "-newkey", "rsa:2048", "-keyout", "ca.key", "-out", "ca.pem",
            "-subj", "/CN=Mail CA/O=Issuer Org/emailAddress=ca@vyr.example", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "l.key", "-out", "l.csr",
            "-subj", "/CN=leaf/O=Org/C=XX/DC=one/DC=two", cwd=d)
    openssl("x509", "-req", "-in", "l.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-out", "leaf.pem", cwd=d)
    openssl(*req, "-newkey", "rsa:2048", "-keyout", "san.key", "-out", "san.pem", "-subj",
            "/CN=san", "-addext",
            "subjectAltName=DNS:a.example,IP:192.0.2.1,DNS:abc,IP:2001:db8::1", cwd=d)
    openssl(*req, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", "ec.key",
            "-out", "ec.pem", "-subj", "/CN=ec", cwd=d)
    for name in ("ca", "leaf", "san", "ec"):
        put(name + ".pem", read(d, name + ".pem"))
    put("leaf.der", der(d, "leaf.pem"))

    # IP 192.0.2.1 followed by DNS "abc" becomes a 5-byte IP and DNS "bc".
    san = der(d, "san.pem")
    at = san.index(bytes.fromhex("8704c000020182036162 63".replace(" ", "")))
    edited = bytearray(san)
    edited[at + 1] = 0x05
    edited[at + 7:at + 9] = bytes([0x82, 0x02])
    put("san_ip5.der", bytes(edited))

    # notBefore "YYMMDDhhmmssZ" loses its seconds: an 11-character UTCTime.
    leaf = der(d, "leaf.pem")
    validity = leaf.index(bytes.fromhex("301e170d"))
    tbs = 4  # the certificate's long-form header, then the TBS certificate
    edited = bytearray(shorten(leaf, validity + 2 + 2 + 10, 2, [0, tbs, validity]))
    edited[validity + 3] = 0x0B
    put("short_time.der", bytes(edited))
