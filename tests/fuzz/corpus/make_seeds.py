#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets: a few valid inputs per target,
one directory per target beside this script.  Run it again after changing it;
the files it writes are kept in the repository."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def inet_sum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


# --- IEEE 1284 device IDs ---------------------------------------------------------
put("device_id", "hp", b"MFG:Hewlett-Packard;MDL:LaserJet 4050;CMD:PJL,PCL,POSTSCRIPT;"
    b"CLS:PRINTER;1284.4DL:4d,4e,1;")
put("device_id", "epson", b"MFG:EPSON;CMD:ESCPL2,BDC,D4,D4PX,ESCPR1;MDL:Stylus C64;CLS:PRINTER;")
put("device_id", "long_keys", b"MANUFACTURER:TESSANE;COMMAND SET:OSVA,PCL,EJL;MODEL:TX 100;"
    b"Vyr:1,12,3;")
put("device_id", "no_fields", b"CLASS:PRINTER;DES:something;")

# --- USB descriptors ----------------------------------------------------------------
device = bytes([18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1])
put("usb_descriptor", "device", device)


def config(body, num_interfaces):
    total = 9 + len(body)
    return bytes([9, 2, total & 0xFF, total >> 8, num_interfaces, 1, 0, 0xC0, 50]) + body


def interface(number, alt, endpoints, cls=7, sub=1, proto=2):
    return bytes([9, 4, number, alt, endpoints, cls, sub, proto, 0])


def endpoint(address, attributes, size=512, length=7):
    e = bytes([length, 5, address, attributes, size & 0xFF, size >> 8, 0])
    return e + bytes(length - 7)


printer = interface(0, 0, 2) + endpoint(0x01, 2) + endpoint(0x81, 2)
put("usb_descriptor", "printer_config", config(printer, 1))
two = (interface(0, 0, 2) + endpoint(0x01, 2) + endpoint(0x82, 2) +
       interface(0, 1, 3, proto=3) + endpoint(0x01, 2) + endpoint(0x82, 2) + endpoint(0x83, 3, 8) +
       bytes([5, 0x24, 1, 2, 3]) +  # class-specific, belongs to the endpoint before
       interface(1, 0, 1, cls=0xFF) + endpoint(0x04, 2, 64, 9))
put("usb_descriptor", "two_interfaces", config(two, 2))

# --- Ethernet frames (first byte: the harness's control) ----------------------------
OWN_MAC = bytes([0x02, 0x50, 0x53, 0, 0, 1])
PEER_MAC = bytes([0x02, 0, 0, 0, 0, 9])


def udp_frame(src_ip, dst_ip, sport, dport, payload, dst_mac=OWN_MAC):
    udp_len = 8 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 1, 0, 64, 17, 0, src_ip, dst_ip)
    ip = ip[:10] + struct.pack("!H", ~inet_sum(ip) & 0xFFFF) + ip[12:]
    pseudo = src_ip + dst_ip + struct.pack("!BBH", 0, 17, udp_len)
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + payload
    check = ~inet_sum(pseudo + udp) & 0xFFFF or 0xFFFF
    udp = udp[:6] + struct.pack("!H", check) + udp[8:]
    return dst_mac + PEER_MAC + b"\x08\x00" + ip + udp


OWN_IP = bytes([198, 51, 100, 2])
PEER_IP = bytes([198, 51, 100, 9])
put("raw_frame", "enpc_unicast", b"\x01" + udp_frame(PEER_IP, OWN_IP, 40000, 3289, b"ENPC\x00\x01query"))
put("raw_frame", "enpc_broadcast", b"\x00" + udp_frame(PEER_IP, b"\xff" * 4, 40001, 3289,
                                                     b"ENPC" + bytes(20), b"\xff" * 6))
put("raw_frame", "dhcp_reply", b"\x00" + udp_frame(PEER_IP, b"\xff" * 4, 67, 68, bytes(240), b"\xff" * 6))


def arp_frame(op, sender_ip, target_ip, dst_mac=b"\xff" * 6, target_mac=bytes(6)):
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, op, PEER_MAC, sender_ip, target_mac,
                      target_ip)
    return dst_mac + PEER_MAC + b"\x08\x06" + arp


