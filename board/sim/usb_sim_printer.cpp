// The simulated USB printers of the host board: placement, descriptors, the
// usbfs tree files, the printer's behaviour (bulk OUT modes, device ID, port
// status, the back channel with its PJL responder) and the control FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "board/board.h"
#include "board/sim/sim_printer.h"
#include "board/sim/usb_sim.h"
#include "board/sim/usb_sim_core.h"
#include "board/sim/usb_sim_dot4.h"
#include "board/sim/usb_sim_vendor.h"

namespace {

constexpr int BUS_COUNT = 3;  // the board has three USB buses
constexpr int HUB_PORTS = 4;

// Kept for the whole process (never destroyed at exit, where the control
// thread may still be running).
std::vector<std::unique_ptr<UsbSimDevice>>& g_devices =
    *new std::vector<std::unique_ptr<UsbSimDevice>>;
std::string g_started_root;  // board root of the running simulation, "" when stopped
std::string g_devfs_dir;     // usbfs directory (board path)
int g_next_devnum[BUS_COUNT + 1];
SimControlFifo g_fifo;

// Paths are built from the board root the simulation started on, as
// board_path would on the host board; the control thread never reads the
// environment.
std::string sim_file(const std::string& name) {
    return g_started_root + "/sim/usb/" + name;
}

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x & 0xff));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> device_descriptor(unsigned cls, unsigned vid, unsigned pid, bool strings) {
    std::vector<uint8_t> d = {18, 1};
    put16(d, 0x0200);
    d.push_back(static_cast<uint8_t>(cls));
    d.push_back(0);
    d.push_back(0);
    d.push_back(64);
    put16(d, vid);
    put16(d, pid);
    put16(d, 0x0100);
    d.push_back(strings ? 1 : 0);
    d.push_back(strings ? 2 : 0);
    d.push_back(strings ? 3 : 0);
    d.push_back(1);
    return d;
}

void endpoint(std::vector<uint8_t>& c, uint8_t address, uint8_t attributes, unsigned size) {
    c.insert(c.end(), {7, 5, address, attributes});
    put16(c, size);
    c.push_back(attributes == 3 ? 12 : 0);
}

void finish_config(std::vector<uint8_t>& c) {
    c[2] = static_cast<uint8_t>(c.size() & 0xff);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
}

// intr: each setting also has the interrupt IN endpoint 0x83.
std::vector<uint8_t> printer_config(const std::vector<int>& protocols, bool intr) {
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 4, 0xc0, 50};
    uint8_t alt = 0;
    for (int p : protocols) {
        bool bidi = p != 1;
        uint8_t endpoints = static_cast<uint8_t>((bidi ? 2 : 1) + (intr ? 1 : 0));
        c.insert(c.end(), {9, 4, 0, alt++, endpoints, 7, 1, static_cast<uint8_t>(p), 0});
        endpoint(c, 0x01, 2, 512);
        if (bidi) endpoint(c, 0x82, 2, 512);
        if (intr) endpoint(c, 0x83, 3, 64);
    }
    finish_config(c);
    return c;
}

std::vector<uint8_t> hub_config() {
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0xe0, 0};
    c.insert(c.end(), {9, 4, 0, 0, 1, 9, 0, 0, 0});
    endpoint(c, 0x81, 3, 1);
    finish_config(c);
    return c;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    std::string digits;
    for (char ch : text)
        if (isxdigit(static_cast<unsigned char>(ch))) digits += ch;
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

std::string device_path(const UsbSimDevice* d) {
    char rel[32];
    snprintf(rel, sizeof rel, "/%03d/%03d", d->bus, d->devnum);
    return g_started_root + g_devfs_dir + rel;
}

void write_device_file(const UsbSimDevice* d) {
    std::string path = device_path(d);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(d->dev_desc.data(), 1, d->dev_desc.size(), f);
    fwrite(d->config.data(), 1, d->config.size(), f);
    fclose(f);
}

void mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

UsbSimDevice* add_device(UsbSimKind kind, int bus, UsbSimDevice* parent, int port) {
    auto d = std::make_unique<UsbSimDevice>();
    d->kind = kind;
    d->bus = bus;
    d->parent = parent;
    d->parent_port = port;
    if (kind != SIM_PRINTER) d->ports.assign(HUB_PORTS, nullptr);
    if (kind == SIM_ROOT_HUB) {
        d->devnum = 1;
        d->dev_desc = device_descriptor(9, 0x1d6b, 0x0002, false);
    } else if (kind == SIM_HUB) {
        d->devnum = g_next_devnum[bus]++;
        d->dev_desc = device_descriptor(9, 0x1209, 0x0001, false);
    }
    if (kind != SIM_PRINTER) {
        d->config = hub_config();
        d->present = true;
    }
    g_devices.push_back(std::move(d));
    return g_devices.back().get();
}

