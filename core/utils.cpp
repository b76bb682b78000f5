// Address texts and file helpers.
#include "core/utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"

namespace {

constexpr int TEXT_RING = 4;
constexpr size_t COUNTER_TEXT_MAX = 80;

char g_ip_buf[TEXT_RING][16];
int g_ip_next;
// Six hex pairs and five colons make 17 characters, which with the NUL fit in 20.
char g_mac_buf[TEXT_RING][20];
int g_mac_next;
// One buffer for sock_ntop, large enough for the longest IPv6 text followed by ".65535".
char g_ntop_buf[128];
// One byte past LOG_TEXT_MAX holds the terminator that log_text_n writes after at most
// LOG_TEXT_MAX bytes of text.
char g_log_buf[TEXT_RING][LOG_TEXT_MAX + 1];
int g_log_next;

// Keeps writing after a short write and retries a write that a signal interrupted; any other error
// ends with false, with errno as write set it.
bool write_all(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, text, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// Creates or truncates a board file and writes text; prints the system error
// with the path on failure.
int write_text(const char* path, const char* text, mode_t mode) {
    std::string p = board_path(path);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        perror(path);
        return 0;
    }
    bool ok = write_all(fd, text, strlen(text));
    // close can overwrite errno, so the write's error is kept first; a close that fails after a
    // good write still fails the call, because close may report an error in the data written.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        errno = saved;
        perror(path);
        return 0;
    }
    return 1;
}

// True for an IPv6 address that carries an IPv4 one: ::ffff:a.b.c.d, or
// ::a.b.c.d other than :: and ::1.
bool ipv6_holds_ipv4(const struct in6_addr& a) {
    if (IN6_IS_ADDR_V4MAPPED(&a)) return true;
    return IN6_IS_ADDR_V4COMPAT(&a);
}

}  // namespace

int ip_format(uint32_t address, char* buffer, int padded) {
    uint8_t b[4];
    memcpy(b, &address, 4);
    return snprintf(buffer, 16, padded ? "%03d.%03d.%03d.%03d" : "%d.%d.%d.%d", b[0], b[1], b[2],
                    b[3]);
}

// Takes the next of four slots and advances the index, so the fifth call reuses the first call's
// buffer.
const char* ip_text(uint32_t address, int padded) {
    char* buf = g_ip_buf[g_ip_next];
    g_ip_next = (g_ip_next + 1) % TEXT_RING;
    ip_format(address, buf, padded);
    return buf;
}

const char* mac_text(const uint8_t* a) {
    char* buf = g_mac_buf[g_mac_next];
    g_mac_next = (g_mac_next + 1) % TEXT_RING;
    snprintf(buf, sizeof g_mac_buf[0], "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
             a[4], a[5]);
    return buf;
}

// A null text is passed on with length 0, so text is never read and the result is "".
const char* log_text(const char* text) {
    return log_text_n(text, text ? strlen(text) : 0);
}

const char* log_text_n(const char* text, size_t length) {
    char* buf = g_log_buf[g_log_next];
    g_log_next = (g_log_next + 1) % TEXT_RING;
    size_t n = 0;
    size_t cut = 0;  // the last end of a piece that leaves room for "..."
    // The loop copies whole pieces: one byte, a two-byte escape or a four-byte "\xNN". cut only
    // moves while the output still leaves three bytes for "...", so a cut never splits an escape.
    // For example, 520 plain letters fit whole, but 521 give 517 letters and "...".
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char piece[5];
        size_t k = 0;
        if (c == '\r' || c == '\n' || c == '\t') {
            piece[k++] = '\\';
            piece[k++] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        } else if (c < 0x20 || c == 0x7f) {
            // snprintf writes four characters and a NUL into piece; k = 4 keeps the NUL out of the
            // copy.
            snprintf(piece, sizeof piece, "\\x%02x", c);
            k = 4;
        } else {
            if (c == '\\' || c == '"') piece[k++] = '\\';
            piece[k++] = static_cast<char>(c);
        }
        // Once the next piece would pass LOG_TEXT_MAX, the output goes back to cut and ends in
        // "..."; n becomes at most LOG_TEXT_MAX, so buf[n] stays inside the buffer.
        if (n + k > LOG_TEXT_MAX) {
            memcpy(buf + cut, "...", 3);
            n = cut + 3;
            break;
        }
        memcpy(buf + n, piece, k);
        n += k;
        if (n <= LOG_TEXT_MAX - 3) cut = n;
    }
    buf[n] = '\0';
    return buf;
}

const char* sock_ntop(const struct sockaddr* sa, int with_port) {
    g_ntop_buf[0] = '\0';
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in in;
        // The address is copied into a local of the right type instead of being read through a
        // cast of sa; the caller must provide at least sizeof(sockaddr_in) bytes.
        memcpy(&in, sa, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, g_ntop_buf, sizeof g_ntop_buf);
        if (with_port) {
            size_t n = strlen(g_ntop_buf);
            snprintf(g_ntop_buf + n, sizeof g_ntop_buf - n, ":%d", ntohs(in.sin_port));
        }
        return g_ntop_buf;
    }
    if (sa->sa_family == AF_INET6) {
        struct sockaddr_in6 in6;
        memcpy(&in6, sa, sizeof in6);
        bool v4 = ipv6_holds_ipv4(in6.sin6_addr);
        if (v4)
            inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], g_ntop_buf, sizeof g_ntop_buf);
        else
            inet_ntop(AF_INET6, &in6.sin6_addr, g_ntop_buf, sizeof g_ntop_buf);
        if (with_port) {
            size_t n = strlen(g_ntop_buf);
            snprintf(g_ntop_buf + n, sizeof g_ntop_buf - n, v4 ? ":%d" : ".%d",
                     ntohs(in6.sin6_port));
        }
        return g_ntop_buf;
    }
    fprintf(stderr, "%s error: no family:%d (known:%d,%d)\n", "sock_ntop", sa->sa_family, AF_INET,
            AF_INET6);
    return g_ntop_buf;
}