# Control 0x10: the device holds the link-local address LL with ZeroConf on.
LL = bytes([169, 254, 188, 49])
put("raw_frame", "arp", b"\x01" + arp_frame(1, PEER_IP, OWN_IP))
put("raw_frame", "arp_reply", b"\x01" + arp_frame(2, PEER_IP, OWN_IP, OWN_MAC, OWN_MAC))
put("raw_frame", "arp_probe", b"\x10" + arp_frame(1, bytes(4), LL))
put("raw_frame", "arp_announcement", b"\x10" + arp_frame(1, LL, LL))
put("raw_frame", "arp_short", b"\x01" + arp_frame(1, PEER_IP, OWN_IP)[:14 + 20])
put("raw_frame", "llc", b"\x01" + OWN_MAC + PEER_MAC + b"\x00\x26" + bytes(38))

# --- Binary protocol back channel (two control bytes, then the bytes) ---------------
UEL = b"\x1b%-12345X"
put("binary_protocol", "tagged", bytes([0x20 | (1 << 3), 7]) + UEL + b"\x01M" + b"%%[ status: idle ]%%\r\n"
    b"\x01\x44\x01\x5b\x04")
put("binary_protocol", "level1", bytes([0x01, 3]) + b"%%[ Error: undefined ]%%\x01\x5c\x04" + UEL[:4] + b"x")
put("binary_protocol", "plain", bytes([0x22, 255]) + b"PostScript back channel text\r\n\x04")

# --- Job streams -------------------------------------------------------------------
put("job_scanner", "fsdownload", UEL + b"@PJL\r\n@PJL FSDOWNLOAD FORMAT:BINARY SIZE=10 "
    b"NAME=\"0:\\\\pjl\\\\a\"\r\n0123456789@PJL\r\n" + UEL)
put("job_scanner", "data_hex", b"@PJL OKIRESOURCEWRITE NAME=\"x\" DATA=H1a\n" + bytes(range(26)) +
    b"@PJL COMMENT //OKI/PASSOVER SIZE=3\nabc" + UEL)
put("job_scanner", "plain", UEL + b"@PJL JOB NAME=\"report\"\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1bE text\x0c" + UEL)

# --- Output filter (control, printer, block size, search, replace, job_start, data) --
TEXT = b"Line one\nLine two (with brackets) \\ and a tab\t\r\nForm feed\x0cend\n" * 4
put("output_filter", "crlf", bytes([0x01, 0x00, 3]) + b"\0\0\0" + TEXT)
put("output_filter", "replace_pjl", bytes([0x81, 0x07, 0]) + b"one;;two\0ONE;;\\027E\0\\027E\\027&l1O\0" + TEXT)
put("output_filter", "hexdump", bytes([0x02, 0x00, 1]) + b"\0\0\0" + bytes(range(256)))
put("output_filter", "postscript", bytes([0x05, 0x03, 9]) + b"\0\0\0" + TEXT * 8)
put("output_filter", "labels", bytes([0x18, 0x00, 2]) + b"\0\0\0" + TEXT)
put("output_filter", "escpage", bytes([0x21, 0x00, 255]) + b"\0\0\0" + b"x\n" * 130)

# --- Job table files ---------------------------------------------------------------
JOB_COUNT, RECORD = 64, 368


def record(nxt, prev, linked=1, id=0, uri=b"", name=b"", user=b"anonymous", state=1, reason=0,
           created=-1, processing=-1, completed=-1, ipp=0, host=b"", kind=13, nbytes=0, pages=0,
           accounted=(0, 0), lp=0, direct=0, answered=None):
    r = bytearray(RECORD)
    struct.pack_into("<iiii", r, 0, nxt, prev, linked, id)
    r[16:16 + len(uri)] = uri
    r[80:80 + len(name)] = name
    r[208:208 + len(user)] = user
    struct.pack_into("<ii", r, 240, state, reason)
    struct.pack_into("<iiii", r, 252, created, processing, completed, ipp)
    r[268:268 + len(host)] = host
    struct.pack_into("<iQi", r, 332, kind, nbytes, pages)
    r[348], r[349] = accounted
    struct.pack_into("<iii", r, 352, -1, lp, -1)
    r[364] = direct
    if answered is not None:  # byte 366: 0x02 marks the flag as recorded, bit 0 holds it
        r[366] = 0x02 | (1 if answered else 0)
    return bytes(r)