UsbSimDevice* root_hub(int bus) {
    for (auto& d : g_devices)
        if (d->kind == SIM_ROOT_HUB && d->bus == bus) return d.get();
    return nullptr;
}

UsbSimDevice* find_printer(const std::string& name) {
    for (auto& d : g_devices)
        if (d->kind == SIM_PRINTER && d->name == name) return d.get();
    return nullptr;
}

void plug(UsbSimDevice* d) {
    if (d->present) return;
    d->devnum = g_next_devnum[d->bus]++;
    d->present = true;
    d->out_halted = false;
    d->parent->ports[d->parent_port - 1] = d;
    write_device_file(d);
    usb_sim_log(d, "plug devnum %d", d->devnum);
}

void unplug(UsbSimDevice* d) {
    if (!d->present) return;
    usb_sim_log(d, "unplug");
    usb_sim_kill_pending(d, -ESHUTDOWN);
    usb_sim_dot4_reset(d);
    d->present = false;
    ++d->generation;
    d->parent->ports[d->parent_port - 1] = nullptr;
    unlink(device_path(d).c_str());
    for (UsbSimFile* f : d->files) usb_sim_update_ready(f);
}

void place_printer(const std::string& line) {
    SimPlacement placement = sim_placement_words(line);
    const std::vector<std::string>& words = placement.words;
    const std::string& id = placement.id;
    const bool has_id = placement.has_id;
    if (words.empty()) return;
    int bus = 3, port = 1, hub = 0;
    unsigned vid = 0x1209, pid = 0x5050;
    std::vector<int> protocols = {2};
    bool plugged = true, pjl = true, intr = false;
    std::string name = words[0], mfg = "Simulated", product = "USB Printer",
                serial = "SIM-" + words[0], dot4;
    std::vector<uint8_t> devdesc, config;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        long n = strtol(v.c_str(), nullptr, 0);
        if (k == "bus")
            bus = static_cast<int>(n);
        else if (k == "port")
            port = static_cast<int>(n);
        else if (k == "hub")
            hub = static_cast<int>(n);
        else if (k == "vid")
            vid = static_cast<unsigned>(n);
        else if (k == "pid")
            pid = static_cast<unsigned>(n);
        else if (k == "pjl")
            pjl = v == "on" || v == "yes" || v == "1";
        else if (k == "intr")
            intr = v == "on" || v == "yes" || v == "1";
        else if (k == "plugged")
            plugged = !(v == "no" || v == "off" || v == "0");
        else if (k == "mfg")
            mfg = v;
        else if (k == "product")
            product = v;
        else if (k == "serial")
            serial = v;
        else if (k == "devdesc")
            parse_hex(v, &devdesc);
        else if (k == "dot4")
            dot4 = v;
        else if (k == "config")
            parse_hex(v, &config);
        else if (k == "protocols") {
            protocols.clear();
            for (const char* p = v.c_str(); *p;) {
                char* end;
                long x = strtol(p, &end, 10);
                if (end == p) break;
                protocols.push_back(static_cast<int>(x));
                p = *end ? end + 1 : end;
            }
        }
    }
    if (bus < 1 || bus > BUS_COUNT || port < 1 || port > HUB_PORTS || hub < 0 || hub > HUB_PORTS ||
        find_printer(name)) {
        fprintf(stderr, "usb sim: placement refused: %s\n", line.c_str());
        return;
    }
    UsbSimDevice* parent = root_hub(bus);
    int at = port;
    if (hub) {
        UsbSimDevice* h = parent->ports[port - 1];
        if (!h) {
            h = add_device(SIM_HUB, bus, parent, port);
            parent->ports[port - 1] = h;
            write_device_file(h);
        }
        if (h->kind != SIM_HUB) {
            fprintf(stderr, "usb sim: no hub at bus %d port %d: %s\n", bus, port, line.c_str());
            return;
        }
        parent = h;
        at = hub;
    }
    if (parent->ports[at - 1]) {
        fprintf(stderr, "usb sim: port taken: %s\n", line.c_str());
        return;
    }
    UsbSimDevice* d = add_device(SIM_PRINTER, bus, parent, at);
    d->name = name;
    d->pjl = pjl;
    d->dev_desc = devdesc.empty() ? device_descriptor(0, vid, pid, true) : devdesc;
    d->config = config.empty() ? printer_config(protocols, intr) : config;
    if (intr) d->intr_ep = 0x83;
    d->strings = {"", mfg, product, serial, "Printer"};
    d->device_id = has_id
                       ? id
                       : "MFG:" + mfg + ";MDL:" + product +
                             ";CMD:PJL,PCL,POSTSCRIPT;CLS:PRINTER;DES:" + mfg + " " + product + ";";
    if (!dot4.empty()) usb_sim_dot4_attach(d, dot4, has_id);
    // Reserve the port now so that a later line cannot take it while unplugged.
    parent->ports[at - 1] = d;
    if (plugged) {
        parent->ports[at - 1] = nullptr;
        plug(d);
    }
}

