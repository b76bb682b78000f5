#!/usr/bin/env bash
# Installs what is missing, builds printsrv with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: the system tests, which
# start printsrv on host boards in network namespaces of their own (they need
# root), the unit tests, the unit tests of the armhf cross build under
# qemu-arm, and the fuzz targets.
#
# Two trees, both built by clang: the sanitized one, whose objects also carry
# libFuzzer's coverage hooks, so that printsrv, the unit tests and the fuzz
# targets link the same objects, and the armhf one.  The system tests spend
# most of their time waiting for boards and clients, so everything else runs
# beside them: they start as soon as printsrv links, while the rest of the
# sanitized tree builds and the unit tests and then the fuzz targets run, and
# the armhf tree builds and runs at the lowest priority.  Each stage beside them writes a log; at
# the end every stage gives one result line, and a failed stage shows the
# end of its log.  Any failed stage fails the script.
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
jobs=${PRINTSRV_JOBS:-$(nproc)}
# A quarantine of 16 MB for freed memory, not AddressSanitizer's 256: every
# board of the system tests grew to its 256 MB, and each new page is a page
# fault, which is dear on a loaded machine; 16 MB still holds what a request
# or a job freed long after it was freed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start=$SECONDS

# -O1 and line tables only: the sanitizers work as well there, crash reports
# keep file and line, and the tree compiles in about two thirds of the
# processor time of -O2 -g; lld links in half the time of ld.bfd.  The
# programs are linked at fixed addresses (-no-pie): as position-independent
# ones they carried over 220,000 relocations, which the loader applied at
# every start of printsrv (hundreds in the system tests) and of each fuzz
# target (the unit tests are linked so already).  The coverage hooks cost the system tests next to nothing
# (printsrv's share of their processor time is small), and one tree in place
# of two saves a third of the run's compile time.  The supplicant library
# (Debian's code, built without the sanitizers) is compiled at -O0: the tests
# run it only for 802.1X on the wire, and -O0 saves a fifth of its compile.
# Warnings are errors here (PRINTSRV_WERROR): the tests check that the tree
# builds warning-free with clang.
# The tree is a unity build (eight sources to a translation unit): the
# templates and headers the sources share are compiled once for eight, which
# takes the tree from about 420 to about 240 CPU-s.  File-local names are
# therefore unique within each target: two alike fail this build, but a
# helper of the same name with other parameters would silently take another
# file's calls, so file-local helpers get names of their own file.  The
# README's build (scripts/run.sh) compiles each source on its own: build a
# new or moved source that way once, since here the sources before it in its
# translation unit may supply an include it forgot.
# A tree configured before by another compiler is configured afresh (CMake
# keeps a cache's compiler whatever CC and CXX say).
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPRINTSRV_SANITIZE=ON -DPRINTSRV_FUZZ=ON -DPRINTSRV_WERROR=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -no-pie" \
    "-DPRINTSRV_SUPPLICANT_FLAGS=-O0 -gline-tables-only -DNDEBUG"
# The program first: the system tests need nothing else.
ninja -C "$build" printsrv
echo "printsrv built ($((SECONDS - start)) s)"

