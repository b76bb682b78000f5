// Key and certificate generation.
//
// The device makes its own RSA key and either a self-signed server
// certificate or a certificate request from the fields of the current
// `CertInfo` record.  It does so once at the first start, in task
// "certgenerator", and again when an administrator asks for it.  A
// generation runs to its end without yielding.  The new files are written
// beside the old ones and renamed into place only when all are written, the
// key last, so a failed generation leaves the old key and certificate as
// they were.
#pragma once

#include <cstddef>
#include <cstdint>

struct CertInfo;

// The build defaults of the first certificate (data/cert_defaults.cpp).
struct CertDefaults {
    const char* country;  // two letters
    const char* state;
    const char* locality;
    const char* organisation;
    const char* mail;
};
extern const CertDefaults g_cert_defaults;

// The self-signed certificate of the first start runs this long from the
// product record's date: the board has no clock of its own at that point, and
// a certificate that ran out before the device was first switched on would
// make every TLS client refuse it.  Certificates made from the certificate
// page keep the dates given there.
constexpr int CERT_FIRST_VALIDITY_YEARS = 20;
constexpr int CERT_SAN_TEXT = 80;  // "DNS:%s,IP:%s", at most 79 characters

// The certificate serial: hw_project, year, month and serial number as
// binary-coded decimal nibbles (302, 2021, 5, 1234 read 0x3022021051234).
uint64_t cert_serial(uint32_t hw_project, uint32_t year, uint32_t month, uint32_t serial_no);

// --- Task only (a generation holds the processor until it ends) ----------------
// Runs the accepted generation (state 2) of the current record: state 3,
// then 4.  Otherwise nothing.
void cert_generate_pending();
// The generation itself; its outcome shows only in the files written.  It
// runs in a child process when one can be made; a child that gives no whole
// answer in time is killed and the generation runs in the program itself.
void cert_generate(CertInfo* record);
// How long the child may take (tests shorten it).
void cert_generate_child_deadline(int ms);
// Task "certgenerator": the first key and certificate from the defaults.
void certgenerator(intptr_t arg1, intptr_t arg2);

// --- Anywhere ---------------------------------------------------------------------
// Creates task "certgenerator" (stack 4096); its id, or -1.
int certgenerator_start();
// The default subject alternative names, "DNS:%s,IP:%s" with the device's
// own address (at most size - 1 characters).
void cert_default_san(char* out, size_t size);
// Fills a record with the defaults of the first start (validity from the
// product's year and month, CERT_FIRST_VALIDITY_YEARS long; the SAN names the
// device's address).
void cert_defaults_fill(CertInfo* record);
