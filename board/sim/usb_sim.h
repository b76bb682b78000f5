// The host board's simulated usbfs with simulated USB printers.
//
// Behind the device seam the usbfs nodes behave as the kernel's: every device
// has a file "<usbfs>/BBB/DDD" whose read() gives its descriptors, and the
// usbdevfs ioctls of <linux/usbdevice_fs.h> (control transfers, URB submit,
// reap and discard, claim, reset, connection info, hub port info) act on it.
// A finished URB makes the node's descriptor writable, as on the board.
//
// Board files (all under the board root):
//   /sim/usb/printers       placement, one printer per line (written by the runner)
//   /sim/usb/control        FIFO of control commands (made by the simulation)
//   /sim/usb/<name>.out     every byte the printer took on its bulk OUT endpoint
//   /sim/usb/<name>.log     one line per request the printer saw
// The usbfs directory is USB_DEVFS_PATH, else "/dev/bus/usb" (board paths).
//
// Placement line:  <name> [key=value ...] [id=<device ID to the end of the line>]
//   bus=3 port=1        bus number and root-hub port (1-based) it hangs on
//   hub=<n>             behind a 4-port hub on that root port, at hub port n (1-based)
//   vid=0x1209 pid=0x5050 protocols=2 (list, e.g. 1,2,3: one alternate setting each)
//   pjl=on|off          answer PJL queries on the back channel (default on)
//   mfg= product= serial=   string descriptors (UTF-8; quotes allowed)
//   plugged=yes|no      present at start (default yes)
//   devdesc=<hex> config=<hex>   raw descriptors in place of the generated ones
//   dot4=hp|epson|osva  an IEEE 1284.4 peer, with a device ID that selects it
//   intr=on             each setting also has an interrupt IN endpoint 0x83
//
// Control commands (one per line): "<name> <command> [arguments]"
//   unplug | plug | replug (new device number)
//   write accept | hold | release | stall | eproto [n] | short <bytes> [n]
//   devid normal | empty [ms] | one | oversize | fail | set <text>
//   portstatus <byte> | paperout | paperin | offline | online
//   pjlstatus <code> [TRUE|FALSE] [display text]
//   pjlstatus2 <code> [display text]   CODE2 and DISPLAY2 of the status replies
//   toner <black level> <waste level>  what INFO KCONFIG reports (LOW, FULL, 37, ...)
//   asset <text>        the asset number that DINQUIRE KASSETNUM reports
//   back <text>   (escapes \r \n \f \t \\ \xNN) queue bytes on the back channel
//   pjl on | off
//   discard late | now   discarded URBs finish only on "now" (as unlinks may)
//   fill <n>            queue n back-channel bytes, byte k being k mod 251
//   intr <hex>          queue one report for the interrupt IN endpoint
//   shutdown            every pending URB ends with -ESHUTDOWN; the device stays
//   vendor fail <request> | claim fail [n] | epson entry ... | prolific regs <hex>
//                       the makers' set-ups (board/sim/usb_sim_vendor.h)
// Only this file's functions are the interface; everything runs on the host
// board only.  A control thread reads the FIFO; all state is under one mutex.
#pragma once

#include <cstdint>

// Lays out the usbfs tree from the placement file of the current board root
// and starts reading the control FIFO.  0, or -1 when there is no placement
// file (then there is no usbfs).  A second call for the same board root does
// nothing, even when USB_DEVFS_PATH changed in between.
int usb_sim_start();
// Stops the control thread and forgets every simulated device; open nodes
// then answer ENODEV.  Tests call it between cases.
void usb_sim_stop();
// Applies one control command at once, as if read from the FIFO; 0, or -1
// when the command or the printer is unknown.
int usb_sim_control(const char* line);

// What a simulated printer has seen, for tests.
struct UsbSimStats {
    int present = 0;
    int devnum = 0;
    int submitted_in = 0;
    int submitted_out = 0;
    int pending_in = 0;   // read URBs submitted and not finished
    int pending_out = 0;  // write URBs submitted and not finished
    int max_pending_out = 0;
    int completed_unreaped = 0;
    int reaped = 0;
    int discarded = 0;
    int stale_records = 0;    // URB records reused or changed while the "kernel" held them
    int status_polls = 0;     // GET_PORT_STATUS
    int device_id_reads = 0;  // GET_DEVICE_ID
    int vendor_requests = 0;
    int resets = 0;
    int claims = 0;
    int open_files = 0;
    long long received = 0;          // bytes taken on bulk OUT
    int dot4_credit_violations = 0;  // 1284.4 packets the host sent without credit
};
// 0, or -1 when no printer has that name.
int usb_sim_stats(const char* name, UsbSimStats* out);
