// Signal handlers and the crash dump.
//
// Everything that runs in a handler is async-signal-safe: output goes out
// with write(2) from buffers on the handler's stack, numbers are formatted by
// hand, and the dump ends with _exit(0), so a corrupt heap or a held stdio
// lock cannot stop it and no destructor runs.  The handlers run on an
// alternate signal stack: a task that overflows into its guard page has no
// stack left for them.
#include "core/signals.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t g_restart_pending = 0;
volatile sig_atomic_t g_sigpipe_count = 0;

// A pipe through which the dump reads stack words: write(2) reports EFAULT
// for an unreadable address instead of faulting.
int g_probe_pipe[2] = {-1, -1};

constexpr size_t ALT_STACK_SIZE = 64 * 1024;
alignas(16) unsigned char g_alt_stack[ALT_STACK_SIZE];

constexpr int ADDRESS_DIGITS = static_cast<int>(sizeof(uintptr_t) * 2);
constexpr int STACK_DUMP_WORDS = 128;
constexpr size_t MAPS_READ_SIZE = 255;

struct FatalSignal {
    int number;
    const char* failure;  // printed with the system error when installing fails
};

// In this order; SIGIOT is SIGABRT once more.
const FatalSignal FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV fail to install"}, {SIGILL, "SIGILL fail to install"},
    {SIGABRT, "SIGABRT fail to install"}, {SIGFPE, "SIGFPE fail to install"},
    {SIGBUS, "SIGBUS fail to install"},   {SIGSYS, "SIGSYS fail to install"},
    {SIGXCPU, "SIGXCPU fail to install"}, {SIGIOT, "SIGIOT fail to install"},
    {SIGXFSZ, "SIGXFSZ fail to install"},
};

// --- Async-signal-safe output ------------------------------------------------

void signal_put(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void signal_put(int fd, const char* text) {
    signal_put(fd, text, strlen(text));
}

void put_hex(int fd, uint64_t value, int digits) {
    char buf[24];
    signal_put(fd, buf, dump_hex(buf, value, digits));
}

void put_dec(int fd, long value) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    unsigned long v =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) *--p = '-';
    signal_put(fd, p, static_cast<size_t>(end - p));
}

// One register line: the name padded to ten columns, '=', the value.
void put_register(int fd, const char* name, uint64_t value, int digits) {
    char line[48];
    size_t n = 0;
    for (const char* p = name; *p && n < 10; ++p) line[n++] = *p;
    while (n < 10) line[n++] = ' ';
    line[n++] = '=';
    n += dump_hex(line + n, value, digits);
    line[n++] = '\n';
    signal_put(fd, line, n);
}

struct RegisterRow {
    const char* name;
    uint64_t value;
};

// The registers of the interrupted context, in dump order, for the machine
// the program was compiled for.  Returns the number of rows and the stack
// pointer; 0 rows when the machine is not known here.
#if defined(__x86_64__)
constexpr int REGISTER_DIGITS = 16;
int machine_registers(const void* context, RegisterRow* rows, uintptr_t* sp) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    static const struct {
        const char* name;
        int index;
    } order[] = {
        {"trap_no", REG_TRAPNO}, {"error_code", REG_ERR}, {"oldmask", REG_OLDMASK},
        {"rax", REG_RAX},        {"rbx", REG_RBX},        {"rcx", REG_RCX},
        {"rdx", REG_RDX},        {"rsi", REG_RSI},        {"rdi", REG_RDI},
        {"r8", REG_R8},          {"r9", REG_R9},          {"r10", REG_R10},
        {"r11", REG_R11},        {"r12", REG_R12},        {"r13", REG_R13},
        {"r14", REG_R14},        {"r15", REG_R15},        {"rbp", REG_RBP},
        {"rsp", REG_RSP},        {"rip", REG_RIP},        {"eflags", REG_EFL},
        {"csgsfs", REG_CSGSFS},  {"fault_addr", REG_CR2},
    };
    int n = 0;
    for (const auto& r : order) rows[n++] = {r.name, static_cast<uint64_t>(g[r.index])};
    *sp = static_cast<uintptr_t>(g[REG_RSP]);
    return n;
}
#elif defined(__arm__)
constexpr int REGISTER_DIGITS = 8;
int machine_registers(const void* context, RegisterRow* rows, uintptr_t* sp) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const mcontext_t& m = uc->uc_mcontext;
    const RegisterRow order[] = {
        {"trap_no", m.trap_no}, {"error_code", m.error_code}, {"oldmask", m.oldmask},
        {"arm_r0", m.arm_r0},   {"arm_r1", m.arm_r1},         {"arm_r2", m.arm_r2},
        {"arm_r3", m.arm_r3},   {"arm_r4", m.arm_r4},         {"arm_r5", m.arm_r5},
        {"arm_r6", m.arm_r6},   {"arm_r7", m.arm_r7},         {"arm_r8", m.arm_r8},
        {"arm_r9", m.arm_r9},   {"arm_r10", m.arm_r10},       {"arm_fp", m.arm_fp},
        {"arm_ip", m.arm_ip},   {"arm_sp", m.arm_sp},         {"arm_lr", m.arm_lr},
        {"arm_pc", m.arm_pc},   {"arm_cpsr", m.arm_cpsr},     {"fault_addr", m.fault_address},
    };
    int n = 0;
    for (const auto& r : order) rows[n++] = r;
    *sp = static_cast<uintptr_t>(m.arm_sp);
    return n;
}
#else
constexpr int REGISTER_DIGITS = ADDRESS_DIGITS;
int machine_registers(const void*, RegisterRow*, uintptr_t* sp) {
    *sp = 0;
    return 0;
}
#endif

