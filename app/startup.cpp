// The program's start: static initialisation, start-up and the main loop.
#include "app/startup.h"

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "app/button.h"
#include "app/hooks.h"
#include "board/board.h"
#include "core/buffer.h"
#include "core/cert_gen.h"
#include "core/cert_store.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/shutdown.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/arp.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "ports/job_scanner.h"
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "services/notify.h"
#include "snmp/agent.h"

namespace {

constexpr int IP_SET_BY_COMMAND_LINE = 5;
constexpr int BOARD_STATE_RUNNING = 3;
constexpr int BOARD_STATE_RUNNING_STATUS_LED = 0x403;
const char* const BANNER = "\n#################### S T A R T ###################\n";

const char* const USAGE =
    "usage: %s \n\t\t [-d debug_flags]\n\t\t [-i interface] default:%s\n\t\t [-w "
    "wlan_interface] default:%s\n\t\t [-W force wlan interfaces as primary\n\t\t [-o "
    "logfile]\n\t\t [-I <ip-addr>]\n\t\t [-p <http-port, default:%d>]\n\t\t [-P <https-port, "
    "default:%d>]\n\t\t [-x i386 free global paramater]\n\t\t [-y i386 free global "
    "paramater]\n\t\t [-s i386 print SPage]\n\t\t [-S i386 print long SPage]\n";

// --- Start-up steps -----------------------------------------------------------

void route_ordinary_signals() {
    signal(SIGINT, on_signal);
    signal(SIGUSR1, on_signal);
    signal(SIGUSR2, on_signal);
    signal(SIGPIPE, on_signal);
}

void button_probe() {
    int fd = dev_open("/dev/button0", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    g_has_button = 1;
    dev_close(fd);
}

void gpio_open() {
    g_gpio_fd = dev_open("/dev/gpio", O_WRONLY);
    if (g_gpio_fd < 0) perror("open(\"/dev/gpio\")");
}

void board_state_set() {
    int32_t state = board_has_status_led() ? BOARD_STATE_RUNNING_STATUS_LED : BOARD_STATE_RUNNING;
    gpio_request(GPIO_SET_BOARD_STATE, &state);
}

void board_dirs_create() {
    for (const char* dir : {"/etc/certs", "/var/tmp"}) {
        if (mkdir(board_path(dir).c_str(), 0744) != 0 && errno != EEXIST) perror(dir);
    }
}

// Task "certgenerator" makes the server key and certificate when one of them
// is missing and no certificate request waits.  The test also narrows the
// mode of an existing key or certificate file.
void certgenerator_check() {
    int have_key = file_check_private("/etc/certs/cert_pkey.pem");
    int have_cert = file_check_private("/etc/certs/cert_srv.pem");
    if ((have_key && have_cert) || file_check_private("/etc/certs/cert_req.pem")) return;
    certgenerator_start();
}

void ip_option_apply(const char* text) {
    uint32_t address;
    if (text && parse_ip_option(text, &address)) ip_setaddr(address, 1, IP_SET_BY_COMMAND_LINE);
}

void status_led_set() {
    if (board_has_status_led()) led_set(1, 1);
}

}  // namespace

// --- Static initialisation ---------------------------------------------------

void static_init_all() {
    // 0. the hooks that the assembly gives the floors below
    assembly_hooks_install();
    // 1. raw frames: the counter and state area is static; raw_area_init resets it
    // 2. process frame: the log stream; output goes out line by line, so a
    //    log file shows start-up as it happens
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_log = stdout;
    // 3. timers
    timer_static_init();
    // 4. process frame: product record, editions and the parameter record's
    //    factory defaults
    product_params_read(&g_product);
    editions_init();
    editions_select();
    params_defaults_load();
    ui_edition_select(g_editions.nuv       ? UI_EDITION_NUV
                      : g_editions.tessane ? UI_EDITION_TESSANE
                                           : UI_EDITION_VYR);
    // 5. task kernel
    task_static_init();
    // 6. interfaces
    net_static_init();
    // 7. port manager (its records are static)
    // 8. IPv4 start, ARP and link-local addresses
    ipv4_static_init();
    arp_static_init();
    // 9. firmware images: the writer's state and progress are static
    // 10. the global pool of 32632-byte buffers
    pool_init(&g_buf_pool, GLOBAL_POOL_BUFFER_SIZE);
    // 11. poll manager: empty sets and lists
    connmgr_init(&g_connmgr);
    // 12 and later: the binary protocol's job-stream scanners; the other later
    // modules keep static records that their definitions set
    job_scanners_static_init();
}

// --- Start-up --------------------------------------------------------------------

void boot_counters_update() {
    int life = 0, crash = 0, alive = 0;
    counter_file_read("/etc/life", &life);
    counter_file_read("/etc/crash", &crash);
    if (!counter_file_write("/etc/life", life + 1))
        fprintf(stderr, "*** ERROR can't write %s ***\n", "/etc/life");
    // A marker left by the last run means it ended without an orderly stop.
    if (file_exists("/tmp/alive") && !counter_file_write("/etc/crash", crash + 1))
        fprintf(stderr, "*** ERROR can't write %s ***\n", "/etc/crash");
    counter_file_read("/tmp/alive", &alive);
    if (!counter_file_write("/tmp/alive", alive + 1))
        fprintf(stderr, "*** ERROR can't write %s ***\n", "/tmp/alive");
}

int parse_options(int argc, char** argv, const char** ip_option) {
    optind = 0;  // a full new scan (the tests parse more than once)
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "d:i:w:I:ho:p:P:x:y:sSW")) != -1) {
        switch (c) {
            case 'd':
                break;
            case 'i':
                g_eth_ifname = optarg;
                break;
            case 'w':
                g_wlan_ifname = optarg;
                break;
            case 'I':
                *ip_option = optarg;
                break;
            case 'o': {
                // The log stream is a board file: on the host board it never
                // lands in the machine's own directories.
                FILE* f = fopen(board_path(optarg).c_str(), "w");
                g_log = f ? f : stdout;
                break;
            }
            case 'p':
                g_http_port = atoi(optarg);
                break;
            case 'P':
                g_https_port = atoi(optarg);
                break;
            default:
                fprintf(stderr, USAGE, argv[0], g_eth_ifname, g_wlan_ifname, g_http_port,
                        g_https_port);
                exit(-1);
        }
    }
    return -1;
}