void lay_out_tree() {
    std::string dir = g_started_root + g_devfs_dir;
    mkdirs(dir);
    for (int bus = 1; bus <= BUS_COUNT; ++bus) {
        char rel[8];
        snprintf(rel, sizeof rel, "/%03d", bus);
        std::string busdir = dir + rel;
        mkdir(busdir.c_str(), 0755);
        // Leftovers of an earlier run are not this run's devices.
        for (int n = 1; n < 128; ++n) {
            char dev[8];
            snprintf(dev, sizeof dev, "/%03d", n);
            unlink((busdir + dev).c_str());
        }
        g_next_devnum[bus] = 2;
        write_device_file(add_device(SIM_ROOT_HUB, bus, nullptr, 0));
    }
}

void append_back(UsbSimDevice* d, const std::string& s) {
    if (usb_sim_dot4_back(d, s)) return;
    d->back.insert(d->back.end(), s.begin(), s.end());
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string pjl_status_text(UsbSimDevice* d, const char* head) {
    std::string s = std::string("@PJL ") + head + "\r\nCODE=" + std::to_string(d->pjl_code) +
                    "\r\nDISPLAY=\"" + d->pjl_display + "\"\r\n";
    if (d->pjl_code2) s += "CODE2=" + std::to_string(d->pjl_code2) + "\r\n";
    if (!d->pjl_display2.empty()) s += "DISPLAY2=\"" + d->pjl_display2 + "\"\r\n";
    return s + "ONLINE=" + (d->pjl_online ? "TRUE" : "FALSE") + "\r\n\f";
}

std::string pjl_name_of(const std::string& cmd) {
    size_t k = upper(cmd).find("NAME");
    if (k == std::string::npos) return "";
    size_t q = cmd.find('"', k);
    if (q == std::string::npos) return "";
    size_t e = cmd.find('"', q + 1);
    return cmd.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
}

void pjl_command(UsbSimDevice* d, const std::string& line) {
    std::string cmd = line.substr(4);  // after "@PJL"
    // Normalise blanks around '=' and runs of blanks for matching.
    std::string norm;
    for (char c : upper(cmd)) {
        if (isspace(static_cast<unsigned char>(c))) {
            if (!norm.empty() && norm.back() != ' ' && norm.back() != '=') norm += ' ';
        } else if (c == '=') {
            if (!norm.empty() && norm.back() == ' ') norm.pop_back();
            norm += '=';
        } else {
            norm += c;
        }
    }
    while (!norm.empty() && norm.front() == ' ') norm.erase(0, 1);
    while (!norm.empty() && norm.back() == ' ') norm.pop_back();
    usb_sim_log(d, "pjl %s", norm.c_str());
    char buf[1024];
    if (norm == "INFO CONFIG") {
        snprintf(buf, sizeof buf,
                 "@PJL INFO CONFIG\r\n"
                 "IN TRAYS [3 TABLE]\r\n"
                 "\tINDEX\tNAME\tSIZE\tMEDIA\tCAPACITY\r\n"
                 "\t1\tTRAY1\tA4\tPLAIN\t250\r\n"
                 "\t2\tTRAY2\tLETTER\tTHICK\t500\r\n"
                 "OUT TRAYS [1 ENUMERATED]\r\n\tUPPER FACE DOWN\r\n"
                 "PAPERS [2 ENUMERATED]\r\n\tA4\r\n\tLETTER\r\n"
                 "LANGUAGES [2 ENUMERATED]\r\n\tPCL\r\n\tPOSTSCRIPT\r\n"
                 "USTATUS [4 ENUMERATED]\r\n\tDEVICE\r\n\tJOB\r\n\tPAGE\r\n\tTIMED\r\n"
                 "MEMORY=65536\r\n"
                 "DISPLAY LINES=2\r\n"
                 "DISPLAY CHARACTER SIZE=16\r\n"
                 "SERIAL NUMBER=\"%s\"\r\n"
                 "FIRMWARE DATECODE=20240101\r\n"
                 "CONTROLLER FIRMWARE VERSION=SIM-CTL 1.2\r\n"
                 "ENGINE FIRMWARE VERSION=SIM-ENG 3.4\r\n\f",
                 d->strings.size() > 3 ? d->strings[3].c_str() : "");
        append_back(d, buf);
    } else if (norm == "INFO STATUS") {
        append_back(d, pjl_status_text(d, "INFO STATUS"));
    } else if (norm == "INFO PAGECOUNT") {
        snprintf(buf, sizeof buf, "@PJL INFO PAGECOUNT\r\n%d\r\n\f", d->pagecount);
        append_back(d, buf);
    } else if (norm == "INFO ID") {
        snprintf(buf, sizeof buf, "@PJL INFO ID\r\n\"%s\"\r\n\f",
                 d->strings.size() > 2 ? d->strings[2].c_str() : "");
        append_back(d, buf);
    } else if (norm == "INFO VARIABLES") {
        append_back(d,
                    "@PJL INFO VARIABLES\r\nCOPIES=1 [2 RANGE]\r\n\t1\r\n\t999\r\n"
                    "MEDIATYPE=PLAIN [2 ENUMERATED]\r\n\tPLAIN\r\n\tTHICK\r\n\f");
    } else if (norm == "INFO KCONFIG") {
        append_back(d, "@PJL INFO KCONFIG\r\nBLACK TONER LEVEL=" + d->black_toner +
                           "\r\nWASTE TONER LEVEL=" + d->waste_toner +
                           "\r\nENGINE VERSION=SIM-ENGINE 5\r\n\f");
    } else if (norm == "DINQUIRE KASSETNUM") {
        append_back(d, "@PJL DINQUIRE KASSETNUM\r\n" + d->asset + "\r\n\f");
    } else if (norm.starts_with("DEFAULT KASSETNUM=")) {
        // Logged as it arrived: quotes and all, so a test sees what was sent.
        usb_sim_log(d, "pjl raw %s", line.c_str());
        size_t q = cmd.find('"');
        size_t e = q == std::string::npos ? q : cmd.find('"', q + 1);
        if (q != std::string::npos)
            d->asset = cmd.substr(q + 1, e == std::string::npos ? e : e - q - 1);
    } else if (norm == "INQUIRE KTONERCAPACITY") {
        append_back(
            d, "@PJL INQUIRE KTONERCAPACITY\r\n" + std::to_string(d->toner_capacity) + "\r\n\f");
    } else if (norm == "INFO KINTRAYSTATUS") {
        append_back(d,
                    "@PJL INFO KINTRAYSTATUS\r\nIN TRAY STATUS [3 TABLE]\r\n"
                    "\tINDEX\tNAME\tPAPER\tMEDIA\tSTATE\r\n"
                    "\t1\tTRAY1\tA4\tPLAIN\tOK\r\n"
                    "\t2\tTRAY2\tLETTER\tTHICK\tEMPTY\r\n\f");
    } else if (norm == "INFO KVARIABLES") {
        append_back(d,
                    "@PJL INFO KVARIABLES\r\n"
                    "KPLAINWEIGHT=LIGHT [3 ENUMERATED]\r\n\tLIGHT\r\n\tHEAVY\r\n\tEXHEAVY\r\n"
                    "KTHICKWEIGHT=HEAVY [3 ENUMERATED]\r\n\tLIGHT\r\n\tHEAVY\r\n\tEXHEAVY\r\n\f");
    } else if (norm.starts_with("USTATUS DEVICE=")) {
        d->ustatus_device = norm != "USTATUS DEVICE=OFF";
        if (d->ustatus_device) append_back(d, pjl_status_text(d, "USTATUS DEVICE"));
    } else if (norm.starts_with("USTATUS JOB=")) {
        d->ustatus_job = norm != "USTATUS JOB=OFF";
    } else if (norm.starts_with("USTATUS PAGE=")) {
        d->ustatus_page = norm != "USTATUS PAGE=OFF";
    } else if (norm == "USTATUSOFF" || norm == "USTATUS OFF") {
        d->ustatus_device = d->ustatus_job = d->ustatus_page = false;
    } else if (norm == "JOB" || norm.starts_with("JOB ")) {
        d->in_job = true;
        d->job_pages = 0;
        d->job_name = pjl_name_of(cmd);
        if (d->ustatus_job) {
            snprintf(buf, sizeof buf, "@PJL USTATUS JOB\r\nSTART\r\nNAME=\"%s\"\r\n\f",
                     d->job_name.c_str());
            append_back(d, buf);
        }
    } else if (norm == "EOJ" || norm.starts_with("EOJ ")) {
        int pages = d->job_pages;
        std::string name = pjl_name_of(cmd);
        if (d->ustatus_page) {
            for (int p = 1; p <= pages; ++p) {
                snprintf(buf, sizeof buf, "@PJL USTATUS PAGE\r\n%d\r\n\f", p);
                append_back(d, buf);
            }
        }
        if (d->ustatus_job) {
            snprintf(buf, sizeof buf, "@PJL USTATUS JOB\r\nEND\r\nNAME=\"%s\"\r\nPAGES=%d\r\n\f",
                     name.c_str(), pages);
            append_back(d, buf);
        }
        d->pagecount += pages;
        d->in_job = false;
        d->job_pages = 0;
    } else if (norm.starts_with("ENTER LANGUAGE")) {
        d->pjl_mode = false;
    }
}

void pjl_line(UsbSimDevice* d) {
    std::string line = d->pjl_line;
    d->pjl_line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!d->pjl_mode) return;
    if (line.size() >= 4 && upper(line.substr(0, 4)) == "@PJL") {
        pjl_command(d, line);
    } else if (!line.empty()) {
        d->pjl_mode = false;  // print data begins
        for (char c : line)
            if (c == '\f') ++d->job_pages;
    }
}

