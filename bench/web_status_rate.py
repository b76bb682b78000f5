#!/usr/bin/python3
"""Request rate of the status and home pages and TLS handshakes, next to
lighttpd serving the same answers with the same key and certificate.

    bench/web_status_rate.py --bin build/printsrv [--seconds 5] [--rounds 3]

Measures, in one run, on a host board of its own (board/runner.py), from the
client namespace into the board namespace over the same veth pair:

  printsrv: status/general_en.html (built afresh for every request from the
            live records) and home.html, on port 80 and over HTTPS on 443.
  lighttpd: one saved answer of each page, served as static files by
            lighttpd in the board namespace on 8080 and over HTTPS on 8443,
            with the board's own key and certificate.

Each page is loaded with 1, 8 and 64 concurrent clients by ApacheBench
(`ab -l -c N -t S`), plain and over TLS, printsrv and lighttpd in turn,
--rounds times interleaved; the medians are printed with p50, p99 and the
longest request's latency and each server's CPU per request.  Full TLS
handshakes per second are counted with `openssl s_time -new` against both,
interleaved the same way.  The ratio printsrv / lighttpd is taken within
each round (the two measured one after the other); the median of the
rounds' ratios is printed with the lowest and the highest.

It needs a build WITHOUT sanitizers (scripts/install-deps.sh installs ab
and lighttpd):

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build printsrv

Runs as root (network namespaces); standard library only.  Everything it
starts is stopped and everything it makes is removed when it ends.
"""

import argparse
import re
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from print_bench import (BOARD_IP, PRINTER, PRODUCT, BenchError, cannot_run,  # noqa: E402
                         cpu_seconds, print_load, ratio_figures, runner, tool, wait_until)

PAGES = {"status": "/status/general_en.html", "home": "/home.html"}
OURS = {"http": 80, "https": 443}
PEER = {"http": 8080, "https": 8443}
CLIENTS = (1, 8, 64)

LIGHTTPD_CONF = """\
server.modules = ("mod_openssl")
server.document-root = "{site}"
server.bind = "{ip}"
server.port = {http}
server.pid-file = "{work}/lighttpd.pid"
server.errorlog = "{work}/lighttpd.log"
server.max-keep-alive-requests = 0
server.max-connections = 1024
mimetype.assign = (".html" => "text/html")
$SERVER["socket"] == "{ip}:{https}" {{
    ssl.engine = "enable"
    ssl.pemfile = "{cert}"
    ssl.privkey = "{key}"
}}
"""


def load(board, url, seconds, clients):
    """ab's figures for url: requests/s, p50, p99 and the longest in ms,
    requests and failures."""
    r = board.client_run(["ab", "-q", "-l", "-c", str(clients), "-t", str(seconds),
                          "-s", "10", url], timeout=seconds + 60)
    if r.returncode != 0:
        raise BenchError(f"ab failed on {url}: {r.stderr.strip() or r.stdout[-300:]}")
    out = r.stdout

    def field(pattern):
        m = re.search(pattern, out, re.M)
        if not m:
            raise BenchError(f"no '{pattern}' in ab's output:\n{out}")
        return float(m.group(1))

    non2xx = re.search(r"^Non-2xx responses:\s+(\d+)", out, re.M)
    # A generated page's length changes from one answer to the next; ab
    # counts that as a failure of its own kind, which is none here.
    length = re.search(r"^\s+\(Connect: \d+, Receive: \d+, Length: (\d+)", out, re.M)
    return {
        "rate": field(r"^Requests per second:\s+([\d.]+)"),
        "p50": field(r"^\s+50%\s+(\d+)"),
        "p99": field(r"^\s+99%\s+(\d+)"),
        "max": field(r"^\s+100%\s+(\d+)"),
        "requests": int(field(r"^Complete requests:\s+(\d+)")),
        "failed": int(field(r"^Failed requests:\s+(\d+)")) + (int(non2xx.group(1)) if non2xx else 0)
        - (int(length.group(1)) if length else 0),
    }


def handshakes(board, port, seconds):
    """Full TLS handshakes per second (openssl s_time -new), by the wall
    clock: s_time's second line, "N connections in T real seconds" (its
    first, "N connections in T.TTs", counts the client's user CPU alone)."""
    r = board.client_run(["openssl", "s_time", "-connect", f"{BOARD_IP}:{port}", "-new",
                          "-time", str(seconds)], timeout=seconds + 60)
    m = re.search(r"(\d+) connections in (\d+) real seconds", r.stdout)
    if not m:
        raise BenchError(f"no figure from openssl s_time on port {port}:\n{r.stdout[-400:]}"
                         f"{r.stderr[-400:]}")
    return int(m.group(1)) / float(m.group(2))