def table(order, jobs):
    """order: record indices in list order; jobs: index -> record fields."""
    recs = [record(-1, -1, linked=0) for _ in range(JOB_COUNT)]
    for k, i in enumerate(order):
        nxt = order[k + 1] if k + 1 < len(order) else -1
        prev = order[k - 1] if k > 0 else -1
        recs[i] = record(nxt, prev, **jobs.get(i, {}))
    head = struct.pack("<Iiii", 0x494C4A01, order[0] if order else -1, order[-1] if order else -1, 1)
    return head + b"".join(recs)


put("job_table", "fresh", table(list(range(JOB_COUNT)), {}))
jobs = {
    5: dict(id=12, uri=b"ipp://192.0.2.1/lp1", name=b"report.pdf", user=b"alice", state=9,
            created=10, processing=11, completed=20, ipp=0x101, host=b"192.0.2.9", kind=0,
            nbytes=123456, pages=3, accounted=(1, 0)),
    9: dict(id=11, name=b"raw job", state=5, created=5, processing=6, kind=1, lp=2),
    2: dict(id=10, name=b"canceled", user=b"bob", state=7, kind=2, lp=1, direct=1),
}
put("job_table", "history", table([5, 9, 2] + [i for i in range(JOB_COUNT) if i not in (5, 9, 2)], jobs))
# The newest job with the largest id: the next id must begin at 1 again.
put("job_table", "largest_id", table([5, 9, 2], {**jobs, 5: dict(jobs[5], id=0x7FFFFFFF)}))
put("job_table", "partly_linked", table([3, 1, 40], {3: dict(id=7, state=3), 40: dict(id=2, state=8)}))

# --- Parameter stores (first byte: the harness's control) ---------------------------
def store(pairs, size=8192, fill=b"\xff"):
    s = b"".join(k + b"\0" + v + b"\0" for k, v in pairs)
    return s + fill * (size - len(s))


PAIRS = [(b"sys_name", b"Office printer"), (b"ip_addr", b"192.0.2.1"), (b"ip_mask", b"255.255.255.0"),
         (b"lp1_search", b"foo;;bar"), (b"sys_name", b"Second name"), (b"no_such_key", b"x")]
put("param_store", "file", b"\x00" + store(PAIRS))
put("param_store", "image", b"\x01" + store(PAIRS))
put("param_store", "torn_tail", b"\x02" + store(PAIRS, 200, b"\x00")[:150])
put("param_store", "nearly_full", b"\x02" + store([(b"sys_descr", b"d" * 100 + str(i).encode()) for i in range(70)]))

# --- mDNS datagrams ------------------------------------------------------------------
# Beside these, corpus/mdns holds queries and answers of the board, zeroconf and
# Avahi as they were captured in the client namespace of the Bonjour tests.
def dns_name(*labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


IPP = dns_name(b"_ipp", b"_tcp", b"local")
INSTANCE = dns_name(b"Laser 9@PS-HOST_USB1", b"_ipp", b"_tcp", b"local")
put("mdns", "pointer_loop", struct.pack("!6H", 0, 0, 2, 0, 0, 0) + IPP + b"\0\x0c\0\x01"
    + b"\xc0\x21\0\x21\0\x01")
put("mdns", "forward_pointer", struct.pack("!6H", 0, 0, 1, 0, 0, 0) + b"\xc0\x12\0\x0c\0\x01" + IPP)
put("mdns", "srv_conflict", struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0) + INSTANCE
    + struct.pack("!HHIH", 33, 0x8001, 120, 6 + 13) + struct.pack("!HHH", 0, 0, 632)
    + dns_name(b"other", b"local"))
