#!/usr/bin/env python3
"""Writes the seeds of the IPP fuzz targets: the requests that ipptool sends
for the system tests' files, recorded by a stand-in server on loopback that
answers every request with an empty successful-ok.  A chunked body is kept
as it came (first byte 1), a counted one as its bytes (first byte 0); the
request paths go to the path target.  Run it again after changing the test
files; the files it writes are kept in the repository."""
import os
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "system", "ipp")
STANDARD = "/usr/share/cups/ipptool"
# (seed name, test file, ipptool options)
RUNS = [
    ("gpa", os.path.join(TESTS, "get-printer-attributes.test"), []),
    ("jobs", os.path.join(TESTS, "jobs.test"), ["-f", "DOC"]),
    ("print_job_chunked", os.path.join(STANDARD, "print-job.test"), ["-f", "DOC"]),
    ("print_job_length", os.path.join(STANDARD, "print-job.test"), ["-L", "-f", "DOC"]),
    ("gpa_2_0", os.path.join(STANDARD, "get-printer-attributes.test"), []),
    ("get_jobs", os.path.join(STANDARD, "get-jobs.test"), []),
]


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    path = lines[0].split()[1]
    if headers.get("expect", "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while not body.endswith(b"0\r\n\r\n"):
            piece = conn.recv(65536)
            if not piece:
                break
            body += piece
        return path, b"\1" + body, body
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return path, b"\0" + body, body


def serve(listener, seeds):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            got = read_request(conn)
            if not got:
                continue
            path, seed, body = got
            seeds.append((path, seed))
            version = body[:2] if len(body) >= 8 else b"\1\1"
            request_id = body[4:8] if len(body) >= 8 else b"\0\0\0\1"
            answer = (version + b"\0\0" + request_id + b"\x01\x47\0\x12attributes-charset\0\x05utf-8"
                      b"\x48\0\x1battributes-natural-language\0\x05en-us\x03")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(answer) + answer)


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    seeds = []
    threading.Thread(target=serve, args=(listener, seeds), daemon=True).start()
    with tempfile.NamedTemporaryFile(suffix=".txt") as doc:
        doc.write(b"a short document\f")
        doc.flush()
        for name, test, options in RUNS:
            before = len(seeds)
            options = [doc.name if o == "DOC" else o for o in options]
            try:
                subprocess.run(["ipptool", "-I", "-T", "5", *options,
                                f"ipp://127.0.0.1:{port}/ipp/lp1", test], capture_output=True,
                               timeout=20)
            except subprocess.TimeoutExpired:
                pass  # a test that repeats until a job completes never ends here
            # One seed per distinct request.
            seen = set()
            seeds[before:] = [s for s in seeds[before:] if not (s[1] in seen or seen.add(s[1]))]
            for i, (path, seed) in enumerate(seeds[before:]):
                with open(os.path.join(HERE, "ipp_request", f"{name}_{i}"), "wb") as f:
                    f.write(seed)
    listener.close()
    paths = sorted({p for p, _ in seeds} | {"/ipp", "/ipp/lp8", "/ipp/lp3/job42", "/"})
    for i, p in enumerate(paths):
        with open(os.path.join(HERE, "ipp_uri_path", f"path_{i}"), "wb") as f:
            f.write(p.encode())
    print(f"{len(seeds)} requests, {len(paths)} paths", file=sys.stderr)


if __name__ == "__main__":
    main()
