// Product identity and editions.
//
// One firmware build serves several boards and brandings.  The board says what
// it is in "/proc/product_params"; that is kept in the one `ProductRecord`,
// the branding switches `EditionFlags` follow from its project number, and
// the program's own version is `software_params.software_release`.  Everything
// that varies by board or edition reads these records directly and keeps no
// copy.  All of it is filled by the static initialisation sequence, before any
// other module runs; the functions here never wait and may run anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PRODUCT_TEXT = 128;  // size of each text field, terminator included

struct ProductRecord {
    uint32_t hw_project;
    uint32_t hw_major;
    uint32_t hw_minor;
    char product_name[PRODUCT_TEXT];
    char default_name[PRODUCT_TEXT];
    uint8_t ethaddr0[8];  // the first 6 bytes are the board's Ethernet address
    uint32_t network_type;
    uint32_t phy0_addr;
    uint32_t printer_ports;
    uint32_t usb_port_count;
    uint32_t usb_ports_phy;
    char device_types[PRODUCT_TEXT];  // one letter per printer port
    uint32_t year;
    uint32_t month;
    uint32_t serial_no;
    uint32_t creation_time;
};

// Branding switches, 15 bytes; members not named here are never set.
struct EditionFlags {
    uint8_t reserved0[2];
    uint8_t nuv;              // 2: the Nuv edition (board 314)
    uint8_t foreign_printer;  // 3: the printer is not one of the edition maker's own
    uint8_t reserved4[5];
    uint8_t tessane;         // 9: the Tessane edition (boards 297, 298, 302)
    uint8_t printer_kind_a;  // 10: set by the printer maker recognition
    uint8_t printer_kind_b;  // 11: set by the printer maker recognition
    uint8_t reserved12[3];
};
static_assert(sizeof(EditionFlags) == 15);

struct SoftwareParams {
    uint32_t software_release;  // major bits 31-24, minor 23-16, build 15-0
};

// Board project numbers the program tests.
constexpr uint32_t HW_TESSANE_A = 297;
constexpr uint32_t HW_TESSANE_B = 298;
constexpr uint32_t HW_TESSANE_C = 302;
constexpr uint32_t HW_PORT_LEDS_A = 303;
constexpr uint32_t HW_PORT_LEDS_B = 304;
constexpr uint32_t HW_NUV = 314;

extern ProductRecord g_product;

// The board's own Ethernet address: the first 6 bytes of ethaddr0.
inline const uint8_t* own_mac() {
    return g_product.ethaddr0;
}
extern EditionFlags g_editions;
extern SoftwareParams software_params;
// The program's version text: the release word as "%d.%d.%d", followed by
// "-" and a suffix in a developer build.
extern const char* g_version_suffix;
const char* software_version_text();

// Zeroes the record and fills it from the board file "/proc/product_params";
// a missing file leaves it zero.  Text values longer than a field are cut so
// that every field stays terminated.
void product_params_read(ProductRecord* record);

// Static initialisation: all switches 0 but foreign_printer, which is 1.
void editions_init();
// Sets nuv and tessane from the board's project number (the parameter
// start-up relies on them being set; calling it again changes nothing).
void editions_select();

// Start-up repair of a release word without major or minor number: a major
// of 0 becomes 10, a minor of 0 becomes 4, each repair printed.
void software_release_repair();

// "/%d/%d/%d/%d/-/%d.%d/%d/%d.%d/" with the board, release and production
// data; returns the length written (cut to size - 1).
int version_path(char* buffer, size_t size);

// 1 in the maker's own edition (neither Tessane nor Nuv), else 0.
int edition_label_modes();

// Board tests used by the LED and board-state code.
bool board_has_status_led();  // boards 298 and 314
bool board_has_port_leds();   // boards 303 and 304