int parse_ip_option(const char* text, uint32_t* address) {
    int b[4];
    char tail;
    if (sscanf(text, "%d.%d.%d.%d%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return 0;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (b[i] < 0 || b[i] > 255) return 0;
        bytes[i] = static_cast<uint8_t>(b[i]);
    }
    memcpy(address, bytes, 4);
    return 1;
}

void printsrv_main(int argc, char** argv) {
    g_main_thread = pthread_self();
    // A stream read running full takes a 64 KB heap block for each chunk
    // (CONN_READ_MAX) and gives it back once the printer took it.  With the
    // default trim threshold (128 KB) the top of the heap went back to the
    // kernel and was taken again for nearly every chunk: a page fault for
    // each page and a TLB flush each time, which cost a print job more than
    // its data's copies.  The heap keeps up to 2 MB free at its top instead.
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    fputs(BANNER, stdout);
    boot_counters_update();
    signals_install();
    route_ordinary_signals();
    button_probe();
    gpio_open();
    ticks_start();
    board_state_set();
    const char* ip_option = nullptr;
    parse_options(argc, argv, &ip_option);
    task_table_init();
    params_init();
    board_dirs_create();
    raw_area_init();
    // The services open once the network start is done and an address is set.
    services_set_ready_check(net_services_ready);
    // Keys are made by the program's own binary in its generating mode.
    cert_generate_set_child_program("/proc/self/exe");
    certgenerator_check();
    ip_option_apply(ip_option);
    software_release_repair();
    job_table_init();
    ports_init();
    ui_lang_init();
    cert_fields_init();
    buttond_start();
    snmpd_start_at_boot();
    status_led_set();
    for (;;) main_loop_turn();
}

// --- Main loop -----------------------------------------------------------------

void main_loop_turn() {
    if (signal_restart_take()) request_shutdown(SHUTDOWN_RESTART);
    Tick now = ticks_now();
    if (now > g_last_timer_tick) g_last_timer_tick = timers_run(now);
    net_poll_step();
    notify_poll();
    task_wake_due();
    sched_step();
}
