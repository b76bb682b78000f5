#!/usr/bin/env bash
# Installs what is missing, builds printsrv with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: the unit tests and the
# system tests, which start printsrv on host boards in network namespaces of
# their own (they need root); then the unit tests of the armhf cross build
# under qemu-arm, and the fuzz targets.  Each tree is built once; the armhf
# and fuzz trees build while the first tree's tests run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "test.sh needs root (the system tests make network namespaces); run it as root:" \
        "bash scripts/test.sh" >&2
    exit 1
fi

bash scripts/install-deps.sh

# The order of floors (FLOORS.md): every include stands on its own floor or
# below; the check names the file and the include that breaks it.
/usr/bin/python3 scripts/check_floors.py

# The committed table of standard MIB objects is what the script makes of
# Debian's MIB modules.
objects=$(mktemp)
/usr/bin/python3 scripts/mib_objects.py "$objects"
if ! cmp -s "$objects" data/mib_objects.tsv; then
    echo "data/mib_objects.tsv differs from what scripts/mib_objects.py writes" >&2
    rm -f "$objects"
    exit 1
fi
rm -f "$objects"

build=${PRINTSRV_TEST_BUILD:-build-test}
armhf_build=${PRINTSRV_ARMHF_BUILD:-build-armhf}
fuzz_build=${PRINTSRV_FUZZ_BUILD:-build-fuzz}
jobs=${PRINTSRV_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRINTSRV_SANITIZE=ON
ninja -C "$build"

# The armhf tree and the fuzz targets' tree build in the background, at the
# lowest priority, while the tests of the first tree run: the system tests
# spend most of their time waiting for boards and clients, and the builds
# take the processor time they leave.  Their output goes to logs, shown when
# a build fails.
logs=$(mktemp -d)
setsid nice -n 19 bash -c '
    set -e
    PRINTSRV_ARMHF_BUILD=$1 bash scripts/test-armhf.sh build >"$3/armhf-build.log" 2>&1 ||
        { echo armhf >"$3/failed"; exit 1; }
    { CC=clang CXX=clang++ cmake -S . -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPRINTSRV_FUZZ=ON -DPRINTSRV_TESTS=OFF && ninja -C "$2" fuzz_targets; } \
        >"$3/fuzz-build.log" 2>&1 || { echo fuzz >"$3/failed"; exit 1; }
' _ "$armhf_build" "$fuzz_build" "$logs" &
builds=$!
trap 'kill -- -$builds 2>/dev/null || true; rm -rf "$logs"' EXIT

# The tests of the first tree, more at a time than there are processors
# since most of them wait: the system test modules first (COST in
# CMakeLists.txt), the unit test suites beside and after them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --timeout 900 -j $((jobs + 4))

builds_start=$SECONDS
wait "$builds" || true
echo "armhf and fuzz builds: ready $((SECONDS - builds_start)) s after the tests"
if [ -e "$logs/failed" ]; then
    what=$(cat "$logs/failed")
    tail -n 60 "$logs/$what-build.log"
    echo "$what build FAILED (the whole log: $logs/$what-build.log)"
    trap - EXIT
    exit 1
fi
sed -n 's/^\(.*printsrv.*: lib.* from .*\)$/armhf: \1/p' "$logs/armhf-build.log"

# The board's architecture: the unit tests of the armhf tree under qemu-arm
# (scripts/test-armhf.sh), as one step with its own result line.
armhf_start=$SECONDS
if PRINTSRV_ARMHF_BUILD=$armhf_build bash scripts/test-armhf.sh test; then
    echo "armhf: unit tests under qemu-arm passed ($((SECONDS - armhf_start)) s)"
else
    echo "armhf: unit tests under qemu-arm FAILED ($((SECONDS - armhf_start)) s)"
    exit 1
fi

# The fuzz targets of tests/fuzz, each run briefly from its seed inputs, as
# many at a time as there are processors; a crash or a failed check fails
# here.
mkdir -p "$fuzz_build/artifacts"
fuzz_one() {
    local name=$1 work
    work=$(mktemp -d)  # new inputs go here, the seeds stay as they are
    if ! "$fuzz_build/$name" -max_total_time="${PRINTSRV_FUZZ_SECONDS:-10}" \
        -artifact_prefix="$fuzz_build/artifacts/$name-" "$work" "tests/fuzz/corpus/${name%_fuzz}" \
        >"$work.log" 2>&1; then
        { tail -n 40 "$work.log"
          echo "fuzz target $name failed; the input is in $fuzz_build/artifacts/"; } >&2
        rm -rf "$work"
        return 1
    fi
    echo "fuzz target $name: $(grep -o 'Done [0-9]* runs' "$work.log")"
    rm -rf "$work" "$work.log"
}
export -f fuzz_one
export fuzz_build
for src in tests/fuzz/*_fuzz.cpp; do basename "$src" .cpp; done |
    xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {} ||
    { echo "fuzz targets FAILED"; exit 1; }