constexpr char UEL[] = "\033%-12345X";
constexpr size_t UEL_LEN = sizeof UEL - 1;

// One byte through the PJL state machine: the UEL match that may span
// chunks, the PJL command lines, and the pages of print data.
void pjl_byte(UsbSimDevice* d, char c) {
    d->uel_match = c == UEL[d->uel_match] ? d->uel_match + 1 : (c == UEL[0] ? 1 : 0);
    if (d->uel_match == UEL_LEN) {
        d->uel_match = 0;
        d->pjl_mode = true;
        d->pjl_line.clear();
        return;
    }
    if (d->pjl_mode && d->pjl_line.empty() && c != '@' && c != '\r' && c != '\n') {
        d->pjl_mode = false;  // print data begins, also without a line end before it
    }
    if (!d->pjl_mode) {
        if (c == '\f') ++d->job_pages;
        return;
    }
    if (c == '\n') {
        pjl_line(d);
    } else if (d->pjl_line.size() < 1024) {
        d->pjl_line += c;
    }
}

// The bytes equal to c: a plain count, which the compiler turns into vector
// compares (this file is built with GCC's dynamic vectorizer cost model).
// A 16-bit count per stretch keeps the vector lanes narrow.
size_t count_byte(const uint8_t* p, size_t n, uint8_t c) {
    size_t count = 0;
    while (n > 0) {
        size_t k = std::min<size_t>(n, UINT16_MAX);
        uint16_t part = 0;
        for (size_t j = 0; j < k; ++j) part += p[j] == c;
        count += part;
        p += k;
        n -= k;
    }
    return count;
}

