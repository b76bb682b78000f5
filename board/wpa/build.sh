#!/usr/bin/env bash
# Builds the supplicant library from Debian's source tree with the project's
# patches and configuration (called by the build, cmake/supplicant.cmake):
# the tree is copied into the build directory, the patches of patches/series
# are applied in order, and the supplicant's own make builds the static
# library with the C flags given (its own, not the program's).
#
#   build.sh SOURCE WORKDIR OUTPUT JOBS LIBNL_INC CC AR CFLAGS [DRIVER_CMD]
#
# DRIVER_CMD "on" lets the nl80211 driver pass the WLAN chip's private
# commands (driver_cmd.c).
set -euo pipefail

src=$1 work=$2 out=$3 jobs=$4 libnl_inc=$5 cc=$6 ar=$7 cflags=$8 driver_cmd=${9:-off}
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -f "$src/wpa_supplicant/wpa_supplicant.c" ]; then
    echo "no supplicant source in $src: run scripts/install-deps.sh (as root)" >&2
    exit 1
fi

rm -rf "$work/tree"
mkdir -p "$work"
cp -a "$src" "$work/tree"
while read -r patch; do
    case $patch in "" | "#"*) continue ;; esac
    patch -d "$work/tree" -p1 -s --no-backup-if-mismatch <"$here/patches/$patch" ||
        { echo "patch $patch does not apply to $src" >&2; exit 1; }
done <"$here/patches/series"
cp "$here/supplicant.config" "$work/tree/wpa_supplicant/.config"
# The thread form of the supplicant stands in for its main.c.
cp "$here/thread_main.c" "$work/tree/wpa_supplicant/printsrv_thread_main.c"
echo "CONFIG_MAIN=printsrv_thread_main" >>"$work/tree/wpa_supplicant/.config"
cp "$here/driver_cmd.c" "$work/tree/src/drivers/driver_nl80211_cmd.c"
[ "$driver_cmd" != on ] || echo "PRINTSRV_DRIVER_CMD=y" >>"$work/tree/wpa_supplicant/.config"

# CFLAGS comes from the environment so that the makefile's own additions
# (include paths, the configuration's defines) are kept.  The route part of
# libnl is left out: only libnl-3 and libnl-genl-3 are linked.
CFLAGS="$cflags" make -C "$work/tree/wpa_supplicant" -j "$jobs" QUIET=1 \
    CC="$cc" AR="$ar" LIBNL_INC="$libnl_inc" CONFIG_LIBNL3_ROUTE= \
    BUILDDIR="$work/obj" libprintsrv_wpas.a
cp "$work/tree/wpa_supplicant/libprintsrv_wpas.a" "$out"