put("mdns", "host_conflict", struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0) + dns_name(b"PS-HOST", b"local")
    + struct.pack("!HHIH", 1, 0x8001, 120, 4) + bytes([198, 51, 100, 200]))
put("mdns", "truncated_record", (struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0) + INSTANCE
    + struct.pack("!HHIH", 33, 0x8001, 120, 40))[:-2])
# The service type enumeration, with one type the querier knows (its PTR
# names it by a pointer into the question).
TYPES = dns_name(b"_services", b"_dns-sd", b"_udp", b"local")
put("mdns", "type_enumeration", struct.pack("!6H", 0, 0, 1, 1, 0, 0) + TYPES + b"\0\x0c\0\x01"
    + b"\xc0\x0c" + struct.pack("!HHIH", 12, 1, 4500, 12) + b"\x04_ipp\x04_tcp\xc0\x23")

# --- HTTP requests (first byte: the body reader, 0 plain, 1 chunked, 2 multipart) ----
put("http_request", "get_query", b"\0GET /info/file?/etc/passwd HTTP/1.1\r\nHost: 198.51.100.2\r\n"
    b"Referer: http://198.51.100.2/\r\n\r\n")
put("http_request", "multipart", b"\2POST /cgibin/update HTTP/1.1\r\nContent-Type: multipart/form-data;"
    b" boundary=xyz\r\nContent-Length: 120\r\n\r\n--xyz\r\nContent-Disposition: form-data; "
    b"name=\"f\"\r\n\r\nfile data\r\n--xyz\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nx"
    b"\r\n--xyz--\r\n")
put("http_request", "chunked", b"\1POST /printer/lp1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n")
put("http_request", "head", b"\0HEAD /status/general_en.html HTTP/1.1\r\nHost: x\r\n\r\n")
put("http_request", "options_upgrade", b"\0OPTIONS * HTTP/1.1\r\nUpgrade: TLS/1.0\r\n"
    b"Connection: Upgrade\r\n\r\nGET / HTTP/1.1\r\n\r\n")
put("http_request", "long_authorization", b"\0GET /config/tcp_de.html HTTP/1.1\r\nAuthorization: Basic "
    + b"QUFB" * 300 + b"\r\nVyr-Jobname: x\r\n folded\r\nContent-Length: 4\r\n\r\nbody")

# --- Lexer lines (LPD and FTP commands), base64, URLs and numbers ---------------
put("http_lexer", "lpd", b"\x02lp1\n\x03123 dfA001host\nHhost\nPuser\nldfA001host\n")
put("http_lexer", "ftp", b"USER anonymous\r\nPASS x\r\nSTOR /lp1\rTYPE I\r\n")
put("http_lexer", "base64", b"dXNlcjpwYXNzd29yZA==")
put("http_lexer", "url", b"http://10.0.0.1:8080/fw/image.bin")
put("http_lexer", "number", b"18446744073709551616")

# --- IEEE 1284.4: what a printer sends to a session ------------------------------------
# The first byte sets the bytes per receive step; then packets (header: PSID,
# SSID, big-endian length, credit, control).


def dot4(psid, ssid, body, credit=1):
    return bytes([psid, ssid]) + struct.pack(">H", len(body) + 6) + bytes([credit, 0]) + body


def dot4_reply(code, result, rest=b""):
    return dot4(0, 0, bytes([code | 0x80, result]) + rest)


put("dot4_session", "session_start",
    b"\x20" + dot4_reply(0x00, 0, b"\x20")
    + dot4_reply(0x0A, 0, b"\x01HP-MESSAGE") + dot4_reply(0x0A, 0, b"\x02PRINT")
    + dot4_reply(0x09, 0, b"\x04ECHO")
    + dot4_reply(0x01, 0, bytes([0x80, 2]) + struct.pack(">HHHH", 16390, 4096, 0, 4))
    + dot4_reply(0x03, 0, bytes([0x80, 2])) + dot4_reply(0x02, 0, bytes([0x80, 2])))