// Print data is looked at in blocks: one vector pass counts a block's form
// feeds and tells whether an escape followed by '%' (how a UEL begins)
// starts in it.  Most blocks have none; only the others are searched.
constexpr size_t SCAN_BLOCK = 4096;

// The first whole UEL that starts in p[0..k), where the data runs on to end;
// null when none.
const uint8_t* find_uel(const uint8_t* p, size_t k, const uint8_t* end) {
    const uint8_t* stop = p + k;
    while (p < stop) {
        const auto* esc =
            static_cast<const uint8_t*>(memchr(p, UEL[0], static_cast<size_t>(stop - p)));
        if (!esc) return nullptr;
        if (static_cast<size_t>(end - esc) >= UEL_LEN && memcmp(esc, UEL, UEL_LEN) == 0) return esc;
        p = esc + 1;
    }
    return nullptr;
}

// One block's form feeds, and whether an escape followed by '%' starts in
// p[0..m); p[m] must be readable.
struct BlockScan {
    size_t feeds = 0;
    bool begins = false;
};

#if defined(__x86_64__)
// The vector steps: the form feed matches are summed in byte lanes (at most
// 128 steps, so no lane overflows) and folded with a sum of absolute
// differences; the pair test compares the bytes at j and j + 1.  Returns
// where it stopped.
__attribute__((target("avx2"))) size_t scan_avx2(const uint8_t* p, size_t m, BlockScan* r) {
    const __m256i ff = _mm256_set1_epi8('\f');
    const __m256i esc = _mm256_set1_epi8(static_cast<char>(UEL[0]));
    const __m256i pct = _mm256_set1_epi8(static_cast<char>(UEL[1]));
    const __m256i zero = _mm256_setzero_si256();
    __m256i any = zero, total = zero;
    size_t j = 0;
    while (j + 32 <= m) {
        __m256i lanes = zero;
        for (int step = 0; step < 128 && j + 32 <= m; ++step, j += 32) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 1));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(a, ff));
            any = _mm256_or_si256(
                any, _mm256_and_si256(_mm256_cmpeq_epi8(a, esc), _mm256_cmpeq_epi8(b, pct)));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
    }
    __m128i t = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    r->feeds += static_cast<size_t>(_mm_cvtsi128_si64(t)) +
                static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)));
    r->begins |= !_mm256_testz_si256(any, any);
    return j;
}

