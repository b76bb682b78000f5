#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing printsrv
# need, when any of them is missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang pkg-config
    libgtest-dev libbenchmark-dev libssl-dev zlib1g-dev valgrind
    libnl-3-dev libnl-genl-3-dev libip4tc-dev libip6tc-dev
    python3 python3-pytest python3-scapy
    iproute2 iptables netcat-openbsd curl socat ethtool tshark procps openssl p910nd file apache2-utils
    iputils-ping
    python3-zeroconf avahi-utils avahi-daemon dbus-daemon
    chromium chromium-driver python3-selenium python3-pil
    snmp snmptrapd python3-pysnmp4 python3-pysnmp4-mibs
    # Peers of the firmware fetch tests (run in the client namespace only).
    tinyproxy vsftpd
    # The benchmarks' web server peer (bench/, run in the board namespace only).
    lighttpd lighttpd-mod-openssl
    # What LPRng's clients (below) link with.
    libkrb5-3 libk5crypto3 libcom-err2
    # IPP clients: ipptool, and a CUPS of its own that a system test starts
    # inside the client namespace only.
    cups-ipp-utils cups-daemon cups-client
    # FTP clients of the FTP server's tests: lftp, and ftp for the interface scripts.
    lftp ftp
    # Mail servers that the mail tests start inside the client namespace only.
    python3-aiosmtpd dovecot-pop3d
    # The DNS server and client of the resolver tests (dnsmasq-base has no
    # service), and the zone data the SNTP tests compare local time with.
    dnsmasq-base bind9-dnsutils tzdata
    # The armhf cross build (the board's architecture) and qemu-arm for its
    # unit tests; the :armhf libraries come from Debian's multiarch archive.
    crossbuild-essential-armhf qemu-user-static
    libssl-dev:armhf zlib1g-dev:armhf libgtest-dev:armhf libstdc++6:armhf
    libnl-3-dev:armhf libnl-genl-3-dev:armhf libip4tc-dev:armhf libip6tc-dev:armhf
)

# The armhf packages need the architecture known to dpkg and its package lists.
update=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "the armhf architecture is not known to dpkg; adding it needs root:" \
            "bash scripts/install-deps.sh" >&2
        exit 1
    fi
    dpkg --add-architecture armhf
    update=1
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]} || update)); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}" >&2
        echo "installing them needs root; run it as root: bash scripts/install-deps.sh" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    apt-get update -qq
    # No service may start during the install: avahi-daemon in particular runs
    # only inside the Bonjour tests' client namespace, never on this machine,
    # and snmptrapd brings the snmpd package, the machine's own SNMP agent.
    policy=/usr/sbin/policy-rc.d
    made_policy=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    [ -z "$made_policy" ] || rm -f "$policy"
fi

# LPRng's lpr, lpq and lprm for the LPD tests.  The package conflicts with
# cups-client, which the IPP tests' ipptool needs, so its files are unpacked
# into a directory of their own instead of being installed: nothing of it is
# configured or started, and the tests give the clients an empty printcap
# through an overlay on /etc in a mount namespace of each client's own.
LPRNG_DIR=/opt/printsrv-test/lprng
if [ ! -x "$LPRNG_DIR/usr/bin/lpr" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "LPRng's clients are missing; unpacking them needs root: bash scripts/install-deps.sh" >&2
        exit 1
    fi
    echo "unpacking lprng into $LPRNG_DIR"
    [ -n "$(apt-cache policy lprng | grep Candidate: | grep -v none)" ] || apt-get update -qq
    work=$(mktemp -d)
    chown _apt "$work" 2>/dev/null || true
    (cd "$work" && apt-get download -qq lprng)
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
    [ -n "$(apt-cache policy chrony | grep Candidate: | grep -v none)" ] || apt-get update -qq
    work=$(mktemp -d)
    chown _apt "$work" 2>/dev/null || true
    (cd "$work" && apt-get download -qq chrony)
    mkdir -p "$CHRONY_DIR"
    dpkg-deb -x "$work"/chrony_*.deb "$CHRONY_DIR"
    rm -rf "$work"
fi