put("dot4_session", "job",
    b"\x3f" + dot4_reply(0x04, 0, bytes([0x80, 2]) + struct.pack(">H", 4))
    + dot4(0x80, 2, b"@PJL USTATUS JOB\r\nSTART\r\nNAME=\"job\"\r\n\x0c", credit=2)
    + dot4(0, 0, bytes([0x04, 0x80, 2]) + struct.pack(">H", 1))
    + dot4(0x80, 2, b"@PJL USTATUS JOB\r\nEND\r\nPAGES=1\r\n\x0c")
    + dot4(0, 0, bytes([0x03, 0x80, 2]) + struct.pack(">H", 3)))
put("dot4_session", "echo",
    b"\x10" + dot4(0, 0, bytes([0x01, 7, 4]) + struct.pack(">HHH", 1030, 518, 0xFFFF))
    + dot4(0, 0, bytes([0x04, 7, 4]) + struct.pack(">H", 1))
    + dot4(7, 4, b"abcdefghijklmnopqrstuvwxyz" * 19)
    + dot4(0, 0, bytes([0x02, 7, 4]))
    + dot4(0, 0, bytes([0x7F, 0, 0, 5])))


# --- Firmware images ------------------------------------------------------------------
def firmware_image(payload, crc=None, compat=300 | 0x10 << 24):
    """A header for board 300, hardware 1.0, version 1.2.3, then the payload.
    The CRC is the table loop from 0 without inversion."""
    if crc is None:
        crc = ~zlib.crc32(payload, 0xFFFFFFFF) & 0xFFFFFFFF
    head = b"LBDF" + b"RTFS" + struct.pack(">II", crc, len(payload)) + bytes(16)
    head += bytes([1, 2]) + struct.pack(">H", 3) + bytes(32)
    head += struct.pack("<I", compat) + bytes(56)
    return head + payload


fw_payload = bytes((i * 7) & 0xFF for i in range(600))
put("firmware_image", "whole", b"\x00" + firmware_image(fw_payload))
put("firmware_image", "pieces_60_1", b"\x02\x3b\x00" + firmware_image(fw_payload))
put("firmware_image", "trailing", b"\x00" + firmware_image(fw_payload) + b"more")
put("firmware_image", "bad_crc", b"\x00" + firmware_image(fw_payload, crc=1))
put("firmware_image", "cut_short", b"\x01\x7f" + firmware_image(fw_payload)[:400])
put("firmware_fetch", "http_ok", b"\x05HTTP/1.0 200 OK\r\nServer: x\r\nContent-Length: 4\r\n\r\nLBDF")
put("firmware_fetch", "http_404", b"\x40HTTP/1.1 404 Not Found\r\n\r\n")
put("firmware_fetch", "pasv", b"\x00227 Entering Passive Mode (198,51,100,1,195,80).\r\n")

# --- Mail messages -----------------------------------------------------------------
MAIL_MIXED = (b"From: Ann <ann@example.com>\r\nSubject: cmd: printa lp2 ack\r\n"
              b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"outer\"\r\n\r\n"
              b"preamble\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
              b"--inner\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable"
              b"\r\n\r\npassword: x=3Dy\r\nsoft=\r\nbreak\r\n--inner--\r\n--outer\r\n"
              b"Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
              b"Content-Transfer-Encoding: base64\r\n\r\nAAECAwQF\r\n--outer--\r\n.\r\n")
put("mail_headers", "mixed", MAIL_MIXED)
put("mail_headers", "text", b"from: a@b.c\r\nsubject: cmd: set parameters\r\ncontent-type: text/plain"
    b"\r\n\r\n..dotted\r\nsys_name = x\r\n.\r\n")
put("mail_body", "qp_print", b"\x10\x85\x03one=3D\r\n..two=\r\nx\r\n--bbbbbbb\r\nrest\r\n")
put("mail_body", "base64", b"\x0d\x84\x07AAECAwQFBgcICQ==\r\n--bbbbbb--\r\n")
put("mail_body", "attachment", b"\x09\x00\x02a\r\nb\rc\r\n-- x\r\n")

