// The parameter store and setting.  Settings survive restarts in one 8192-byte
// flash-backed file, "/etc/params.dat": NUL-terminated key and value texts,
// one pair after another in the order of setting, the rest 0xFF; a later pair
// overrides an earlier one, and the file is compacted when full.
//
// params_init adapts the parameter table to the board and edition and applies
// the store to g_params once at start.  params_set is the one entry through
// which any component changes a setting.  Nothing here waits: every function
// may run in a task or in the kernel context, and the store is opened and
// closed within each call.  Only the kernel's thread calls these functions.
//
// The store survives a power cut at any byte: appends are single writes at
// the end of the pairs (a torn last pair is ignored and later overwritten),
// and every whole-file rewrite (compaction, repair, erase) goes to a new file
// that atomically replaces the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/printer_settings.h"

constexpr size_t PARAM_STORE_SIZE = 8192;

// params_set results.
constexpr int PARAMS_STORED = 0;
constexpr int PARAMS_STORE_FAILED = -1;  // busy storage layer or the file cannot be written
constexpr int PARAMS_REFUSED = -3;       // unknown or hidden key, or a value the row refuses
constexpr int PARAMS_UNCHANGED = -4;     // the value is the one in force: nothing stored

// Port kinds by printer port position, from the board's device type letters.
constexpr uint8_t PORT_KIND_NONE = 0;      // 'E' and unknown letters
constexpr uint8_t PORT_KIND_USB = 1;       // 'U'
constexpr uint8_t PORT_KIND_PARALLEL = 2;  // 'C'
constexpr uint8_t PORT_KIND_SERIAL = 3;    // 'S'
constexpr uint8_t PORT_KIND_EPSON = 8;     // 'B': Epson interface
constexpr uint8_t PORT_KIND_DOT4 = 9;      // 'R': kernel IEEE 1284.4 port
extern uint8_t g_port_kind[PORT_MAX];

// The eth_conf values the configuration page may offer, ended by 7, and
// whether eth_conf is offered at all (0 while the WLAN is the active medium).
constexpr uint8_t ETH_CHOICES_END = 7;
extern uint8_t g_eth_choices[8];
extern uint8_t g_eth_conf_offered;

// --- Start-up (kernel context, from main) ---------------------------------------
// Board and edition visibility, then the store.  0, or -1 when the store could
// not be opened (start-up goes on with the defaults).
int params_init();

// --- Callable from anywhere (never waits) -------------------------------------
// Checks text against the key's row and appends the pair (with the key's
// canonical spelling) to the store; keys that apply at once also update
// g_params.  flag 1 stores the pair even when the value equals the current
// one, as long as the key has no pair in the store yet.
// Returns PARAMS_STORED, PARAMS_UNCHANGED, PARAMS_REFUSED or PARAMS_STORE_FAILED.
int params_set(const char* key, const char* text, int flag);
// What params_set would return for the pair, with nothing stored or applied:
// the same checks of the key, the value and the store, so that a whole file
// can be checked before any of it is stored.
int params_check(const char* key, const char* text, int flag);

// Whether the pairs, stored in order by params_set (flag 0), fit in the store
// together, as params_set makes room (compacting when a pair does not fit at
// the end).  A stored ip_addr counts with its ip_set_by pair when set_by is
// given.  PARAMS_STORED when they fit, PARAMS_REFUSED when the store cannot
// hold them all, PARAMS_STORE_FAILED when it cannot be opened.
int params_fit(const std::vector<std::pair<std::string, std::string>>& pairs, const char* set_by);

// Whether params_set stored a pair since params_init: settings that only a
// restart makes live may be waiting for one.
bool params_stored_since_start();

// The mail signature (nf_smtp_sign) as params_set takes it from a text: the
// two-character sequences \n, \N, \r and \R become line feed and carriage
// return.
std::string params_unescape_signature(const char* text);

// Applies the pairs of a store image to g_params in order.  mode 0: every
// visible key; mode 1: only text keys that apply at once.
void params_apply_store(const uint8_t* image, size_t size, int mode);

// Shows or hides the WLAN keys and eth_conf by the WLAN state (0 no adapter,
// 1 WLAN is the active medium, 2 adapter present while Ethernet is active).
// params_init calls it with 0; the network bring-up calls it again once the
// state is known, and stored settings of keys it shows are applied then.
void params_wlan_visibility(int wlan_state);

// The board's printer port count from the product record, at most 8.
int params_printer_ports();

// --- Listeners of applied settings -------------------------------------------
// Given by the assembly at start-up (none until then; nullptr removes one).
// A text setting that applies at once got new storage: key (the canonical
// spelling) and the text now in the record.  The MIB follows such texts.
void params_on_text_moved(void (*listener)(const char* key, const void* storage));
// The own IPv4 address (ip_addr) may have changed: the MIB rebuilds the
// object that names it.
void params_on_own_address(void (*listener)());
// Tells the own-address listener: params_init at its end, params_set of
// ip_addr, and the IPv4 configuration when it sets the address.
void params_own_address_changed();

// --- Storage layer ------------------------------------------------------------
// One user at a time: the parameter store or a firmware image being received.
constexpr int STORAGE_PARAMS = 0x80;
constexpr int STORAGE_IMAGE = 0x40;
int storage_claim(int mode);  // 0, or -1 when in use
void storage_release();
int storage_open_count();  // 0 or 1: the main loop's sleep test reads it

// --- Shut-down ------------------------------------------------------------------
// Takes the storage layer for the store and keeps it: params_set fails with -1
// from then on.  0, or -1 while another user holds it.
int params_store_hold();
// Factory defaults: the whole store becomes 0xFF.  0, or -1 on a write failure.
int params_store_erase();
// Gives the layer back (after params_store_hold).
void params_store_release();
