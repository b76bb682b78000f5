"""IPP requests and responses as bytes, for the system tests that speak IPP
over raw sockets: an encoder of requests, an HTTP POST over a socket made in
the client namespace, and a decoder of responses."""

import socket
import struct
import threading

import runner

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRINTER_URI = f"ipp://{BOARD_IP}/ipp/lp1"

OPERATION, JOB, END, PRINTER, UNSUPPORTED, SUBSCRIPTION = 1, 2, 3, 4, 5, 6
INTEGER, BOOLEAN, ENUM, RANGE = 0x21, 0x22, 0x23, 0x33
TEXT, NAME, KEYWORD, URI, CHARSET, LANGUAGE, MIME = 0x41, 0x42, 0x44, 0x45, 0x47, 0x48, 0x49


def attr(tag, name, value, length=None):
    """One attribute: an int for the integer tags (4 bytes, or length), bytes
    or str otherwise."""
    if isinstance(value, int):
        n = 1 if tag == BOOLEAN else 4
        n = length or n
        raw = value.to_bytes(8, "big", signed=True)[-n:] if n <= 8 else b"\0" * n
    else:
        raw = value.encode() if isinstance(value, str) else value
    name = name.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(raw)) + raw


def operation_attrs(uri=PRINTER_URI, charset="utf-8"):
    return (bytes([OPERATION]) + attr(CHARSET, "attributes-charset", charset)
            + attr(LANGUAGE, "attributes-natural-language", "en") + attr(URI, "printer-uri", uri))


def request(op, *more, version=0x0101, request_id=1, uri=PRINTER_URI, end=True):
    """A request: head, the usual operation attributes, more (bytes), the end tag."""
    return (struct.pack(">HHI", version, op, request_id) + operation_attrs(uri) + b"".join(more)
            + (bytes([END]) if end else b""))


def client_socket(board, port=631, timeout=30, ns=None):
    """A TCP connection to the board made from inside the client namespace
    (or the namespace ns)."""
    made = {}

    def make():
        try:
            runner._enter_namespace(ns or board.client_ns)
            made["sock"] = socket.create_connection((BOARD_IP, port), timeout=timeout)
        except OSError as e:
            made["error"] = e

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in made:
        raise made["error"]
    return made["sock"]


def http_post(body, path="/ipp/lp1", chunked=False, extra=b""):
    head = f"POST {path} HTTP/1.1\r\nHost: {BOARD_IP}\r\nContent-Type: application/ipp\r\n"
    if chunked:
        head += "Transfer-Encoding: chunked\r\n"
        body = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 700]), body[i:i + 700])
                        for i in range(0, len(body), 700)) + b"0\r\n\r\n"
    else:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + extra + b"\r\n" + body


def read_all(sock):
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def split_http(raw):
    """(status line, {header: value}, body) of a response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return lines[0], headers, body


def exchange(board, data, port=631, half_close=True, ns=None):
    """Sends the bytes, then (half_close) ends the sending side; returns the
    whole response split as split_http does."""
    with client_socket(board, port, ns=ns) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return split_http(read_all(s))


def post(board, body, **kw):
    """One IPP request over HTTP: (http status line, Response)."""
    port = kw.pop("port", 631)
    ns = kw.pop("ns", None)
    status, _, raw = exchange(board, http_post(body, **kw), port=port, ns=ns)
    return status, Response(raw)


class Response:
    """A decoded IPP response: version, status, request id and the groups as
    (tag, [(name, value tag, value)]), additional values under their name."""

    def __init__(self, raw):
        self.raw = raw
        self.version, self.status, self.request_id = struct.unpack(">HHI", raw[:8])
        self.groups = []
        i = 8
        name = None
        while i < len(raw):
            tag = raw[i]
            i += 1
            if tag == END:
                break
            if tag < 0x10:
                self.groups.append((tag, []))
                continue
            n = struct.unpack(">H", raw[i:i + 2])[0]
            new_name = raw[i + 2:i + 2 + n].decode()
            i += 2 + n
            vlen = struct.unpack(">H", raw[i:i + 2])[0]
            value = raw[i + 2:i + 2 + vlen]
            i += 2 + vlen
            name = new_name or name
            if tag in (INTEGER, ENUM):
                value = int.from_bytes(value, "big", signed=True)
            elif tag == BOOLEAN:
                value = bool(value[0])
            elif tag >= 0x40:
                value = value.decode()
            self.groups[-1][1].append((name, tag, value))

    def group(self, tag, index=0):
        found = [g for t, g in self.groups if t == tag]
        return found[index] if index < len(found) else []

    def values(self, tag, name, index=0):
        return [v for n, _, v in self.group(tag, index) if n == name]

    def value(self, tag, name, index=0):
        found = self.values(tag, name, index)
        return found[0] if found else None

    def count(self, tag):
        return sum(1 for t, _ in self.groups if t == tag)
