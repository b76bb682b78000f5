// The printer core that every simulated printer of the host board stands on,
// whatever its port (USB, parallel, the kernel 1284.4 node): its device ID,
// the file of what it printed, its back channel with the PJL responder, and
// its IEEE 1284.4 peer (board/sim/dot4_sim_peer.h).  The port simulations
// keep their own lines, modes and faults and hand the core what the host
// wrote; the core answers on `back`, which the port reads out as it can.
//
// Control commands the core answers (after "<name>"):
//   pjlstatus <code> [TRUE|FALSE [display]]  the PJL status (sent at once with
//                                             USTATUS DEVICE on)
//   pjlstatus2 <code> [display]               the second status code and display
//   toner <black> <waste> | asset <text>      the answers to INFO KCONFIG, KASSETNUM
//   back <text>   (escapes \r \n \f \t \e \\ \xNN) bytes on the back channel
//   fill <n>      n bytes of a counting pattern on the back channel
//   epsonstatus <text>  (escapes as for back) an Epson printer's status text:
//                 the remote-mode status request (ESC "(R" ... "ST" 02 00 00
//                 01) is answered with "@BDC ST2" CR LF, the text's 16-bit
//                 length (low byte first) and the text; empty: no answer
//   pjl on|off    the PJL responder
//   dot4 <command> the 1284.4 peer's commands
// Not thread-safe: the caller holds its simulation's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

struct Dot4SimPeer;
struct SimCommand;

struct SimPrinterCore {
    std::string name;
    std::string file_base;  // its files without ending: <base>.out, <base>.log ("" for none)
    std::string device_id;
    std::string product, serial;  // as INFO ID and INFO CONFIG tell them
    std::deque<uint8_t> back;     // back-channel bytes not yet read
    bool pjl = true;              // the PJL responder answers
    int out_fd = -1;              // <base>.out, opened at the first byte printed
    long long received = 0;       // bytes printed
    std::shared_ptr<Dot4SimPeer> dot4;
    std::string epson_status;  // answers the remote-mode status request when set
    std::string epson_tail;    // the last printed bytes that may begin that request

    // PJL responder.
    bool pjl_mode = false;  // after a UEL, until a line that is no PJL line
    std::string pjl_line;
    size_t uel_match = 0;
    bool ustatus_device = false, ustatus_job = false, ustatus_page = false;
    int pjl_code = 10001;
    int pjl_code2 = 0;
    bool pjl_online = true;
    std::string pjl_display = "READY";
    std::string pjl_display2;  // sent as DISPLAY2 when not empty
    std::string black_toner = "FULL", waste_toner = "NOTFULL";
    std::string asset = "SIM-ASSET";
    int toner_capacity = 8;
    int pagecount = 0;
    bool in_job = false;
    std::string job_name;
    int job_pages = 0;
};

void sim_core_log(SimPrinterCore* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Print data: appended to the output file and fed to the PJL responder.
void sim_core_print(SimPrinterCore* c, const uint8_t* p, size_t n);
// Back-channel bytes of the printer: on the 1284.4 print channel while a
// session runs, else raw on `back`.
void sim_core_back(SimPrinterCore* c, const std::string& bytes);
// A condition of the printer that the PJL status tells: "paperout",
// "paperin", "offline" or "online" (others are none of its business).
void sim_core_condition(SimPrinterCore* c, const std::string& what);
// Gives the printer a 1284.4 peer of the variant and, unless keep_id, the
// device ID that selects it; print data of the session goes to deliver, an
// EPSON-CTRL request to epson_ctrl (may be empty).  false for an unknown one.
bool sim_core_dot4_attach(SimPrinterCore* c, const std::string& variant, bool keep_id,
                          std::function<void(const uint8_t*, size_t)> deliver,
                          std::function<std::string(const std::string&)> epson_ctrl = {});
// One of the core's control commands: 0 done, -1 refused, 1 not the core's.
int sim_core_control(SimPrinterCore* c, const SimCommand& cmd);
// Closes the output file.
void sim_core_close(SimPrinterCore* c);
