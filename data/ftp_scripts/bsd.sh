#!/bin/sh
# Printer output filter for BSD print spoolers: prints each job on a network
# print server by FTP.
#
# Install it as the input filter of a queue in /etc/printcap, for example
#     netprinter:lp=/dev/null:sd=/var/spool/lpd/netprinter:if=/usr/local/libexec/bsd.sh:sh:
# and replace _HOST_ below with the print server's name or address.
#
# The spooler starts it as
#     bsd.sh [-c] -w<width> -l<length> -i<indent> -n <login> -h <host> [<accounting file>]
# with the print data on standard input.  Exit status 0: printed; 1: the
# spooler tries the job again later; 2: the job is dropped.
#
# The job goes to the first free logical printer of PORTS; while none is
# free it waits and tries again.  The log of the last job is in
# /tmp/<printer>.last.

# --- Settings: edit these for your print server ------------------------------
# The print server's host name or address.
HOST="_HOST_"
# The print server's logical printers this queue may print on, tried in this
# order; the first free one takes the job.
PORTS="lp1,lp2,lp3,lp4,lp5,lp6,lp7,lp8"
# The print server's device password, when one is set.
PASSWORD=""
# Seconds to wait when every printer is busy or the server cannot be
# reached, and the number of rounds to try (0: until the job is printed).
WAIT=30
TRIES=0
# ------------------------------------------------------------------------------

PATH=/bin:/usr/bin:/usr/local/bin:$PATH
export PATH

# The log of the last job: /tmp/<printer>.last.
log_name() {
    safe=`printf '%s' "$1" | tr -c 'A-Za-z0-9._-' '_'`
    LOG="/tmp/${safe:-printer}.last"
}

say() {
    printf '%s %s\n' "`date '+%Y-%m-%d %H:%M:%S'`" "$*" >>"$LOG"
}

# Sends the file "job" of the current directory to one logical printer.
# Only fixed commands and the printer's name go into ftp's command stream;
# no text of the spooler (job title, user or file names) does.
send_to() {
    printer="$1"
    {
        if [ -n "$PASSWORD" ]; then
            printf 'user %s %s\n' "lp" "$PASSWORD"
        else
            printf 'user %s\n' "lp"
        fi
        printf 'binary\nput job %s\nquit\n' "$printer"
    } | ftp -n -v "$HOST" >"$WORK/reply" 2>&1
    cat "$WORK/reply" >>"$LOG"
    grep '^226 Transfer complete' "$WORK/reply" >/dev/null 2>&1
}

# Prints the file "job" of the work directory on the first free printer of
# PORTS, trying again after WAIT seconds while none takes it.  0 when
# printed, 1 when TRIES rounds failed.
print_job() {
    case "$PASSWORD" in
    *'
'*)
        say "PASSWORD must be one line"
        return 1 ;;
    esac
    round=0
    while :; do
        round=`expr $round + 1`
        old_ifs="$IFS"
        IFS=','
        set -- $PORTS
        IFS="$old_ifs"
        for printer in "$@"; do
            case "$printer" in
            lp[1-8]) ;;
            *)
                say "PORTS entry \"$printer\" skipped: not lp1..lp8"
                continue ;;
            esac
            say "sending to $printer on $HOST (round $round)"
            if (cd "$WORK" && send_to "$printer"); then
                say "printed on $printer"
                return 0
            fi
        done
        if [ "$TRIES" -gt 0 ] && [ "$round" -ge "$TRIES" ]; then
            say "not printed after $round rounds"
            return 1
        fi
        say "no printer free; next try in $WAIT seconds"
        sleep "$WAIT"
    done
}

make_work() {
    WORK=`mktemp -d /tmp/ftpprint.XXXXXX` || exit 1
    trap 'rm -rf "$WORK"' 0
    trap 'exit 1' 1 2 15
}

printer="${PRINTER:-netprinter}"
while [ $# -gt 0 ]; do
    case "$1" in
    -P)
        if [ $# -gt 1 ]; then
            printer="$2"
            shift
        fi ;;
    -P*) printer="${1#-P}" ;;
    esac
    shift
done

log_name "$printer"
: >"$LOG"
make_work
cat >"$WORK/job" || exit 2
print_job && exit 0
exit 1