def measured(fn, pid):
    """fn()'s figures, with the CPU seconds pid spent meanwhile."""
    c0 = cpu_seconds(pid)
    f = fn()
    return f, cpu_seconds(pid) - c0


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Status and home page rates and TLS handshakes of printsrv next to "
        "lighttpd serving the same answers with the same key.",
        epilog="Needs a build WITHOUT sanitizers, ab and lighttpd.  Runs as root.")
    ap.add_argument("--bin", default="build/printsrv",
                    help="a non-sanitized printsrv program (default: build/printsrv)")
    ap.add_argument("--seconds", type=int, default=5, help="load time of each (default: 5)")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default: 3)")
    opts = ap.parse_args(argv)

    status = cannot_run(opts, needs=[tool("ab"), tool("lighttpd"), tool("openssl")],
                        positive=("seconds", "rounds"))
    if status:
        return status
    binary = Path(opts.bin)
    board = runner.Board(binary, product=PRODUCT, usb_printers=[PRINTER], board_addr=None,
                         args=["-I", BOARD_IP])
    rows = {}  # (page, scheme, clients) -> {"ours": [...], "peer": [...]}
    shakes = {"ours": [], "peer": []}
    try:
        with board:
            board.start()
            board.wait_for_output(runner.BANNER, timeout=30)
            ok = lambda url: board.client_run(  # noqa: E731
                ["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url]).stdout == "200"
            wait_until(lambda: ok(f"https://{BOARD_IP}{PAGES['status']}"),
                       "the status page over HTTPS (the first start makes its key)", 120)
            site = board.workdir / "reference"
            for path in PAGES.values():
                saved = site / path.lstrip("/")
                saved.parent.mkdir(parents=True, exist_ok=True)
                r = board.client_run(["curl", "-s", "-o", str(saved), f"http://{BOARD_IP}{path}"])
                if r.returncode != 0 or saved.stat().st_size == 0:
                    raise BenchError(f"could not save one answer of {path}")
            conf = board.workdir / "lighttpd.conf"
            conf.write_text(LIGHTTPD_CONF.format(
                site=site, ip=BOARD_IP, http=PEER["http"], https=PEER["https"],
                work=board.workdir, cert=board.board_file("/etc/certs/cert_srv.pem"),
                key=board.board_file("/etc/certs/cert_pkey.pem")))
            peer = board.board_popen(["lighttpd", "-D", "-f", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: ok(f"https://{BOARD_IP}:{PEER['https']}{PAGES['status']}"),
                       "lighttpd", 30)
            pids = {"ours": board.pid, "peer": peer.pid}
            ports = {"ours": OURS, "peer": PEER}
            for _ in range(opts.rounds):
                for page, path in PAGES.items():
                    for scheme in ("http", "https"):
                        for clients in CLIENTS:
                            row = rows.setdefault((page, scheme, clients), {"ours": [], "peer": []})
                            for side in ("ours", "peer"):
                                url = f"{scheme}://{BOARD_IP}:{ports[side][scheme]}{path}"
                                f, cpu = measured(lambda: load(board, url, opts.seconds, clients),
                                                  pids[side])
                                f["cpu_ms"] = 1000 * cpu / max(f["requests"], 1)
                                row[side].append(f)
                for side in ("ours", "peer"):
                    shakes[side].append(handshakes(board, ports[side]["https"], opts.seconds))
            peer.terminate()
            peer.wait(timeout=10)
    except KeyboardInterrupt:
        print("\nbench: interrupted; everything it started is stopped", file=sys.stderr)
        return 130
    except (BenchError, runner.RunnerError, TimeoutError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1

    med = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
    print_load()
    print(f"{opts.rounds} rounds interleaved, {opts.seconds} s each, ab -l; medians; "
          "ratio = printsrv / lighttpd within each round: median (lowest-highest)")
    print(f"{'':22}{'printsrv req/s':>15}{'p50':>5}{'p99':>5}{'max':>6}{'cpu ms':>8}"
          f"{'lighttpd req/s':>16}{'p50':>5}{'p99':>5}{'max':>6}{'cpu ms':>8}{'ratio':>7}")
    failed = 0
    for (page, scheme, clients), row in rows.items():
        o, p = row["ours"], row["peer"]
        failed += sum(r["failed"] for r in o)
        ratio, lo, hi = ratio_figures([r["rate"] for r in o], [r["rate"] for r in p])
        print(f"{page + ' ' + scheme + ' c' + str(clients):22}"
              f"{med(o, 'rate'):15.0f}{med(o, 'p50'):5.0f}{med(o, 'p99'):5.0f}"
              f"{max(r['max'] for r in o):6.0f}{med(o, 'cpu_ms'):8.3f}"
              f"{med(p, 'rate'):16.0f}{med(p, 'p50'):5.0f}{med(p, 'p99'):5.0f}"
              f"{max(r['max'] for r in p):6.0f}{med(p, 'cpu_ms'):8.3f}{ratio:7.2f}"
              f" ({lo:.2f}-{hi:.2f})")
    ratio, lo, hi = ratio_figures(shakes["ours"], shakes["peer"])
    so, sp = statistics.median(shakes["ours"]), statistics.median(shakes["peer"])
    print(f"{'TLS handshakes/s':22}{so:15.0f}{'':24}{sp:16.0f}{'':24}{ratio:7.2f}"
          f" ({lo:.2f}-{hi:.2f})   (s_time -new; runs "
          f"{' '.join(f'{x:.0f}' for x in shakes['ours'])} / "
          f"{' '.join(f'{x:.0f}' for x in shakes['peer'])})")
    print("max: the longest request of any round, in ms")
    if failed:
        print(f"printsrv: {failed} failed or non-2xx requests")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
