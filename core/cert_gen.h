// Key and certificate generation.
//
// The device makes its own RSA key and either a self-signed server
// certificate or a certificate request from the fields of the current
// `CertInfo` record.  It does so once at the first start, in task
// "certgenerator", and again when an administrator asks for it.  The key
// is made by the program's own binary started anew in its generating mode
// (cert_child_main); the task waits for it in ticks, so the main loop and the
// other tasks run meanwhile and a stop request ends the wait (and the child)
// at once.  The new files are written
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

// The first argument of the generating mode of the program's binary.
constexpr const char* CERT_CHILD_MODE = "--make-key";

// --- Start-up -----------------------------------------------------------------------
// The program started for the generating child (the assembly gives the
// program's own binary); none (nullptr, the default): every key is made in
// the program.
void cert_generate_set_child_program(const char* path);

// --- Task only (waits in ticks; in the kernel context it polls instead) -------------
// Runs the accepted generation (state 2) of the current record: state 3,
// then 4.  Otherwise nothing.
void cert_generate_pending();
// The generation itself; its outcome shows only in the files written.  It
// runs in a child when one can be started.  A child that gives no whole
// answer, or none within its bound (one minute for 2048 bits, growing with
// the cube of the size; CERT_CHILD_SECONDS on the host board), is killed by
// its pid and the key is made in the program, which gives the other tasks a
// turn every 20 ms meanwhile.  When the program is stopping, the child is
// killed and the old files stay.
void cert_generate(CertInfo* record);
// The child's bound in milliseconds (tests shorten it); negative: by the
// key size, as above.
void cert_generate_child_deadline(int ms);
// The stop sequence: kills and reaps the generating child, if one runs.
void cert_generate_stop();

// --- The generating mode (main, before anything else) --------------------------------
// Makes the key and certificate or request of the order on the command line
// (argv[1] is CERT_CHILD_MODE) and writes them to standard output; never
// returns.  It touches no board file and no network.  The host board can
// hold it for CERT_CHILD_HOLD_SECONDS before it begins.
[[noreturn]] void cert_child_main(int argc, char** argv);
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
