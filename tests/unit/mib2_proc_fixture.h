// Kernel network files of a small board for the MIB-II readers: a directory
// with dev, snmp, arp, route, tcp, tcp6 and udp, as a current kernel writes them
// (with InCsumErrors and the rate-limit columns in "Icmp").  Used by the unit
// tests and the MIB fuzz target; g_mib2_proc_dir points at the directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace mib2_fixture {

// The two header lines are followed by lo, eth0 and eth01, which take interface indexes 1 to 3 in
// that order. eth0's 4294967300 received bytes exceed 32 bits and come out as the counter 4. eth01
// starts with "eth0", which checks that names are matched whole.
inline const char* const DEV =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:    1200      12    0    0    0     0          0         0     1200      12    0    "
    "0    0     0       0          0\n"
    "  eth0: 4294967300  501    7    9    0     0          0         3   860000     601   11   "
    "13    0     0       0          0\n"
    " eth01:       5       1    0    0    0     0          0         0        6       1    0    "
    "0    0     0       0          0\n";

// Each protocol has a header line and a value line with the same prefix. Icmp carries InCsumErrors
// (99) and the two rate-limit columns (77, 78) between the MIB-II columns, so only reading by
// column name gives icmpInDestUnreachs 4. UdpLite repeats Udp's column names with other values (0
// against 61).
inline const char* const SNMP =
    "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
    "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout "
    "ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates OutTransmits\n"
    "Ip: 2 64 1000 1 2 3 4 5 990 800 6 7 30 8 9 10 11 12 13 800\n"
    "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs "
    "InRedirects InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps "
    "OutMsgs OutErrors OutRateLimitGlobal OutRateLimitHost OutDestUnreachs OutTimeExcds "
    "OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps "
    "OutTimestampReps OutAddrMasks OutAddrMaskReps\n"
    "Icmp: 20 1 99 4 0 0 0 0 15 1 0 0 0 0 21 0 77 78 5 0 0 0 0 1 15 0 0 0 0\n"
    "IcmpMsg: InType3 InType8\n"
    "IcmpMsg: 4 15\n"
    "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
    "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
    "Tcp: 1 200 120000 -1 14 15 1 2 3 4000 3900 5 6 7 0\n"
    "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
    "IgnoredMulti MemErrors\n"
    "Udp: 60 1 2 61 0 0 0 0 0\n"
    "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
    "IgnoredMulti MemErrors\n"
    "UdpLite: 0 0 0 0 0 0 0 0 0\n";

// The entry with flags 0x0 and an all-zero hardware address is expected to be left out. In the
// tests, flags 0x2 give ipNetToMediaType 3 and flags 0x6 give 4.
inline const char* const ARP =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "198.51.100.1     0x1         0x2         02:00:00:00:00:01     *        eth0\n"
    "198.51.100.9     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "198.51.100.7     0x1         0x6         02:00:00:00:00:07     *        eth01\n";

inline const char* const ROUTE =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t016433C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t006433C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";

// Row 0 is a listener (st 0A) on port 0x0050 = 80. Row 1 is an established connection (st 01) from
// port 0x238C = 9100 to port 0xC350 = 50000. AWalksRequestsShareOneReadingOfTheKernelsTables
// rewrites its "C350 01" text.
inline const char* const TCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "3204 1 0000000087291027 100 0 0 10 0\n"
    "   1: 026433C6:238C 016433C6:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
    "3205 1 0000000087291028 100 0 0 10 0\n";

// A dual-stack listener, an IPv4 connection through a dual-stack socket and
// a pure IPv6 connection.
inline const char* const TCP6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0277 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 33296192 1 0000000049d32bb5 100 0 0 "
    "10 0\n"
    "   1: 0000000000000000FFFF0000026433C6:0050 0000000000000000FFFF0000016433C6:A000 01 "
    "00000000:00000000 00:00000000 00000000     0        0 33296193 1 0000000049d32bb6 100 0 0 "
    "10 0\n"
    "   2: B80D0120000000000000000001000000:0050 B80D0120000000000000000002000000:A001 01 "
    "00000000:00000000 00:00000000 00000000     0        0 33296194 1 0000000049d32bb7 100 0 0 "
    "10 0\n";

// A single UDP socket bound to port 0x00A1 = 161 on every address.
inline const char* const UDP =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops\n"
    "  1: 00000000:00A1 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
    "100 2 0000000000000000 0\n";

// Writes the files (snmp as given) into a new temporary directory; its path.
inline std::string make(const char* snmp = SNMP) {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/printsrv-mib2-XXXXXX";
    // If no directory can be made there is no path to return, so the process stops.
    if (!mkdtemp(tmpl)) abort();
    std::string dir = tmpl;
    // The file names are those the readers open under g_mib2_proc_dir. Only snmp is taken from the
    // argument, which lets a test supply an older kernel's column layout.
    const std::pair<const char*, const char*> files[] = {
        {"dev", DEV}, {"snmp", snmp}, {"arp", ARP}, {"route", ROUTE},
        {"tcp", TCP}, {"tcp6", TCP6}, {"udp", UDP}};
    // Each temporary ofstream is closed at the end of its statement, so every file is complete
    // before the path is returned.
    for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
    // The caller owns the directory and must remove it; the Mib2 fixture does this in use() and
    // TearDown.
    return dir;
}

}  // namespace mib2_fixture
