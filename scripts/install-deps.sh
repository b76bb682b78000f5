#!/usr/bin/env bash
# Installs the Debian packages that printsrv needs, when any of them is
# missing, and lays out what the tests need beside them.
#
#   install-deps.sh --run   only what building printsrv (without the unit
#                           tests) and running it on a host board need
#                           (scripts/run.sh)
#   install-deps.sh         that and everything the tests, the armhf build,
#                           the fuzz targets and the benchmarks need
#                           (scripts/test.sh)
set -euo pipefail

run_only=""
case "${1:-}" in
    --run) run_only=1 ;;
    "") ;;
    *) echo "usage: install-deps.sh [--run]" >&2; exit 2 ;;
esac

# Building the program and running it through board/runner.py: the runner
# makes network namespaces with ip(8) and forwards ports in Python; the run
# command's output prints files with nc.
run_packages=(
    cmake ninja-build clang g++ libssl-dev zlib1g-dev python3 iproute2 netcat-openbsd
    # The supplicant library: dpkg-dev unpacks its source (below) and brings
    # make and patch, which build it; libnl beneath it.
    dpkg-dev libnl-3-dev libnl-genl-3-dev
    # The clients that README.md's "Try it" table and examples use (none of
    # them brings a service): ipptool, lpadmin and lp, curl, wget, the
    # net-snmp tools, dig, lftp, python3-zeroconf, openssl, socat for the
    # serial line, iptables-legacy, and the DHCP server and SMTP sink that the
    # examples run in the client namespace.
    cups-ipp-utils cups-client curl wget snmp bind9-dnsutils lftp python3-zeroconf
    openssl socat iptables dnsmasq-base python3-aiosmtpd
)

test_packages=(
    # clang's sanitizer headers and runtimes (libFuzzer among them): a
    # recommendation of clang's, which apt leaves out here; lld links the
    # test trees.
    libclang-rt-dev lld pkg-config
    libgtest-dev libbenchmark-dev valgrind
    libip4tc-dev libip6tc-dev
    python3-pytest python3-scapy
    ethtool tshark procps p910nd file apache2-utils
    iputils-ping
    avahi-utils avahi-daemon dbus-daemon
    chromium chromium-driver python3-selenium python3-pil
    snmptrapd python3-pysnmp4 python3-pysnmp4-mibs
    # Peers of the firmware fetch tests (run in the client namespace only).
    tinyproxy vsftpd
    # The benchmarks' web server peer (bench/, run in the board namespace only).
    lighttpd lighttpd-mod-openssl
    # ARP probes of the address tests (client namespace only; their DHCP
    # server is dnsmasq-base, in the run's list).
    iputils-arping
    # What LPRng's clients and chronyd (both unpacked below) link with.
    libkrb5-3 libk5crypto3 libcom-err2
    libgnutls30 libnettle8 libcap2 libseccomp2
    # A CUPS of its own that a system test starts inside the client namespace
    # only (its clients, ipptool among them, are in the run's list).
    cups-daemon
    # CUPS's snmp and socket backends, which the Printer MIB tests run as
    # programs in the client namespace (cupsd is never started for them).
    cups
    # ftp for the FTP server's interface scripts (lftp is in the run's list).
    ftp
    # The POP3 server that the mail tests start inside the client namespace
    # only (their SMTP peer, python3-aiosmtpd, is in the run's list).
    dovecot-pop3d
    # The zone data the SNTP tests compare local time with (the resolver
    # tests' DNS server and client, dnsmasq-base and dig, are in the run's
    # list).
    tzdata
    # The armhf cross build (the board's architecture) and qemu-arm for its
    # unit tests; the :armhf libraries come from Debian's multiarch archive.
    crossbuild-essential-armhf qemu-user-static
    libssl-dev:armhf zlib1g-dev:armhf libgtest-dev:armhf libstdc++6:armhf
    libnl-3-dev:armhf libnl-genl-3-dev:armhf libip4tc-dev:armhf libip6tc-dev:armhf
    # The 802.1X peers: hostapd with its internal EAP server (started with -B
    # in the client namespace only, never as a service), and wpa_cli and
    # wpa_supplicant for the control socket and the replay of the command
    # lists.
    hostapd wpasupplicant
)

packages=("${run_packages[@]}")
[ -n "$run_only" ] || packages+=("${test_packages[@]}")

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$1; that needs root: run it as root: bash scripts/install-deps.sh${run_only:+ --run}" >&2
        exit 1
    fi
}

