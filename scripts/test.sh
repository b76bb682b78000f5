#!/usr/bin/env bash
# Installs what is missing, builds printsrv with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: the unit tests and the
# system tests, which start printsrv on host boards in network namespaces of
# their own (they need root).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${PRINTSRV_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRINTSRV_SANITIZE=ON
ninja -C "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc)"
