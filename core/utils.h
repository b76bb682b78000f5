// Address texts, small text and file helpers shared by many modules.
//
// The address texts live in rotating static buffers (four per helper), so up
// to four results of one helper can appear in one formatted line; a result
// stays valid until that helper has been called four more times.  The file
// helpers take board paths ("/etc/life") and keep the boot counters and marker
// files.  Nothing here waits: all of it may run in a task or in the kernel
// context.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// IPv4 address (4 bytes in network order, as in in_addr.s_addr) as
// "%d.%d.%d.%d", or "%03d.%03d.%03d.%03d" when padded is nonzero.
const char* ip_text(uint32_t address, int padded);
// The same into the caller's buffer of at least 16 bytes; returns the length.
int ip_format(uint32_t address, char* buffer, int padded);
// Six bytes as "%02x:%02x:%02x:%02x:%02x:%02x".
const char* mac_text(const uint8_t* address);

// An IPv4 or IPv6 socket address as text, with the port when with_port is
// nonzero (":port" after IPv4 forms, ".port" after a real IPv6 address).
// IPv4-mapped and IPv4-compatible IPv6 addresses read as the IPv4 address.
// One static buffer, overwritten by every call; "" for other families.
const char* sock_ntop(const struct sockaddr* address, int with_port);
// Copies an IPv4 (16 bytes) or IPv6 (28 bytes) socket address by the
// source's family; other families copy nothing.
void sockaddr_copy(struct sockaddr* destination, const struct sockaddr* source);
// The port in network byte order for IPv4 and IPv6, -1 for other families.
int sockaddr_port(const struct sockaddr* address);
// 1 when the IPv4 address (network order) lies in 169.254.0.0/16.
int ip_is_linklocal(uint32_t address);
// The value of a hexadecimal digit (either case), -1 for any other character.
int hex_value(char c);
// 1 when number occurs in a list of decimal numbers separated by commas.
int number_list_contains(const char* list, int number);

// A NUL that a peer sent inside a text (a form value, a mail line) cannot
// stand in a C string, which would end there and keep the text cut short.
// It is read as NUL_STAND_IN (SUB, the character for one that cannot stand),
// a control character that every check of a text refuses as it refuses the
// others, so the text is refused whole.  text_nul_stand_in replaces each NUL
// of the first length bytes of text.
constexpr char NUL_STAND_IN = '\x1A';
void text_nul_stand_in(char* text, size_t length);

// A text a peer sent (a job or user name, a file or queue name, a mail
// address, a server's reply) made safe for one log line: control characters
// become "\r", "\n", "\t" or "\xNN", and a backslash or double quote gets a
// backslash before it, so the text can neither start a line of its own nor
// close the quotes around it.  Bytes from 0x80 on stay as they are (UTF-8).
// A result longer than LOG_TEXT_MAX bytes is cut and ends in "...".  Rotating
// static buffers as for the address texts; null reads as "".
constexpr size_t LOG_TEXT_MAX = 520;
const char* log_text(const char* text);
// The same for the first length bytes of text (which need not end in a NUL).
const char* log_text_n(const char* text, size_t length);

// How a host setting's text reads.  Only a text of digits and dots is an
// IPv4 literal: four decimal numbers of 0 to 255 (leading zeros allowed, as
// in the padded stored form "010.001.002.003"), nothing before or after
// them.  Any other text of digits and dots is malformed and never a name;
// every other text is a name (or an IPv6 literal) for the resolver.
enum HostTextKind { HOST_EMPTY = 0, HOST_IPV4 = 1, HOST_NAME = 2, HOST_MALFORMED = 3 };
// The kind of text; for HOST_IPV4 the address (network order) into *ipv4
// when it is not null.
int host_text_kind(const char* text, uint32_t* ipv4);

// Counter files hold decimal text.  Reads up to 80 bytes, drops one trailing
// newline and stores the value; 1 when the file could be read, else 0 with
// *out = 0 (also for an empty file).
int counter_file_read(const char* path, int* out);
// Creates or truncates the file (mode 0644) and writes "%d"; 1 on success,
// else the system error is printed with the path and the result is 0.
int counter_file_write(const char* path, int value);
// Writes text to the file (created or truncated); 1 on success, else the
// system error is printed with the path and the result is 0.
int write_file(const char* path, const char* text);
// 1 when the file exists, else 0; an existing file that group or others may
// read or write is narrowed to mode 0600.
int file_check_private(const char* path);
// 1 when the board path exists.
int file_exists(const char* path);
// Writes all len bytes at offset at, going on after partial writes and
// interrupts; false on an error or a write that takes nothing.  Safe from
// any thread.
bool pwrite_all(int fd, const void* data, size_t len, off_t at);
// Syncs the directory that holds the file at path (a host path), so that a
// file just created is still there after a power cut; false when it could
// not be synced.
bool sync_directory(const char* path);
