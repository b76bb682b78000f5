// Two network tunnels into printer channels: the gateway protocol server for a
// port carried by an IEEE 1284.4 session, and the scan tunnel to the
// printer's scan service.  Nothing in the system starts them yet.
#include "ports/port_tunnels.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn_io.h"
#include "core/task.h"
#include "ports/port_manager.h"

namespace {

constexpr int COMMAND_LINE_MAX = 256;
constexpr Tick COMMAND_TIMEOUT = 6000;  // an idle client is dropped after a minute
constexpr Tick COPY_POLL = 10;          // the back channel is looked at this often
constexpr Tick CLIENT_WRITE_TIMEOUT = 3000;

int say(Connection* c, const char* text) {
    return conn_write(c, text, static_cast<int>(strlen(text)), 0, CLIENT_WRITE_TIMEOUT);
}

// Copies a text from the printer or the client into a reply: printable ASCII
// only, so that nothing can end the reply line early.
void printable_copy(char* dst, size_t size, const char* src, size_t limit) {
    size_t o = 0;
    for (size_t i = 0; i < limit && src[i] && o + 1 < size; ++i) {
        unsigned char ch = static_cast<unsigned char>(src[i]);
        dst[o++] = (ch >= 32 && ch < 127) ? static_cast<char>(ch) : '.';
    }
    if (size > 0) dst[o] = 0;
}

// Command lines come in chunks from the client; a line may span chunks.
struct LineReader {
    BufDesc chunk{};
    int pos = 0;
};

// Reads one command line without its line end; longer lines than COMMAND_LINE_MAX - 1
// characters are cut.  Returns the line length, or a negative read result.
int read_line(Connection* c, LineReader* r, char* line) {
    int n = 0;
    for (;;) {
        while (r->pos < r->chunk.length) {
            char ch = static_cast<char>(r->chunk.data[r->pos++]);
            if (ch == '\n') {
                if (n > 0 && line[n - 1] == '\r') --n;
                line[n] = 0;
                return n;
            }
            if (n < COMMAND_LINE_MAX - 1) line[n++] = ch;
        }
        buf_release(&r->chunk);
        r->pos = 0;
        int got = conn_read(c, &r->chunk, COMMAND_TIMEOUT, nullptr);
        if (got <= 0) return got < 0 ? got : IO_CLOSED;
    }
}

bool command_is(const char* line, const char* word) {
    size_t n = strlen(word);
    for (size_t i = 0; i < n; ++i)
        if (toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
    return line[n] == 0 || line[n] == ' ';
}

// The argument after the command word as a number; -1 when there is none.
int number_argument(const char* line) {
    const char* p = strchr(line, ' ');
    if (!p) return -1;
    char* end = nullptr;
    long v = strtol(p + 1, &end, 10);
    if (end == p + 1 || v < 0 || v > 255) return -1;
    return static_cast<int>(v);
}

}  // namespace

int tunnel_copy(Connection* c, PeripheralIO* port, int mode) {
    uint8_t back[1024];
    for (;;) {
        // Printer to client.
        for (;;) {
            int n = port->read(mode, back, sizeof back);
            if (n <= 0) break;
            if (conn_write(c, back, n, 0, CLIENT_WRITE_TIMEOUT) < 0) return -1;
        }
        // Client to printer.
        uint32_t watch = EV_PORT_RX | EV_ABORT;
        BufDesc in;
        int r = conn_read(c, &in, COPY_POLL, &watch);
        if (r > 0) {
            if (!port->write(mode, &in, 0)) {
                buf_release(&in);
                return -1;  // the printer went away or the job was aborted
            }
            continue;
        }
        if (r == 0 && (watch & EV_ABORT)) return -1;
        if (r == 0 || r == IO_TIMEOUT) {
            if (!port->connected) return -1;
            continue;
        }
        return r == IO_CLOSED ? 0 : -1;
    }
}

int ggw_session(Connection* c, int index) {
    if (index < 0 || index >= PORT_MAX) return -1;
    if (say(c, "220 Gateway server (version 2.0) ready\r\n") < 0) return -1;
    char line[COMMAND_LINE_MAX];
    LineReader reader;
    PeripheralIO* channel_port = nullptr;
    int mode = -1;
    int result = 0;
    for (;;) {
        int n = read_line(c, &reader, line);
        if (n < 0) break;
        PeripheralIO* port = g_port_top[index];
        // Each reply line leaves in one write: a line sent in pieces waits
        // for the client's delayed acknowledgement before its rest goes out.
        char reply[PORT_DEVICE_ID_SIZE + 64];
        if (command_is(line, "DEVI")) {
            char id[PORT_DEVICE_ID_SIZE];
            printable_copy(id, sizeof id, port_device_id(index), PORT_DEVICE_ID_SIZE);
            snprintf(reply, sizeof reply, "255 %s\r\n", id);
        } else if (command_is(line, "TIME")) {
            snprintf(reply, sizeof reply, "200 OK\r\n");
        } else if (command_is(line, "SKID") && number_argument(line) > 0) {
            PortSocketName q{number_argument(line), {}};
            if (port->request(PORT_REQ_SERVICE_NAME, &q) == 0) {
                char name[sizeof q.name];
                printable_copy(name, sizeof name, q.name, sizeof q.name);
                snprintf(reply, sizeof reply, "250 %d %s\r\n", q.socket_id, name);
            } else {
                snprintf(reply, sizeof reply, "450 Command failed (%s)\r\n", "SKID");
            }
        } else if (command_is(line, "OPEN") && number_argument(line) >= 0) {
            if (channel_port) channel_port->close(mode);
            channel_port = port;
            mode = port->open(PORT_MODE_READ | PORT_MODE_WRITE, number_argument(line));
            if (mode < 0) channel_port = nullptr;
            snprintf(reply, sizeof reply, mode >= 0 ? "200 OK\r\n" : "450 Command failed (%s)\r\n",
                     "OPEN");
        } else if (command_is(line, "DATA") && channel_port) {
            if (say(c, "200 OK\r\n") < 0) break;
            // What came after the command in the same chunk is data already.
            BufDesc rest;
            int left = reader.chunk.length - reader.pos;
            if (left > 0 && buf_alloc(&rest, left)) {
                memcpy(rest.data, reader.chunk.data + reader.pos, static_cast<size_t>(left));
                rest.length = left;
                if (!channel_port->write(mode, &rest, 0)) {
                    buf_release(&rest);
                    result = -1;
                    break;
                }
            }
            result = tunnel_copy(c, channel_port, mode);
            break;
        } else {
            char word[17];
            printable_copy(word, sizeof word, line, 16);
            snprintf(reply, sizeof reply, "450 Command failed (%s)\r\n", word);
        }
        if (say(c, reply) < 0) break;
    }
    if (channel_port) channel_port->close(mode);
    buf_release(&reader.chunk);
    return result;
}

void ggw_task(intptr_t conn, intptr_t index) {
    auto* c = reinterpret_cast<Connection*>(conn);
    ggw_session(c, static_cast<int>(index));
    conn_free(c);
    task_exit();
}

int scan_tunnel(Connection* c, int index) {
    if (index < 0 || index >= PORT_MAX) return -1;
    PeripheralIO* port = g_port_top[index];
    int mode = port->open(PORT_MODE_READ | PORT_MODE_WRITE, PORT_SERVICE_SCAN);
    if (mode < 0) return -1;
    int result = say(c, "00") < 0 ? -1 : tunnel_copy(c, port, mode);
    port->close(mode);
    return result;
}

void scan_tunnel_task(intptr_t conn, intptr_t index) {
    auto* c = reinterpret_cast<Connection*>(conn);
    scan_tunnel(c, static_cast<int>(index));
    conn_free(c);
    task_exit();
}