logs=$(mktemp -d)
stages=()
pids=()
# stage NAME NICE COMMAND...: runs the command in the background at that
# priority, its output in $logs/NAME.log, its time, exit status and processor
# time in $logs/NAME.result.  Each stage is a session of its own (setsid, so
# that cleanup can end its whole process group).  Where the kernel groups
# processes by session for scheduling (autogroup, on by default), a nice value
# counts only within the session and every session gets an equal share of the
# processors: a stage at nice 19 took as much as all the system tests.  The
# session's own nice (/proc/self/autogroup) is what ranks it against the
# others, so each stage sets both.  The commands below stop at their first
# failed step themselves ("|| return"): set -e does not reach into them there.
stage() {
    local name=$1 nice=$2
    shift 2
    setsid nice -n "$nice" bash -c '
        name=$1 logs=$2 nice=$3
        shift 3
        echo "$nice" 2>/dev/null >/proc/self/autogroup || true
        begun=$SECONDS
        rc=0
        TIMEFORMAT="%0U %0S"
        { time { "$@" >"$logs/$name.log" 2>&1 || rc=$?; }; } 2>"$logs/$name.cpu"
        echo "$rc $((SECONDS - begun)) $(cat "$logs/$name.cpu")" >"$logs/$name.result"
    ' _ "$name" "$logs" "$nice" "$@" &
    stages+=("$name")
    pids+=($!)
}
cleanup() {
    for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The unit tests: the rest of the tree (the fuzz targets too), then twelve
# suites to a process (PRINTSRV_UNIT_GROUPS, cmake/gtest_suites.py): a
# sanitized process per suite cost 123 CPU-s, twelve suites to one 59 CPU-s.
# CTest runs them from a directory of their own beside the build, so that
# their run and the system tests' do not write over each other's records in
# Testing/.  The fuzz stage starts on the mark the build leaves.
unit_tests() {
    ninja -C "$build" all fuzz_targets || return
    touch "$logs/tree.built"
    mkdir -p "$build/unit-run"
    echo "subdirs(\"$(cd "$build" && pwd)\")" >"$build/unit-run/CTestTestfile.cmake"
    PRINTSRV_UNIT_GROUPS=1 ctest --test-dir "$build/unit-run" -L '^unit$' --output-on-failure \
        --timeout 900 -j "$jobs"
}
# The board's architecture: the armhf tree (scripts/test-armhf.sh) and its
# unit tests under qemu-arm.
# Its tests run last of all: CTest starts the longest first when it knows
# their times, so a fresh tree takes those of the x86_64 unit run (the same
# groups, ended by then): in declaration order the longest group started
# last and ran alone for its last quarter minute.
armhf_tests() {
    PRINTSRV_ARMHF_BUILD=$armhf_build bash scripts/test-armhf.sh build || return
    local costs=Testing/Temporary/CTestCostData.txt
    if [ ! -f "$armhf_build/$costs" ] && [ -f "$build/unit-run/$costs" ]; then
        mkdir -p "$armhf_build/Testing/Temporary"
        cp "$build/unit-run/$costs" "$armhf_build/$costs"
    fi
    PRINTSRV_ARMHF_BUILD=$armhf_build bash scripts/test-armhf.sh test
}
# The fuzz targets of tests/fuzz: each replays its seed inputs and then
# fuzzes for PRINTSRV_FUZZ_SECONDS (2 s; longer runs by hand, README), as
# many at a time as there are processors.  A crash or a failed check fails
# here, with the input in $build/artifacts/.
fuzz_one() {
    local name=$1 work
    work=$(mktemp -d)  # new inputs go here, the seeds stay as they are
    if ! "$build/$name" -max_total_time="${PRINTSRV_FUZZ_SECONDS:-2}" \
        -artifact_prefix="$build/artifacts/$name-" "$work" "tests/fuzz/corpus/${name%_fuzz}" \
        >"$work.log" 2>&1; then
        tail -n 40 "$work.log"
        echo "fuzz target $name failed; the input is in $build/artifacts/"
        rm -rf "$work" "$work.log"
        return 1
    fi
    echo "fuzz target $name: $(grep -o 'Done [0-9]* runs' "$work.log")"
    rm -rf "$work" "$work.log"
}
fuzz_targets() {
    # The unit stage builds the targets; its end without the mark means its
    # build failed, which that stage reports.
    until [ -e "$logs/tree.built" ]; do
        # (an ended stage stays a zombie until the script waits for it)
        state=$(cut -d' ' -f3 "/proc/$unit_pid/stat" 2>/dev/null || echo gone)
        if [ -e "$logs/unit.result" ] || [ "$state" = gone ] || [ "$state" = Z ]; then
            echo "the tree did not build: see the unit stage"
            return 1
        fi
        sleep 1
    done
    mkdir -p "$build/artifacts"
    for src in tests/fuzz/*_fuzz.cpp; do basename "$src" .cpp; done |
        xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
}
export -f unit_tests armhf_tests fuzz_one fuzz_targets
export build armhf_build jobs logs

stage unit 5 unit_tests
export unit_pid=${pids[0]}
stage armhf 19 armhf_tests
stage fuzz 19 fuzz_targets

# The system tests, more at a time than there are processors since most of
# them wait (at least eight, so that on two processors more of their waits
# overlap the other stages' compiling), the longest first (COST in
# CMakeLists.txt).  The modules that drive Chromium, which takes more
# processor time than all else in a module, hold a slot of the resource
# "browser" each: half as many as there are processors, at least two, so
# that on two processors no more than two browsers starve each other and the
# boards beside them.  (Measured there beside a compile on the same two
# processors: eight at once with two browsers took 725 s, eight without
# the limit 694 to 707 s, six at once with two browsers 813 s.)  A failure fails the
# script after the other stages have given their results.
system_jobs=$((jobs + 4 > 8 ? jobs + 4 : 8))
browser_slots=$((jobs / 2 > 2 ? jobs / 2 : 2))
resources="$logs/resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"browser": [{"id": "0", "slots": %d}]}]}\n' \
    "$browser_slots" >"$resources"
system_rc=0
# (time writes to the group's standard error, which goes to system.cpu; CTest's
# own goes on to the script's through descriptor 3)
TIMEFORMAT="%0U+%0S CPU-s"
{ time { ctest --test-dir "$build" -L '^system$' --output-on-failure --timeout 900 -j "$system_jobs" \
    --resource-spec-file "$resources" 2>&3 | tee "$logs/system.log" || system_rc=$?; }; } \
    3>&2 2>"$logs/system.cpu"
echo "system tests: $([ "$system_rc" -eq 0 ] && echo passed || echo FAILED) ($((SECONDS - start)) s since the start, $(cat "$logs/system.cpu"))"

# Every stage's result line, in a fixed order; a failed one shows its log.
failed=()
for i in "${!stages[@]}"; do
    name=${stages[$i]}
    wait "${pids[$i]}" || true
    read -r rc took user sys <"$logs/$name.result" || { rc=1; took=?; }
    case $name in
        unit) summary=$(grep -E '^[0-9]+% tests passed' "$logs/$name.log" || true) ;;
        armhf) summary=$(grep -E '^[0-9]+% tests passed' "$logs/$name.log" || true)
               sed -n 's/^\(.*printsrv.*: lib.* from .*\)$/armhf: \1/p' "$logs/$name.log" ;;
        fuzz) summary="$(grep -c '^fuzz target .*: Done' "$logs/$name.log" || true) targets ran" ;;
    esac
    if [ "$rc" -eq 0 ]; then
        echo "$name: passed in $took s, ${user:-?}+${sys:-?} CPU-s${summary:+ ($summary)}"
    else
        tail -n 80 "$logs/$name.log"
        echo "$name: FAILED after $took s${summary:+ ($summary)}; the whole log: $logs/$name.log"
        failed+=("$name")
    fi
done
[ "$system_rc" -eq 0 ] || failed+=(system)
# (times: the processor time of this script and, on its second line, of every
# process it has waited for, the stages included)
# (a command substitution is a subshell of its own, whose times are its own)
times >"$logs/times"
echo "all stages: $((SECONDS - start)) s after the build began," \
    "$(tail -n 1 "$logs/times" | awk '{ split($1, u, "m"); split($2, s, "m")
        printf "%d+%d CPU-s in all", u[1] * 60 + u[2], s[1] * 60 + s[2] }')"
# One closing line over the test runs of every stage: CTest's own summaries
# ("97% tests passed, 3 tests failed out of 100") added up.
sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\)$/\1 \2/p' \
    "$logs/system.log" "$logs/unit.log" "$logs/armhf.log" |
    awk '{ f += $1; t += $2 } END { printf "tests: %d passed, %d failed\n", t - f, f }'
if [ "${#failed[@]}" -ne 0 ]; then
    echo "FAILED: ${failed[*]}"
    trap - EXIT
    exit 1
fi
rm -rf "$logs"