# Another apt or dpkg may hold the package system's locks: a cloud image runs
# its own upgrades in its first minutes, an administrator installs something.
# Every dpkg and apt call below that changes something waits until they are
# free, saying which lock it waits for and who holds it, and gives up after
# APT_LOCK_WAIT seconds (an hour unless given).
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
    /var/cache/apt/archives/lock)
apt_lock_wait=${APT_LOCK_WAIT:-3600}

# "LOCK, held by process PID (NAME)" for the first of the locks that
# /proc/locks shows taken (dpkg and apt lock with fcntl, found there by the
# file's device and inode, as MAJ:MIN:INODE with the device in hex), or
# nothing when all are free.
apt_lock_holder() {
    local lock id pid name major minor inode
    for lock in "${apt_locks[@]}"; do
        read -r major minor inode < <(stat -L -c '%Hd %Ld %i' "$lock" 2>/dev/null) || continue
        id=$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")
        pid=$(awk -v id="$id" '{
            for (i = 2; i <= NF; i++) if ($i == id) { print $(i - 1); exit }
        }' /proc/locks)
        [ -n "$pid" ] || continue
        name=$(cat "/proc/$pid/comm" 2>/dev/null || true)
        if [ "$pid" -gt 0 ] 2>/dev/null; then
            echo "$lock, held by process $pid${name:+ ($name)}"
        else
            echo "$lock, held by another process"
        fi
        return
    done
}

apt_wait_for_locks() {
    local deadline=$((SECONDS + apt_lock_wait)) held told=""
    while held=$(apt_lock_holder) && [ -n "$held" ]; do
        if [ "$held" != "$told" ]; then
            echo "waiting for another apt or dpkg to finish: $held"
            told=$held
        fi
        if ((SECONDS >= deadline)); then
            echo "another apt or dpkg still runs after $apt_lock_wait s ($held); run this again once it has ended" >&2
            exit 1
        fi
        sleep 1
    done
    [ -z "$told" ] || echo "the package system is free: going on"
}

# Runs an apt-get or dpkg command once the locks are free.  One that finds a
# lock taken after the look (it then stops before changing anything) waits
# and runs again.
apt_locked() {
    local status
    while :; do
        apt_wait_for_locks
        status=0
        "$@" || status=$?
        if ((status == 0)) || [ -z "$(apt_lock_holder)" ]; then
            return "$status"
        fi
    done
}

# The armhf packages need the architecture known to dpkg and its package lists.
update=0
if [ -z "$run_only" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    need_root "the armhf architecture is not known to dpkg"
    apt_locked dpkg --add-architecture armhf
    update=1
fi

# One look at dpkg's database for all of them (a warm start of the run
# command spends its time here).
arch=$(dpkg --print-architecture)
declare -A installed=()
while read -r name; do
    installed[$name]=1
done < <(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Status}\n' "${packages[@]}" \
    2>/dev/null | sed -n 's/ installed$//p')
missing=()
for p in "${packages[@]}"; do
    case $p in
        *:*) [ -n "${installed[$p]:-}" ] || missing+=("$p") ;;
        *) [ -n "${installed[$p:$arch]:-}${installed[$p:all]:-}" ] || missing+=("$p") ;;
    esac
done

