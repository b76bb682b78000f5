// Product identity: the board file "/proc/product_params", the edition
// switches and the program's release word.
#include "core/product.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "core/utils.h"

// The release of this build: 10.4, build 1.
constexpr uint32_t SOFTWARE_RELEASE = (10u << 24) | (4u << 16) | 1u;

// Filled by product_params_read; editions_select, version_path and the board tests read its
// hw_project and production fields.
ProductRecord g_product;
EditionFlags g_editions;
// Starts as release 10.4, build 1; software_release_repair only fills a major or minor number that
// is 0.
SoftwareParams software_params = {SOFTWARE_RELEASE};

#ifndef PRINTSRV_VERSION_SUFFIX
#define PRINTSRV_VERSION_SUFFIX ""
#endif
const char* g_version_suffix = PRINTSRV_VERSION_SUFFIX;

// Formats into one static buffer, so each call overwrites the text an earlier caller still holds.
// Example: word (10<<24)|(4<<16)|1 with an empty suffix gives "10.4.1"; with suffix "x" it gives
// "10.4.1-x". The build is the low 16 bits, and the suffix is cut at 60 characters.
const char* software_version_text() {
    static char text[96];
    uint32_t r = software_params.software_release;
    const char* suffix = g_version_suffix ? g_version_suffix : "";
    snprintf(text, sizeof text, "%d.%d.%d%s%.60s", static_cast<int>(r >> 24),
             static_cast<int>((r >> 16) & 0xff), static_cast<int>(r & 0xffff), suffix[0] ? "-" : "",
             suffix);
    return text;
}

namespace {

constexpr size_t LINE_MAX_CHARS = 1023;

// Copies a text value into a product field; the field keeps its terminator
// whatever the value's length.
void product_copy_text(char* field, const char* value) {
    // strncpy adds no terminator when the value has 127 or more characters, so the next line sets
    // one.
    strncpy(field, value, PRODUCT_TEXT - 1);
    field[PRODUCT_TEXT - 1] = '\0';
}

// Up to eight two-digit hexadecimal bytes, one every third character.
void parse_ethaddr(uint8_t* out, const char* value) {
    size_t len = strlen(value);
    // Byte i needs characters 3i and 3i+1. Example: "00:11:22:33:44:55" has 17 characters, so i=5
    // passes (17 <= 17) and i=6 stops (20 > 17), giving six bytes. The separators are not checked,
    // and later bytes keep their zeroes.
    for (size_t i = 0; i < 8 && 3 * i + 2 <= len; ++i) {
        int hi = hex_value(value[3 * i]);
        int lo = hex_value(value[3 * i + 1]);
        // A non-hex digit ends the parse; the bytes already set stay.
        if (hi < 0 || lo < 0) break;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
}

// A pointer to a member lets one loop store into any numeric field by key.
struct NumberKey {
    const char* key;
    uint32_t ProductRecord::*field;
};

const NumberKey number_keys[] = {
    {"network_type", &ProductRecord::network_type},
    {"phy0_addr", &ProductRecord::phy0_addr},
    {"printer_ports", &ProductRecord::printer_ports},
    {"usb_ports_phy", &ProductRecord::usb_ports_phy},
    {"hw_major", &ProductRecord::hw_major},
    {"hw_minor", &ProductRecord::hw_minor},
    {"hw_project", &ProductRecord::hw_project},
    {"year", &ProductRecord::year},
    {"month", &ProductRecord::month},
    {"serial_no", &ProductRecord::serial_no},
    {"creation_time", &ProductRecord::creation_time},
};

bool starts_with(const char* line, const char* key) {
    // A prefix match: a longer key such as "yearly" also matches "year".
    return strncmp(line, key, strlen(key)) == 0;
}

// The key part (before '=') contains the name somewhere.
bool key_contains(const char* line, const char* eq, const char* name) {
    const char* at = strstr(line, name);
    return at && at < eq;
}

// Lines without '=' are skipped. Keys are tried in a fixed order: the two names, then ethaddr0
// anywhere in the key, then the numeric keys, then device_types anywhere in the key.
void apply_line(ProductRecord* r, char* line) {
    char* eq = strchr(line, '=');
    if (!eq) return;
    const char* value = eq + 1;
    if (starts_with(line, "product_name")) {
        product_copy_text(r->product_name, value);
    } else if (starts_with(line, "default_name")) {
        product_copy_text(r->default_name, value);
    } else if (key_contains(line, eq, "ethaddr0")) {
        parse_ethaddr(r->ethaddr0, value);
    } else {
        for (const NumberKey& k : number_keys) {
            if (starts_with(line, k.key)) {
                // Base 10; a value without leading digits stores 0.
                r->*k.field = static_cast<uint32_t>(strtoul(value, nullptr, 10));
                return;
            }
        }
        // Overwrites printer_ports, so whichever of the two lines comes later in the file wins.
        // Example: "device_types=PPU" gives 3 printer ports and 1 USB port.
        if (key_contains(line, eq, "device_types")) {
            product_copy_text(r->device_types, value);
            uint32_t letters = 0, usb = 0;
            for (const char* p = r->device_types; *p; ++p) {
                if (isalpha(static_cast<unsigned char>(*p))) ++letters;
                if (*p == 'U') ++usb;
            }
            r->printer_ports = letters;
            r->usb_port_count = usb;
        }
    }
}

}  // namespace

void product_params_read(ProductRecord* record) {
    // Zeroed before the open, so a missing file leaves every field 0.
    memset(record, 0, sizeof *record);
    FILE* f = fopen(board_path("/proc/product_params").c_str(), "r");
    if (!f) return;
    char line[LINE_MAX_CHARS + 1];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        } else if (!feof(f)) {
            // Longer than a line may be: the rest of it is not a line of its own.
            int c;
            // The rest of an over-long line is dropped; its first 1023 characters are still
            // applied as one line.
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        // Removes the CR of a CRLF line ending so values carry no trailing CR.
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        apply_line(record, line);
    }
    fclose(f);
}

