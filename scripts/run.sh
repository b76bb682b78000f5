#!/usr/bin/env bash
# Installs what running needs (only that: scripts/install-deps.sh --run),
# builds printsrv without the unit tests (build directory "build") and runs it
# on a host board: the runner makes the board's and the client's network
# namespaces, takes up the board root that the run before left (its settings,
# certificate and job table; --fresh starts from the factory state) and starts
# printsrv there, starting it again after a restart as the board does.  The
# board's raw print, web, HTTPS, IPP and LPD ports are forwarded to this
# machine's loopback.  It prints where the board root, the log and the
# namespaces are and how to print a file.  Ctrl-C stops printsrv and removes
# the namespaces.  Options after -- go to printsrv (default: -I 198.51.100.2,
# the board's address); options before it go to the runner (see:
# board/runner.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

# --help answers at once: no install, no build, no root.
case "${1:-}" in
    -h | --help)
        cat <<'USAGE'
usage: bash scripts/run.sh [RUNNER OPTIONS] [-- PRINTSRV OPTIONS]

Installs what running needs (scripts/install-deps.sh --run), builds printsrv
into build/ and runs it on a host board (board/runner.py) until Ctrl-C.

What run.sh gives the runner, before the options given here:
  --bin build/printsrv --product hw_project=303 --product hw_major=1
  --usb-printer "p1 bus=3 port=1 pjl=on" --param pp1_pjl=on
      (left out when an option names printers of its own: --usb-printer,
      --parallel-printer, --tulm-printer, --epson-interface)
  --forward 9100:9100 --forward 8080:80 --forward 443:443
  --forward 8631:631 --forward 8515:515
      (loopback port:board port: raw print lp1, web, HTTPS, IPP, LPD)
PRINTSRV OPTIONS (after --; default: -I 198.51.100.2):
  -I ADDRESS   the board's IPv4 address (stored, as set at the start)
  -i IFNAME    the Ethernet interface (default eth0)
  -w IFNAME    the WLAN interface (default wlan0)
  -P PORT      the HTTPS port (default 443)
  -p PORT, -d FLAGS, -o FILE   taken and ignored (the web port is the setting
               http_port; the log stays on standard output)
  -x ARG, -y ARG, -s, -S, -W   taken and ignored
  any other option (-h too) prints printsrv's usage and ends it (status 255)

RUNNER OPTIONS:
USAGE
        if command -v python3 >/dev/null; then
            python3 board/runner.py --help | sed '1,/^options:/d'
        else
            echo "  (board/runner.py --help lists them; it needs python3)"
        fi
        exit 0
        ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh needs root (it makes network namespaces); run it as root: bash scripts/run.sh" >&2
    exit 1
fi

bash scripts/install-deps.sh --run

# Configured once; ninja itself configures again when a CMakeLists.txt changes.
# clang, as in every build the tests make; warnings do not stop this build
# (PRINTSRV_WERROR stays off), so a newer compiler's new warning still runs.
if [ ! -f build/build.ninja ] || ! grep -qx 'PRINTSRV_TESTS:BOOL=OFF' build/CMakeCache.txt ||
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build/CMakeCache.txt; then
    rm -rf build/CMakeCache.txt build/CMakeFiles
    CC=clang CXX=clang++ cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPRINTSRV_TESTS=OFF >/dev/null
fi
ninja -C build printsrv

runner=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    runner+=("$1")
    shift
done
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- -I 198.51.100.2

# One simulated USB printer that speaks PJL, on a board whose USB connector
# map gives it USB port 0 (project 303, hardware 1); pp1_pjl runs the PJL
# status monitor on it (set at the first start: later runs keep what the
# settings say).  What it prints lands in <board root>/sim/usb/p1.out; faults
# go to <board root>/sim/usb/control.  Runner options that name printers of
# their own take its place.  Loopback ports: 9100 raw printing (lp1), 8080
# web, 443 HTTPS (the port of the menu's HTTPS links; skipped when something
# else holds it), 8631 IPP, 8515 LPD.
printer=(--usb-printer "p1 bus=3 port=1 pjl=on" --param pp1_pjl=on)
for option in "${runner[@]}"; do
    case $option in
        --usb-printer* | --parallel-printer* | --tulm-printer* | --epson-interface*) printer=() ;;
    esac
done
exec /usr/bin/python3 board/runner.py --bin build/printsrv \
    --product hw_project=303 --product hw_major=1 "${printer[@]}" \
    --forward 9100:9100 --forward 8080:80 --forward 443:443 --forward 8631:631 \
    --forward 8515:515 \
    "${runner[@]}" -- "$@"