#endif

BlockScan scan_block(const uint8_t* p, size_t m) {
    BlockScan r;
    size_t j = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) j = scan_avx2(p, m, &r);
#endif
    // The rest, or the whole block elsewhere: a plain loop that the compiler
    // vectorizes, with a 16-bit count (a block is 4 KB) to keep lanes narrow.
    uint16_t feeds = 0;
    uint8_t begins = 0;
    for (; j < m; ++j) {
        feeds += p[j] == '\f';
        begins |= (p[j] == UEL[0]) & (p[j + 1] == UEL[1]);
    }
    r.feeds += feeds;
    r.begins |= begins != 0;
    return r;
}

// The form feeds (pages) of p[0..n) up to its first whole UEL, which it
// returns (null: none).
const uint8_t* scan_print_data(const uint8_t* p, size_t n, int* pages) {
    const uint8_t* end = p + n;
    size_t count = 0;
    const uint8_t* found = nullptr;
    while (p < end) {
        size_t k = std::min<size_t>(static_cast<size_t>(end - p), SCAN_BLOCK);
        // A pair needs the byte after it: the data's last byte is counted alone.
        size_t m = p + k == end ? k - 1 : k;
        BlockScan b = scan_block(p, m);
        if (m < k) b.feeds += p[m] == '\f';
        if (b.begins && (found = find_uel(p, k, end))) {
            count += count_byte(p, static_cast<size_t>(found - p), '\f');
            break;
        }
        count += b.feeds;
        p += k;
    }
    *pages += static_cast<int>(count);
    return found;
}

// The length of the longest end of p[0..n) that begins a UEL (shorter than a
// whole one): a UEL that the next chunk completes.
size_t uel_prefix_at_end(const uint8_t* p, size_t n) {
    for (size_t k = std::min(n, UEL_LEN - 1); k > 0; --k)
        if (memcmp(p + n - k, UEL, k) == 0) return k;
    return 0;
}

// Print data goes past the PJL responder a word at a time: only form feeds
// (pages) are counted until a whole UEL.  PJL command lines and a UEL begun
// in the previous chunk take the byte-wise path.
void pjl_feed(UsbSimDevice* d, const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (d->pjl_mode || d->uel_match) {
            pjl_byte(d, static_cast<char>(p[i++]));
            continue;
        }
        const uint8_t* uel = scan_print_data(p + i, n - i, &d->job_pages);
        if (!uel) {
            // The rest of a UEL may come with the next chunk.
            d->uel_match = uel_prefix_at_end(p + i, n - i);
            return;
        }
        d->pjl_mode = true;
        d->pjl_line.clear();
        i = static_cast<size_t>(uel - p) + UEL_LEN;
    }
}

void status_changed(UsbSimDevice* d) {
    if (d->pjl && d->ustatus_device) append_back(d, pjl_status_text(d, "USTATUS DEVICE"));
}

}  // namespace

std::mutex& usb_sim_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: see g_devices
    return *m;
}

long long usb_sim_now_ms() {
    return sim_now_ms();
}

const std::string& usb_sim_devfs_dir() {
    static const std::string none;
    return g_started_root.empty() ? none : g_devfs_dir;
}

UsbSimDevice* usb_sim_find(int bus, int devnum) {
    for (auto& d : g_devices)
        if (d->present && d->bus == bus && d->devnum == devnum) return d.get();
    return nullptr;
}

void usb_sim_log(UsbSimDevice* d, const char* fmt, ...) {
    if (d->kind != SIM_PRINTER || g_started_root.empty()) return;
    va_list ap;
    va_start(ap, fmt);
    sim_log_to(sim_file(d->name + ".log"), fmt, ap);
    va_end(ap);
}