if ((${#missing[@]} || update)); then
    need_root "missing packages: ${missing[*]}"
    echo "installing: ${missing[*]}"
    apt_locked apt-get update -qq
    # No service may start during the install: avahi-daemon in particular runs
    # only inside the Bonjour tests' client namespace, never on this machine,
    # and snmptrapd brings the snmpd package, the machine's own SNMP agent.
    # The policy is laid only once another apt has ended (it must not refuse
    # that one's service restarts) and goes however the install ends.
    policy=/usr/sbin/policy-rc.d
    made_policy=""
    apt_wait_for_locks
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made_policy=1
        trap 'rm -f "$policy"' EXIT
        trap 'exit 1' INT TERM HUP
    fi
    DEBIAN_FRONTEND=noninteractive apt_locked apt-get install -y -qq --no-install-recommends "${missing[@]}"
    [ -z "$made_policy" ] || { rm -f "$policy"; trap - EXIT; }
fi

# The work directories of the fetches below go however the script ends, a
# failed download or check included.
work_dirs=()
remove_work_dirs() {
    ((${#work_dirs[@]} == 0)) || rm -rf "${work_dirs[@]}"
}
trap remove_work_dirs EXIT
trap 'exit 1' INT TERM HUP
# Sets work to a new work directory.
new_work_dir() {
    work=$(mktemp -d)
    work_dirs+=("$work")
}

# The supplicant library's source: Debian 12's wpasupplicant 2.10, unpacked
# by dpkg-source with Debian's patch series applied (the tree Debian builds
# its own wpa_supplicant from).  The source list is one of our own, with its
# own list directory and no caches, so the machine's apt configuration and
# state stay as they are.  CMake's PRINTSRV_SUPPLICANT builds it from here
# with the project's patches (board/wpa/).
WPA_SRC_DIR=/opt/printsrv-test/wpa-src
WPA_VERSION=2.10
if [ ! -f "$WPA_SRC_DIR/wpa_supplicant/wpa_supplicant.c" ]; then
    need_root "the supplicant library's source is missing"
    echo "fetching the wpasupplicant $WPA_VERSION source into $WPA_SRC_DIR"
    new_work_dir
    chmod 755 "$work"
    mkdir -p "$work/lists/partial" "$work/parts"
    cat >"$work/sources.list" <<'LIST'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
LIST
    apt_own=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/parts"
        -o Dir::State::Lists="$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
    chown -R _apt "$work" 2>/dev/null || true
    apt_locked apt-get "${apt_own[@]}" update -qq
    (cd "$work" && apt_locked apt-get "${apt_own[@]}" source -qq --download-only wpasupplicant)
    dsc=$(ls "$work"/wpa_*.dsc | head -n 1)
    case "$(basename "$dsc")" in
        wpa_"$WPA_VERSION"-*.dsc) ;;
        *) echo "the wpasupplicant source is $(basename "$dsc"), not $WPA_VERSION" >&2; exit 1 ;;
    esac
    # The tree is unpacked in the work directory (dpkg-source leaves the
    # original tarball beside it) and moved into place once checked.
    dpkg-source --no-check -x "$dsc" "$work/tree" >/dev/null
    grep -q "^#define VERSION_STR \"$WPA_VERSION" "$work/tree/src/common/version.h" || {
        echo "the unpacked wpasupplicant source is not version $WPA_VERSION" >&2
        exit 1
    }
    rm -rf "$WPA_SRC_DIR"
    mkdir -p "$(dirname "$WPA_SRC_DIR")"
    mv "$work/tree" "$WPA_SRC_DIR"
    rm -rf "$work"
fi

[ -z "$run_only" ] || exit 0

# net-snmp's clients make their certificate index directory at their first
# run and say so on standard error, which the SNMP tests take for a fault.
if [ ! -d /var/lib/snmp/cert_indexes ]; then
    need_root "net-snmp's directory /var/lib/snmp/cert_indexes is missing"
    install -d -m 0700 /var/lib/snmp/cert_indexes
fi

# LPRng's lpr, lpq and lprm for the LPD tests.  The package conflicts with
# cups-client, which the IPP tests' ipptool needs, so its files are unpacked
# into a directory of their own instead of being installed: nothing of it is
# configured or started, and the tests give the clients an empty printcap and
# lpd.conf through an overlay on /etc in a mount namespace of each client's
# own (board/runner.py, lprng_command).
LPRNG_DIR=/opt/printsrv-test/lprng
if [ ! -x "$LPRNG_DIR/usr/bin/lpr" ]; then
    need_root "LPRng's clients are missing"
    echo "unpacking lprng into $LPRNG_DIR"
    [ -n "$(apt-cache policy lprng | grep Candidate: | grep -v none)" ] || apt_locked apt-get update -qq
    new_work_dir
    chown _apt "$work" 2>/dev/null || true
    (cd "$work" && apt_locked apt-get download -qq lprng)
    mkdir -p "$LPRNG_DIR"
    dpkg-deb -x "$work"/lprng_*.deb "$LPRNG_DIR"
    rm -rf "$work"
fi

# chronyd, the SNTP tests' time server.  Debian's chrony package conflicts
# with systemd-timesyncd (both provide time-daemon), so installing it would
# remove the machine's own time service: its files are unpacked into a
# directory of their own instead.  The tests run it in the client namespace
# with -x (the clock is never touched) and a configuration of their own.
CHRONY_DIR=/opt/printsrv-test/chrony
if [ ! -x "$CHRONY_DIR/usr/sbin/chronyd" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "chronyd is missing; unpacking it needs root: bash scripts/install-deps.sh" >&2
        exit 1
    fi
    echo "unpacking chrony into $CHRONY_DIR"
    [ -n "$(apt-cache policy chrony | grep Candidate: | grep -v none)" ] || apt_locked apt-get update -qq
    new_work_dir
    chown _apt "$work" 2>/dev/null || true
    (cd "$work" && apt_locked apt-get download -qq chrony)
    mkdir -p "$CHRONY_DIR"
    dpkg-deb -x "$work"/chrony_*.deb "$CHRONY_DIR"
    rm -rf "$work"
fi
