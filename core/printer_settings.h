// The settings records of the logical printers lp1..lp8 and of the printer
// ports pp1..pp8 as the parameter record holds them (g_params.lp[] and
// g_params.pp[], core/param_record.h), with their counts and the print modes.
// The ports (ports/logical_printer.h) act on them; the parameter table only
// stores them.
#pragma once

#include <cstdint>

constexpr int PORT_MAX = 8;
constexpr int LP_COUNT = 8;  // logical printers lp1..lp8

// Print modes of a logical printer (and of the parameter sp_mode).
constexpr uint8_t LP_MODE_ASCII = 0;
constexpr uint8_t LP_MODE_POSTSCRIPT = 1;
constexpr uint8_t LP_MODE_QUILLON = 2;
constexpr uint8_t LP_MODE_AUTO = 5;
constexpr uint8_t LP_MODE_DATAMAX = 6;
constexpr uint8_t LP_MODE_TESSANE_Z = 7;

// One logical printer, keys lp<N>_...: a row of the parameter record
// (g_params.lp[], core/param_record.h).  The field order is the layout.
struct LogicalPrinter {
    uint8_t prt_port;        // physical port position 0..7
    uint8_t mode;            // banner page mode, LP_MODE_*
    const char* job_start;   // sent at the start of every job (backslash escapes)
    const char* job_end;     // sent at the end of every job (backslash escapes)
    const char* search;      // up to 16 search strings separated by ";;"
    const char* replace;     // the matching replacements separated by ";;"
    uint8_t crlf;            // insert CR before every LF
    uint8_t hexdump;         // print the data as a hex dump
    uint8_t banner;          // LPD and mail printing put a banner page first
    uint8_t ascii_ps;        // convert text to PostScript
    uint16_t tcp_port;       // raw TCP print port
    uint8_t binary_ps;       // jobs use the PostScript binary protocol
    uint8_t datamax;         // no key: set only while the service page prints
    uint8_t tessane_z;       // no key: set only while the service page prints
    uint8_t escpage_frame;   // no key: set only while the service page prints
    const char* prt_name;    // printer name announced by protocols
    const char* prt_class;   // printer class
    const char* prt_driver;  // driver name announced to clients
};

// One printer port's configuration, keys pp<N>_... (g_params.pp[]).
struct PortConfig {
    uint8_t ieee1284_4;       // _1284_4: try an IEEE 1284.4 session
    uint8_t pjl;              // _pjl: run a PJL status monitor
    uint8_t ecp;              // _ecp: parallel port, ECP and reverse channel
    uint8_t panel;            // _panel: kernel 1284.4 port, panel access
    uint32_t critical_error;  // _critical_error: status bits that refuse new jobs
    uint16_t port_mode;       // _port_mode: 0 bidirectional, 1 unidirectional
    const char* rdzv_name;    // _rdzv_name: rendezvous name
    uint8_t rev_imm;          // _rev_imm: parallel port, read reverse channel at once
    uint16_t compat_poll;     // _compat_poll: parallel port nibble poll interval
    uint16_t strobe;          // _strobe: parallel port strobe time
    uint16_t sethold;         // _sethold: parallel port set-up and hold time
    uint16_t wq_limit;        // _wq_limit: write queue limit
    uint16_t rq_limit;        // _rq_limit: read queue limit
    int32_t baudrate;         // _baudrate: serial port
    const char* parity;       // _parity: serial port
    uint16_t databits;        // _databits: serial port
    uint16_t stopbits;        // _stopbits: serial port
    const char* flowcontrol;  // _flowcontrol: serial port
    uint16_t fifolevel;       // _fifolevel: serial port
};