void usb_sim_printer_take(UsbSimDevice* d, const uint8_t* p, size_t n) {
    if (n == 0 || usb_sim_dot4_take(d, p, n)) return;
    // The output file stays open while the simulation runs: one write per
    // chunk, with nothing buffered in between, so readers see every byte.
    if (d->out_fd < 0)
        d->out_fd = open(sim_file(d->name + ".out").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (size_t done = 0; d->out_fd >= 0 && done < n;) {
        ssize_t w = write(d->out_fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            perror("usb sim: printer output");
            break;
        }
        done += static_cast<size_t>(w);
    }
    d->received += static_cast<long long>(n);
    if (d->pjl) pjl_feed(d, p, n);
}

std::vector<uint8_t> usb_sim_string_desc(const UsbSimDevice* d, int index) {
    if (index == 0) return {4, 3, 0x09, 0x04};
    if (index < 1 || static_cast<size_t>(index) >= d->strings.size()) return {};
    const std::string& s = d->strings[static_cast<size_t>(index)];
    std::vector<uint8_t> out = {0, 3};
    // UTF-8 to UTF-16LE.
    for (size_t i = 0; i < s.size() && out.size() < 254;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (extra) cp = c & (0x3f >> extra);
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (s[i] & 0x3f);
        if (cp > 0xffff) {
            cp -= 0x10000;
            put16(out, 0xd800 + (cp >> 10));
            put16(out, 0xdc00 + (cp & 0x3ff));
        } else {
            put16(out, cp);
        }
    }
    if (out.size() > 254) out.resize(254);
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

int usb_sim_start() {
    std::string root = board_root();
    FILE* f = fopen(board_path("/sim/usb/printers").c_str(), "r");
    if (!f) return -1;
    const char* env = getenv("USB_DEVFS_PATH");
    std::string dir = env && *env ? env : "/dev/bus/usb";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!g_started_root.empty() && g_started_root == root) {
        fclose(f);
        return 0;
    }
    usb_sim_stop();
    {
        std::lock_guard<std::mutex> lock(usb_sim_mutex());
        g_started_root = root;
        g_devfs_dir = dir;
        lay_out_tree();
        sim_read_placements(f, place_printer);
    }
    fclose(f);
    sim_fifo_start(&g_fifo, board_path("/sim/usb/control"), usb_sim_control, "usb sim");
    return 0;
}

void usb_sim_stop() {
    sim_fifo_stop(&g_fifo, "usb sim");
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    for (auto& d : g_devices) {
        for (UsbSimFile* file : d->files) {
            file->dev = nullptr;
            file->pending.clear();
            usb_sim_update_ready(file);
        }
    }
    for (auto& d : g_devices)
        if (d->out_fd >= 0) close(d->out_fd);
    g_devices.clear();
    g_started_root.clear();
}

int usb_sim_control(const char* text) {
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    SimCommand c;
    if (!sim_command_parse(text, &c)) return 0;
    UsbSimDevice* d = find_printer(c.printer);
    if (!d) return -1;
    const std::string &rest = c.rest, &cmd = c.cmd, &arg = c.arg, &arg1 = c.arg1, &arg2 = c.arg2;
    usb_sim_log(d, "control %s", rest.c_str());
    if (cmd == "unplug") {
        unplug(d);
    } else if (cmd == "plug") {
        plug(d);
    } else if (cmd == "replug") {
        unplug(d);
        plug(d);
    } else if (cmd == "write") {
        if (arg1 == "accept") {
            d->out_mode = SIM_OUT_ACCEPT;
            d->out_halted = false;
            d->eproto_left = d->short_left = 0;
        } else if (arg1 == "hold") {
            d->out_mode = SIM_OUT_HOLD;
        } else if (arg1 == "release") {
            d->out_mode = SIM_OUT_ACCEPT;
        } else if (arg1 == "stall") {
            d->out_halted = true;
        } else if (arg1 == "eproto") {
            d->eproto_left = arg2.empty() ? 1 : atoi(arg2.c_str());
        } else if (arg1 == "short") {
            std::string count = arg2.substr(0, arg2.find_first_of(" \t"));
            size_t sp = arg2.find_first_of(" \t");
            d->short_bytes = atoi(count.c_str());
            d->short_left = sp == std::string::npos ? 1 : atoi(arg2.c_str() + sp);
        } else {
            return -1;
        }
    } else if (cmd == "devid") {
        if (arg1 == "normal") {
            d->id_mode = SIM_ID_NORMAL;
        } else if (arg1 == "empty") {
            d->id_mode = SIM_ID_EMPTY;
            d->id_empty_until_ms = arg2.empty() ? -1 : usb_sim_now_ms() + atoll(arg2.c_str());
        } else if (arg1 == "one") {
            d->id_mode = SIM_ID_ONE;
        } else if (arg1 == "oversize") {
            d->id_mode = SIM_ID_OVERSIZE;
        } else if (arg1 == "fail") {
            d->id_mode = SIM_ID_FAIL;
        } else if (arg1 == "set") {
            d->id_mode = SIM_ID_NORMAL;
            d->device_id = arg2;
        } else {
            return -1;
        }
    } else if (cmd == "portstatus") {
        d->port_status = static_cast<uint8_t>(strtoul(arg1.c_str(), nullptr, 0));
    } else if (cmd == "paperout" || cmd == "paperin" || cmd == "offline" || cmd == "online") {
        if (cmd == "paperout") {
            d->port_status |= 0x20;
            d->pjl_code = 41000;
            d->pjl_display = "LOAD PAPER";
        } else if (cmd == "paperin") {
            d->port_status &= static_cast<uint8_t>(~0x20);
            d->pjl_code = 10001;
            d->pjl_display = "READY";
        } else if (cmd == "offline") {
            d->port_status &= static_cast<uint8_t>(~0x10);
            d->pjl_online = false;
            d->pjl_display = "OFFLINE";
        } else {
            d->port_status |= 0x10;
            d->pjl_online = true;
            d->pjl_display = d->pjl_code == 10001 ? "READY" : d->pjl_display;
        }
        status_changed(d);
    } else if (cmd == "pjlstatus") {
        d->pjl_code = atoi(arg1.c_str());
        std::string online = arg2.substr(0, arg2.find_first_of(" \t"));
        if (!online.empty()) d->pjl_online = upper(online) != "FALSE";
        size_t sp = arg2.find_first_of(" \t");
        if (sp != std::string::npos)
            d->pjl_display = arg2.substr(arg2.find_first_not_of(" \t", sp));
        status_changed(d);
    } else if (cmd == "pjlstatus2") {
        d->pjl_code2 = atoi(arg1.c_str());
        d->pjl_display2 = arg2;
        status_changed(d);
    } else if (cmd == "toner") {
        if (arg1.empty() || arg2.empty()) return -1;
        d->black_toner = arg1;
        d->waste_toner = arg2;
    } else if (cmd == "asset") {
        d->asset = arg;
    } else if (cmd == "back") {
        append_back(d, sim_unescape(arg));
    } else if (cmd == "fill") {
        // n bytes of a counting pattern (k mod 251) on the back channel.
        long n = atol(arg1.c_str());
        if (n <= 0 || n > (16 << 20)) return -1;
        for (long k = 0; k < n; ++k) d->back.push_back(static_cast<uint8_t>(k % 251));
    } else if (cmd == "intr") {
        std::vector<uint8_t> report;
        if (!d->intr_ep || !parse_hex(arg, &report) || report.empty()) return -1;
        d->intr_reports.push_back(report);
    } else if (cmd == "shutdown") {
        // The host controller ends every pending transfer; the device stays.
        usb_sim_kill_pending(d, -ESHUTDOWN);
    } else if (cmd == "discard") {
        if (arg1 == "late") {
            d->late_discard = true;
        } else if (arg1 == "now") {
            d->late_discard = false;
            usb_sim_finish_cancelled(d);
        } else {
            return -1;
        }
    } else if (cmd == "pjl") {
        d->pjl = arg1 != "off";
    } else if (cmd == "dot4") {
        if (usb_sim_dot4_control(d, arg) != 0) return -1;
    } else if (cmd == "vendor" || cmd == "claim" || cmd == "epson" || cmd == "prolific") {
        if (usb_sim_vendor_control(d, cmd, arg) != 0) return -1;
    } else {
        return -1;
    }
    usb_sim_pump(d);
    return 0;
}

int usb_sim_stats(const char* name, UsbSimStats* out) {
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    UsbSimDevice* d = find_printer(name);
    if (!d) return -1;
    UsbSimStats s;
    s.present = d->present;
    s.devnum = d->devnum;
    s.submitted_in = d->submitted_in;
    s.submitted_out = d->submitted_out;
    s.max_pending_out = d->max_pending_out;
    s.reaped = d->reaped;
    s.discarded = d->discarded;
    s.stale_records = d->stale_records;
    s.status_polls = d->status_polls;
    s.device_id_reads = d->device_id_reads;
    s.vendor_requests = d->vendor_requests;
    s.resets = d->resets;
    s.claims = d->claims;
    s.received = d->received;
    s.dot4_credit_violations = usb_sim_dot4_violations(d);
    s.open_files = static_cast<int>(d->files.size());
    for (UsbSimFile* f : d->files) {
        s.completed_unreaped += static_cast<int>(f->completed.size());
        for (auto& u : f->pending) ++(u->endpoint & 0x80 ? s.pending_in : s.pending_out);
    }
    *out = s;
    return 0;
}