constexpr int MAX_REGISTER_ROWS = 32;

void probe_pipe_open() {
    if (g_probe_pipe[0] >= 0) return;
    if (pipe2(g_probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_probe_pipe[0] = g_probe_pipe[1] = -1;
}

void put_stack(int fd, uintptr_t sp) {
    signal_put(fd, "\nStack: \n");
    for (int i = 0; i < STACK_DUMP_WORDS; ++i) {
        uintptr_t address = sp + static_cast<uintptr_t>(i) * sizeof(uintptr_t);
        if (i % 4 == 0) {
            signal_put(fd, "\n");
            put_hex(fd, address, ADDRESS_DIGITS);
            signal_put(fd, ": ");
        }
        uintptr_t word;
        if (dump_read_word(address, &word)) {
            put_hex(fd, word, ADDRESS_DIGITS);
            signal_put(fd, " ");
        } else {
            char unreadable[24];
            memset(unreadable, '?', ADDRESS_DIGITS);
            unreadable[ADDRESS_DIGITS] = ' ';
            signal_put(fd, unreadable, ADDRESS_DIGITS + 1);
        }
    }
    signal_put(fd, "\n");
}

// The process's own memory map (a kernel file, not a board file).
void put_memory_map(int fd) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char chunk[MAPS_READ_SIZE];
    for (;;) {
        ssize_t n = read(maps, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        signal_put(fd, chunk, static_cast<size_t>(n));
    }
    close(maps);
}

void on_crash_signal(int signal, siginfo_t* info, void* context) {
    crash_dump(signal, info, context);
}

}  // namespace

size_t dump_hex(char* out, uint64_t value, int digits) {
    static const char HEX[] = "0123456789abcdef";
    if (digits < 1) digits = 1;
    if (digits > 16) digits = 16;
    int needed = 1;
    for (uint64_t v = value >> 4; v != 0; v >>= 4) ++needed;
    int n = needed > digits ? needed : digits;
    for (int i = n - 1; i >= 0; --i) {
        out[i] = HEX[value & 0xf];
        value >>= 4;
    }
    return static_cast<size_t>(n);
}

int dump_read_word(uintptr_t address, uintptr_t* out) {
    probe_pipe_open();
    if (g_probe_pipe[0] < 0) return 0;
    // The kernel's own write, not the C library's: the kernel reports an
    // unreadable word as EFAULT, and a checking build's write wrapper would
    // treat the guard bytes between a live frame's arrays as an error.
    ssize_t n =
        syscall(SYS_write, g_probe_pipe[1], reinterpret_cast<const void*>(address), sizeof *out);
    if (n != static_cast<ssize_t>(sizeof *out)) {
        // Drain what a partial write left, so the next probe starts clean.
        char scrap[sizeof *out];
        while (read(g_probe_pipe[0], scrap, sizeof scrap) > 0) {
        }
        return 0;
    }
    return read(g_probe_pipe[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out) ? 1 : 0;
}

void crash_dump_write(int fd, int signal, const siginfo_t* info, const void* context) {
    signal_put(fd, "Signal ");
    put_dec(fd, signal);
    signal_put(fd, ", errno ");
    put_dec(fd, info ? info->si_errno : 0);
    signal_put(fd, ", code ");
    put_dec(fd, info ? info->si_code : 0);
    signal_put(fd, ", addr ");
    put_hex(fd, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, ADDRESS_DIGITS);
    signal_put(fd, "\n");

    RegisterRow rows[MAX_REGISTER_ROWS];
    uintptr_t sp = 0;
    int count = context ? machine_registers(context, rows, &sp) : 0;
    for (int i = 0; i < count; ++i) put_register(fd, rows[i].name, rows[i].value, REGISTER_DIGITS);

    if (sp != 0) put_stack(fd, sp);
    put_memory_map(fd);
}

void crash_dump(int signal, siginfo_t* info, void* context) {
    crash_dump_write(STDOUT_FILENO, signal, info, context);
    // "/tmp/alive" stays: the next start counts a crash.
    _exit(0);
}

void on_signal(int signal) {
    int saved_errno = errno;
    if (signal == SIGINT) {
        signal_put(STDERR_FILENO, "###### SIGINT ########\n");
        g_restart_pending = 1;
    } else if (signal == SIGPIPE) {
        g_sigpipe_count = g_sigpipe_count + 1;
    }
    errno = saved_errno;
}

void on_sigterm(int signal, siginfo_t*, void*) {
    on_signal(signal);
}

void signals_install() {
    probe_pipe_open();
    stack_t alt = {};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    if (sigaltstack(&alt, nullptr) != 0) perror("sigaltstack");

    struct sigaction sa = {};
    sa.sa_sigaction = on_crash_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    // A second fatal signal during the dump ends the process at once.
    sigemptyset(&sa.sa_mask);
    for (const FatalSignal& s : FATAL_SIGNALS) sigaddset(&sa.sa_mask, s.number);
    for (const FatalSignal& s : FATAL_SIGNALS) {
        if (sigaction(s.number, &sa, nullptr) != 0) {
            perror(s.failure);
            return;
        }
    }
    struct sigaction term = {};
    term.sa_sigaction = on_sigterm;
    term.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&term.sa_mask);
    if (sigaction(SIGTERM, &term, nullptr) != 0) perror("SIGTERM fail to install");
}

int signal_restart_take() {
    if (!g_restart_pending) return 0;
    g_restart_pending = 0;
    return 1;
}

int32_t sigpipe_count() {
    return g_sigpipe_count;
}