void sockaddr_copy(struct sockaddr* destination, const struct sockaddr* source) {
    if (source->sa_family == AF_INET)
        memcpy(destination, source, sizeof(struct sockaddr_in));
    else if (source->sa_family == AF_INET6)
        memcpy(destination, source, sizeof(struct sockaddr_in6));
}

// The port comes back without ntohs, so a caller that compares it with a host-order number must
// convert it first.
int sockaddr_port(const struct sockaddr* address) {
    if (address->sa_family == AF_INET) {
        struct sockaddr_in in;
        memcpy(&in, address, sizeof in);
        return in.sin_port;
    }
    if (address->sa_family == AF_INET6) {
        struct sockaddr_in6 in6;
        memcpy(&in6, address, sizeof in6);
        return in6.sin6_port;
    }
    return -1;
}

int ip_is_linklocal(uint32_t address) {
    uint8_t b[4];
    memcpy(b, &address, 4);
    return (b[0] == 169 && b[1] == 254) ? 1 : 0;
}

// A first pass hands any text with a character other than a digit or dot to the resolver as a
// name; only texts of digits and dots reach the strict parse below.
int host_text_kind(const char* text, uint32_t* ipv4) {
    if (!text || !text[0]) return HOST_EMPTY;
    for (const char* c = text; *c; ++c)
        if (!(*c == '.' || (*c >= '0' && *c <= '9'))) return HOST_NAME;
    uint8_t bytes[4];
    int fields = 0;
    const char* c = text;
    for (;;) {
        // Each field must start with a digit, and at most four may come. This refuses ".1.2.3",
        // "1..2.3", a trailing dot (the NUL after it is no digit) and "1.2.3.4.5".
        if (*c < '0' || *c > '9' || fields == 4) return HOST_MALFORMED;
        int value = 0;
        for (; *c >= '0' && *c <= '9'; ++c) {
            value = value * 10 + (*c - '0');
            // The check runs after each digit, so a long run of digits stops before value can
            // overflow; leading zeros pass, and "010" gives 10.
            if (value > 255) return HOST_MALFORMED;
        }
        bytes[fields++] = static_cast<uint8_t>(value);
        if (!*c) break;
        ++c;  // the dot
    }
    // "1.2.3" leaves the loop with three fields and is malformed.
    if (fields != 4) return HOST_MALFORMED;
    // The bytes are stored in text order, which is network order.
    if (ipv4) memcpy(ipv4, bytes, 4);
    return HOST_IPV4;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void text_nul_stand_in(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\0') text[i] = NUL_STAND_IN;
}

int number_list_contains(const char* list, int number) {
    // strtol skips leading blanks and stops at the first non-digit, so in "515, 631x,9100" the
    // number 631 matches. An item with no number is passed over, and a null list reads as empty
    // and gives 0.
    for (const char* p = list ? list : ""; *p;) {
        char* end = nullptr;
        long value = strtol(p, &end, 10);
        if (end != p && value == number) return 1;
        const char* comma = strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return 0;
}

int counter_file_read(const char* path, int* out) {
    *out = 0;
    FILE* f = fopen(board_path(path).c_str(), "r");
    if (!f) return 0;
    // 80 bytes of text and the terminator.
    char text[COUNTER_TEXT_MAX + 1];
    // Only the first 80 bytes of a longer file are read. One newline is dropped only when it is
    // the last byte read, so "42\n" gives 42. Text that is no number reads as 0, still with result
    // 1.
    size_t n = fread(text, 1, COUNTER_TEXT_MAX, f);
    fclose(f);
    if (n == 0) return 0;
    text[n] = '\0';
    if (text[n - 1] == '\n') text[n - 1] = '\0';
    *out = static_cast<int>(strtol(text, nullptr, 10));
    return 1;
}

int counter_file_write(const char* path, int value) {
    char text[16];
    // 16 bytes hold any int; the longest, "-2147483648", has 11 characters.
    snprintf(text, sizeof text, "%d", value);
    return write_text(path, text, 0644);
}

int write_file(const char* path, const char* text) {
    return write_text(path, text, 0644);
}

int file_check_private(const char* path) {
    std::string p = board_path(path);
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return 0;
    // Only the read and write bits of group and others are tested; when any is set, the mode
    // becomes exactly 0600. A missing file gives 0, and nothing is created.
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) chmod(p.c_str(), 0600);
    return 1;
}

int file_exists(const char* path) {
    struct stat st;
    return stat(board_path(path).c_str(), &st) == 0 ? 1 : 0;
}

bool pwrite_all(int fd, const void* data, size_t len, off_t at) {
    auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // pwrite leaves the file offset alone, so the offset is advanced here by hand; a result of
        // 0 counts as failure, so the loop cannot spin.
        ssize_t n = pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool sync_directory(const char* path) {
    std::string dir = path;
    // The path is cut at its last slash: "/data/boot.cnt" syncs "/data", while "/boot.cnt" leaves
    // "" and syncs "/".
    dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    int fd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}