# --- SNTP replies (to the request whose transmit time is e9000000.12345678) ----------
def sntp_reply(first=0x1C, stratum=2, originate=b"\xe9\x00\x00\x00\x12\x34\x56\x78",
               transmit=0xE9000100):
    return (bytes([first, stratum, 4, 0xE9]) + struct.pack("!II", 0, 0) + b"LOCL" + bytes(8)
            + originate + struct.pack("!IIII", transmit, 0, transmit, 0x80000000))


put("sntp_reply", "good", sntp_reply())
put("sntp_reply", "era_1", sntp_reply(transmit=0x00001000))
put("sntp_reply", "kiss_of_death", sntp_reply(first=0xE4, stratum=0))
put("sntp_reply", "client_mode", sntp_reply(first=0x1B))


# --- Discovery responders: SLP, Zebra and ENPC requests ------------------------------
def slp_request(predicate, version=1, function=1, previous=b""):
    body = struct.pack("!H", len(previous)) + previous + struct.pack("!H", len(predicate))
    body += predicate
    return struct.pack("!BBHBB2sHH", version, function, 12 + len(body), 0, 0, b"en", 3,
                       0x1234) + body


put("slp_request", "plain", slp_request(b"service:x-vyrps:///"))
put("slp_request", "named_address", slp_request(
    b"service:x-vyrps://X-VYR-NAME==PS-HOST,X-VYR-IP==198.51.100.3,"
    b"X-VYR-IPMASK==255.255.255.128,X-VYR-IPGATE==198.51.100.1/"))
put("slp_request", "previous", slp_request(b"service:x-vyrps://x-vyr-name == ps-host/",
                                           previous=b"198.51.100.9"))

ZEBRA = b"\x2e\x2c\x3a"
put("zebra_request", "discover", b"\x00" + ZEBRA + b"\x01\x01\x00\xaa\xbb\xcc")
put("zebra_request", "listed", b"\x10" + ZEBRA + b"\x01\x02\x00\xaa\xbb\xcc\x00\x00\x01")
put("zebra_request", "set_address", b"\x00" + ZEBRA + b"\x02\x00\x00\x01\xc6\x33\x64\x03")
put("zebra_request", "restart", b"\x00" + ZEBRA + b"\x03\x00\x00\x01")


def enpc(letter, klass, code, data=b""):
    return (b"EPSON" + letter + bytes([klass, 0]) + struct.pack("!HHH", code, 0, len(data))
            + data)


ENPC_MAC = bytes.fromhex("025053000001")
put("enpc_request", "identity", b"\x00" + enpc(b"Q", 0, 0))
put("enpc_request", "tcpip_set", b"\x00" + enpc(b"S", 0, 0x10, b"\0" + ENPC_MAC + b"\x80\x04"
                                                + bytes([198, 51, 100, 3, 255, 255, 255, 128,
                                                         198, 51, 100, 1])))
put("enpc_request", "unlock", b"\x01" + enpc(b"S", 0, 0x100, ENPC_MAC + b"\xf0\x00\x02\x00\x06"
                                             + b"secret"))
put("enpc_request", "printer_status", b"\x10" + enpc(b"Q", 2, 0x13, b"\x01\x00\x00"))
put("enpc_request", "device_id", b"\x10" + enpc(b"Q", 2, 0x01))


# --- IPsec loader dumps and the IKE log ---------------------------------------------
SAD = (b"192.0.2.7 198.51.100.2\n"
       b"\tesp mode=transport spi=4660(0x00001234) reqid=0(0x00000000)\n"
       b"\tE: aes-cbc  c18f3f9a 43d9ba10 0cd3e3c1 5a1a06ef 0cd3e3c1 5a1a06ef 0cd3e3c1 5a1a06ef\n"
       b"\t0cd3e3c1 5a1a06ef\n"
       b"\tA: hmac-sha1  f4a1b2c3 d4e5f607 18293a4b 5c6d7e8f 90a1b2c3\n"
       b"\tseq=0x00000000 replay=4 flags=0x00000000 state=mature \n"
       b"\tcreated: Dec 15 17:00:00 2026\tcurrent: Dec 15 17:05:00 2026\n")