void editions_init() {
    memset(&g_editions, 0, sizeof g_editions);
    g_editions.foreign_printer = 1;
}

void editions_select() {
    uint32_t hw = g_product.hw_project;
    // Only sets flags and never clears them, so editions_init must run first.
    if (hw == HW_NUV) g_editions.nuv = 1;
    if (hw == HW_TESSANE_A || hw == HW_TESSANE_B || hw == HW_TESSANE_C) g_editions.tessane = 1;
}

void software_release_repair() {
    uint32_t& rel = software_params.software_release;
    // The OR works because the repaired field is 0. Example: a word holding only build 1 becomes
    // 10.4.1, with two lines printed.
    if ((rel >> 24) == 0) {
        rel |= 10u << 24;
        printf("%s fix software_params.software_release %d\n", "main", 10);
    }
    if (((rel >> 16) & 0xff) == 0) {
        rel |= 4u << 16;
        printf("%s fix software_params.software_release %d\n", "main", 4);
    }
}

int version_path(char* buffer, size_t size) {
    if (size == 0) return 0;
    const ProductRecord& p = g_product;
    uint32_t rel = software_params.software_release;
    int n = snprintf(buffer, size, "/%d/%d/%d/%d/-/%d.%d/%d/%d.%d/", static_cast<int>(p.hw_project),
                     static_cast<int>(rel >> 24), static_cast<int>((rel >> 16) & 0xff),
                     static_cast<int>(rel & 0xffff), static_cast<int>(p.year),
                     static_cast<int>(p.month), static_cast<int>(p.serial_no),
                     static_cast<int>(p.hw_major), static_cast<int>(p.hw_minor));
    if (n < 0) return 0;
    // snprintf returns the length it would have written, so a cut result is reported as size - 1,
    // the length actually stored.
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

int edition_label_modes() {
    return (!g_editions.tessane && !g_editions.nuv) ? 1 : 0;
}

bool board_has_status_led() {
    return g_product.hw_project == HW_TESSANE_B || g_product.hw_project == HW_NUV;
}

bool board_has_port_leds() {
    return g_product.hw_project == HW_PORT_LEDS_A || g_product.hw_project == HW_PORT_LEDS_B;
}
