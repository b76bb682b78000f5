#!/usr/bin/env bash
# The board's architecture, 32-bit ARMv7 hard-float (armhf): cross-builds, in
# one tree, printsrv for the host board with the unit tests and, from the same
# objects, for the board (printsrv-target), checks that the programs are what
# the board runs, and runs every unit test under qemu-arm.  No sanitizers: the
# x86_64 run has them.
# scripts/install-deps.sh installs the cross compiler, the :armhf libraries
# and qemu-arm.
#
#   test-armhf.sh          build, check and test
#   test-armhf.sh build    build and check only (scripts/test.sh builds
#                          while the x86_64 tests run)
#   test-armhf.sh test     the unit tests of a build made before
set -euo pipefail
cd "$(dirname "$0")/.."

step=${1:-all}
case $step in
    all | build | test) ;;
    *) echo "usage: test-armhf.sh [build|test]" >&2; exit 2 ;;
esac

build=${PRINTSRV_ARMHF_BUILD:-build-armhf}
jobs=${PRINTSRV_JOBS:-$(nproc)}
# -O1 without debug information: half the compile time of RelWithDebInfo,
# and 357 CPU-s for the tree against 411 at -O2, while the unit tests take
# about as long under qemu-arm (116 CPU-s against 109); the stage runs last
# in the test script, so its compile is what the whole run waits for.
# The supplicant library, Debian's code, at -O0: the checks and the unit tests
# need it linked, not fast, and it compiles in a fifth less processor time.
# A unity build, eight sources to a translation unit, as the x86_64 test tree
# (scripts/test.sh): 125 CPU-s for the tree against 235.
build_type=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DPRINTSRV_SUPPLICANT_FLAGS=-O0 -DNDEBUG"
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

build_and_check() {
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
        "${build_type[@]}" -DPRINTSRV_BOARD=host -DPRINTSRV_TARGET_TOO=ON -DPRINTSRV_WERROR=ON
    ninja -C "$build" -j "$jobs"

    # A 32-bit ARM EABI5 hard-float program for the armhf loader, needing only
    # libraries that Debian's armhf packages provide.
    for bin in "$build/printsrv" "$build/printsrv-target"; do
        file -b "$bin" | grep -q '^ELF 32-bit LSB .* ARM, EABI5' ||
            { echo "$bin: not a 32-bit ARM EABI5 program: $(file -b "$bin")"; exit 1; }
        arm-linux-gnueabihf-readelf -h "$bin" | grep -q 'Flags:.*hard-float ABI' ||
            { echo "$bin: not built for the hard-float ABI"; exit 1; }
        # Debian's armhf baseline: ARMv7-A with VFPv3-D16.
        attributes=$(arm-linux-gnueabihf-readelf -A "$bin")
        grep -q 'Tag_CPU_arch: v7$' <<<"$attributes" && grep -q 'Tag_FP_arch: VFPv3-D16' <<<"$attributes" ||
            { echo "$bin: not for ARMv7-A with VFPv3-D16: $attributes"; exit 1; }
        arm-linux-gnueabihf-readelf -l "$bin" | grep -q 'interpreter: /lib/ld-linux-armhf.so.3' ||
            { echo "$bin: not for the armhf loader"; exit 1; }
        libs=$(arm-linux-gnueabihf-readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
        # One query for all the libraries (each start of dpkg costs a quarter
        # of a second, at the end of the test run); its lines are
        # "package:arch: path".
        paths=()
        for lib in $libs; do
            paths+=("/usr/lib/arm-linux-gnueabihf/$lib" "/lib/arm-linux-gnueabihf/$lib")
        done
        owners=$(dpkg -S "${paths[@]}" 2>/dev/null || true)
        for lib in $libs; do
            owner=$(awk -v lib="$lib" '{ n = split($0, f, ": ")
                if (f[n] == "/usr/lib/arm-linux-gnueabihf/" lib || f[n] == "/lib/arm-linux-gnueabihf/" lib) {
                    print; exit } }' <<<"$owners" | cut -d: -f1-2)
            [[ $owner == *:armhf ]] ||
                { echo "$bin needs $lib, which no Debian armhf package provides"; exit 1; }
            echo "$bin: $lib from $owner"
        done
    done
}

run_tests() {
    # cmake/armhf.cmake makes ctest run the suites under qemu-arm, twelve to a
    # process (cmake/gtest_suites.py).  The slowest tests (RSA key generation)
    # take about a minute there; a group that hangs (seen once, in
    # UsbPort.PjlQueriesAreAnsweredOnTheBackChannel) is stopped after 600 s and
    # run once more, and the output shows both runs.
    ctest --test-dir "$build" -L unit --output-on-failure --timeout 600 \
        --repeat until-pass:2 -j "$jobs"
}

if [ "$step" != test ]; then
    build_and_check
fi
if [ "$step" != build ]; then
    run_tests
fi