put("ipsec_dump", "sad", b"\x40" + SAD)
put("ipsec_dump", "sad_crlf", b"\x10" + SAD.replace(b"\n", b"\r\n"))
put("ipsec_dump", "spd", b"\x80192.0.2.7[any] 198.51.100.2[631] tcp\n\tin ipsec\n"
    b"\tesp/transport//require\n\t<b>spid=1 seq=0 pid=100\n")
put("ipsec_dump", "log", b"\x08<script>alert(1)</script>\n2026-12-15 INFO: IKE started\n")


# --- Network USB device server: request streams -----------------------------------
# The fuzz target's devices: p1 (device 2) and d2 (device 3), both on bus 3 (index 2).
def usb_request(command, payload=b"", word2=0, length=0):
    return struct.pack(">IIII", 0x5EED0001, command, word2, length) + payload


def usb_transfer(dev, ep, kind, in_len, out=b"", word2=0):
    return usb_request(8, struct.pack(">BBBBII", dev, 2, ep, kind, in_len, len(out)) + out, word2)


USB_OPEN_D2 = usb_request(3, bytes([3, 2, 1, 0]))
USB_DEVICE_DESCRIPTOR = struct.pack(">BBHHH", 0x80, 6, 0x0100, 0, 255)
put("usb_srv_command", "hello_list", usb_request(1, word2=7) + usb_request(2))
put("usb_srv_command", "list_keys", usb_request(2, b"SEH\x01" + bytes([1]) + b"k" * 11, length=16)
    + usb_request(2, b"SEh\x01\x00\x02" + b"k" * 20, length=26))
put("usb_srv_command", "list_dropped", usb_request(2, b"SEh\x09" + bytes(198), length=202)
    + usb_request(1))
put("usb_srv_command", "open_control", USB_OPEN_D2
    + usb_transfer(3, 0x80, 2, 18, USB_DEVICE_DESCRIPTOR)
    + usb_transfer(3, 0x80, 2, 18, struct.pack(">BBHHH", 0xA1, 0, 0, 0, 255))
    + usb_transfer(3, 0x00, 2, 0, struct.pack(">BBHHH", 0x40, 1, 0, 0, 2) + b"ab"))
put("usb_srv_command", "open_bulk", USB_OPEN_D2 + usb_transfer(3, 0x01, 3, 0, b"x" * 300, 1)
    + usb_transfer(3, 0x82, 3, 512, word2=2) + usb_transfer(3, 0x83, 1, 64, word2=3)
    + usb_request(9, struct.pack(">I", 2)) + usb_request(11, bytes([3, 2, 0x83])))
put("usb_srv_command", "cached_descriptors", usb_transfer(2, 0x80, 2, 18, USB_DEVICE_DESCRIPTOR)
    + usb_transfer(2, 0x80, 2, 64, struct.pack(">BBHHH", 0x80, 6, 0x0200, 0, 64))
    + usb_transfer(2, 0x80, 2, 64, struct.pack(">BBHHH", 0x80, 6, 0x0301, 0x0409, 64)))
put("usb_srv_command", "file_commands", usb_request(4, bytes([3, 2, 0]))
    + usb_request(5, bytes([3, 2, 0])) + usb_request(12, bytes([3, 2, 0x81])) + usb_request(13, bytes([3, 2]))
    + usb_request(6, bytes([3, 2])))
put("usb_srv_command", "queries", usb_request(7, bytes([3, 2])) + usb_request(26, bytes([2, 2]))
    + usb_request(16, b"\0\0\0\1") + usb_request(18, bytes([3, 2])) + usb_request(22)
    + usb_request(23) + usb_request(24))
put("usb_srv_command", "open_unconfigured", usb_request(20, bytes([3, 2]))
    + usb_request(21, bytes([3, 2, 1, 1, 0, 0])) + usb_request(21, bytes([3, 2, 0, 0]))
    + usb_request(25, bytes([3, 2]) + b"client".ljust(32, b"\0")) + usb_request(6, bytes([3, 2])))
put("usb_srv_command", "missing_command", usb_request(10))
