#!/usr/bin/env bash
# Installs what is missing, builds printsrv (build directory "build") and runs
# it on a host board of its own: the runner makes the board's and the
# client's network namespaces, lays out a fresh board root and starts printsrv
# there, starting it again after a restart as the board does.  It prints where
# the board root, the log and the namespaces are.  Ctrl-C stops printsrv and
# removes the namespaces.  Options after -- go to printsrv; options before it
# go to the runner (see: board/runner.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh needs root (it makes network namespaces): sudo bash scripts/run.sh" >&2
    exit 1
fi

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build printsrv

# One simulated USB printer that speaks PJL, on a board whose USB connector
# map gives it USB port 0 (project 303, hardware 1).  What it prints lands in
# <board root>/sim/usb/p1.out; faults go to <board root>/sim/usb/control.
exec /usr/bin/python3 board/runner.py --bin build/printsrv \
    --product hw_project=303 --product hw_major=1 --usb-printer "p1 bus=3 port=1 pjl=on" "$@"
