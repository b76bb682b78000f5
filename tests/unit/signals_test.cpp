// Signal handlers and the crash dump.  Fatal signals are raised in a forked
// child whose standard output is a pipe; the parent reads the dump and the
// child's exit status.
#include "core/signals.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/task.h"

namespace {

struct ChildResult {
    int status = -1;
    std::string output;
};

// Runs body in a child process with the handlers installed and standard
// output on a pipe.  The child ends with status 99 when body returns.
template <typename Body>
ChildResult run_child(Body body) {
    fflush(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        signals_install();
        body();
        _exit(99);
    }
    close(out[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

bool is_hex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The dump's register rows on the machine the tests run on: how many, and the
// program counter's and stack pointer's rows.
#if defined(__x86_64__)
constexpr int DUMP_REGISTERS = 23;
constexpr const char* DUMP_PC = "rip       =";
constexpr const char* DUMP_SP = "rsp       =";
constexpr bool DUMP_FAULT_ADDR_MAY_BE_ZERO = false;
#elif defined(__arm__)
constexpr int DUMP_REGISTERS = 21;
constexpr const char* DUMP_PC = "arm_pc    =";
constexpr const char* DUMP_SP = "arm_sp    =";
constexpr bool DUMP_FAULT_ADDR_MAY_BE_ZERO = true;
#else
constexpr int DUMP_REGISTERS = 0;  // registers of other machines are not dumped
constexpr const char* DUMP_PC = "";
constexpr const char* DUMP_SP = "";
constexpr bool DUMP_FAULT_ADDR_MAY_BE_ZERO = false;
#endif

std::string hex_full(uintptr_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%0*jx", static_cast<int>(sizeof(uintptr_t) * 2),
             static_cast<uintmax_t>(v));
    return buf;
}

TEST(CrashDump, FaultGivesTheWholeDumpAtFullWidthAndExitCodeZero) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ChildResult r = run_child([page] { *static_cast<volatile int*>(page) = 1; });
    munmap(page, 4096);

    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    const std::string addr = hex_full(reinterpret_cast<uintptr_t>(page));
    // The signal line carries the fault address at the machine's full width.
    EXPECT_EQ(
        r.output.rfind(
            "Signal 11, errno 0, code " + std::to_string(SEGV_ACCERR) + ", addr " + addr + "\n", 0),
        0u)
        << r.output.substr(0, 200);
    // Registers: every line "name padded to 10 columns=" and the value at the
    // machine's full width.
    const size_t digits = sizeof(uintptr_t) * 2;
    std::vector<std::string> lines = split_lines(r.output);
    int registers = 0;
    std::string fault_addr;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() != 11 + digits || line[10] != '=' || !is_hex(line.substr(11))) break;
        ++registers;
        if (line.rfind("fault_addr=", 0) == 0) fault_addr = line.substr(11);
    }
    EXPECT_EQ(registers, DUMP_REGISTERS);
    if (DUMP_REGISTERS > 0) {
        EXPECT_NE(r.output.find(std::string("\n") + DUMP_PC), std::string::npos);
        EXPECT_NE(r.output.find(std::string("\n") + DUMP_SP), std::string::npos);
        // qemu-arm leaves the context's fault address at zero; the board's
        // kernel and x86_64 fill it in.
        if (!(DUMP_FAULT_ADDR_MAY_BE_ZERO && fault_addr == std::string(digits, '0'))) {
            EXPECT_EQ(fault_addr, addr);
        }
    }
    // Stack: "\nStack: \n", then 32 lines of four words, each line led by the
    // address of its first word.
    size_t stack = r.output.find("\nStack: \n");
    ASSERT_NE(stack, std::string::npos);
    std::vector<std::string> rest = split_lines(r.output.substr(stack + 10));
    int stack_lines = 0;
    for (const std::string& line : rest) {
        if (line.size() != digits + 2 + 4 * (digits + 1) || line.substr(digits, 2) != ": " ||
            !is_hex(line.substr(0, digits)))
            break;
        for (size_t w = 0; w < 4; ++w) {
            std::string word = line.substr(digits + 2 + (digits + 1) * w, digits);
            EXPECT_TRUE(is_hex(word) || word == std::string(digits, '?')) << line;
        }
        ++stack_lines;
    }
    EXPECT_EQ(stack_lines, 32);
    // The memory map follows: this test program's own mapping and its stack.
    EXPECT_NE(r.output.find("[stack]"), std::string::npos);
    EXPECT_NE(r.output.find("unit_tests"), std::string::npos);
}

TEST(CrashDump, EveryFatalSignalDumpsAndExitsWithZero) {
    for (int sig : {SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSYS, SIGXCPU, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(sig));
        ChildResult r = run_child([sig] { raise(sig); });
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        EXPECT_EQ(r.output.rfind("Signal " + std::to_string(sig) + ", ", 0), 0u);
        EXPECT_NE(r.output.find("\nStack: \n"), std::string::npos);
    }
}

// The dump is safe in a process whose state may be broken: it runs no exit
// handler, flushes no stdio buffer and takes no stdio lock.  A dump through
// stdio would hang on the lock that the crashing code holds (the alarm then
// kills the child); one through exit() would run the hook and flush the text.
TEST(CrashDump, RunsNoExitHandlerAndWritesPastAHeldStdioLock) {
    ChildResult r = run_child([] {
        atexit([] { [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, "exit handler ran\n", 17); });
        fputs("left in the stdio buffer", stdout);  // no line end: stays buffered
        flockfile(stdout);
        alarm(10);
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << "the dump hung or died: " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.output.rfind("Signal 11, ", 0), 0u) << r.output.substr(0, 200);
    EXPECT_NE(r.output.find("\nStack: \n"), std::string::npos);
    EXPECT_EQ(r.output.find("exit handler ran"), std::string::npos);
    EXPECT_EQ(r.output.find("left in the stdio buffer"), std::string::npos);
}

// A task that runs into the guard page below its stack has no stack left for
// a handler: the dump runs on the alternate signal stack.
void deep_recursion(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth > 0) deep_recursion(depth - 1);
    frame[1] = frame[0];
}

void overflowing_task(intptr_t, intptr_t) {
    deep_recursion(1 << 20);
    task_exit();
}

TEST(CrashDump, TaskStackOverflowStillGivesTheDump) {
    ChildResult r = run_child([] {
        task_table_init();
        task_create(overflowing_task, 256, 0, 0, "deep");
        sched_step();
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.output.rfind("Signal 11, ", 0), 0u) << r.output.substr(0, 200);
    EXPECT_NE(r.output.find("[stack]"), std::string::npos);
}

TEST(CrashDump, WordsAreReadWithoutFaulting) {
    uintptr_t word = 0x1234;
    uintptr_t out = 0;
    EXPECT_EQ(dump_read_word(reinterpret_cast<uintptr_t>(&word), &out), 1);
    EXPECT_EQ(out, 0x1234u);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(dump_read_word(reinterpret_cast<uintptr_t>(page), &out), 0);
    EXPECT_EQ(dump_read_word(0, &out), 0);
    // The probe is left clean: a readable word after unreadable ones reads right.
    EXPECT_EQ(dump_read_word(reinterpret_cast<uintptr_t>(&word), &out), 1);
    EXPECT_EQ(out, 0x1234u);
    munmap(page, 4096);
}

// The stack dump walks through every live frame, including the guard bytes
// a checking build puts around local arrays; reading them is no fault.
TEST(CrashDump, WordsBetweenLocalArraysAreRead) {
    alignas(32) volatile char small[4] = {1, 2, 3, 4};
    uintptr_t out = 0;
    uintptr_t base = reinterpret_cast<uintptr_t>(&small[0]);
    for (uintptr_t a = base + 8; a < base + 32; a += 8) EXPECT_EQ(dump_read_word(a, &out), 1);
    EXPECT_EQ(small[3], 4);
}

TEST(CrashDump, HexFormatting) {
    struct {
        uint64_t value;
        int digits;
        const char* text;
    } cases[] = {
        {0, 8, "00000000"},
        {0xdeadbeef, 8, "deadbeef"},
        {0x7ffc12345678, 16, "00007ffc12345678"},
        {0xffffffffffffffffULL, 16, "ffffffffffffffff"},
        {0x123456789ULL, 8, "123456789"},  // wider than asked: nothing is cut
    };
    for (const auto& c : cases) {
        char buf[24];
        size_t n = dump_hex(buf, c.value, c.digits);
        EXPECT_EQ(std::string(buf, n), c.text);
    }
}

// The ordinary signals, delivered for real to this process with the
// handlers routed as start-up routes them; the old handlers come back after.
class OrdinarySignals : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        for (int i = 0; i < 4; ++i) sigaction(ROUTED[i], &sa, &saved_[i]);
        struct sigaction term = {};
        term.sa_sigaction = on_sigterm;
        term.sa_flags = SA_SIGINFO;
        sigaction(SIGTERM, &term, &saved_term_);
        signal_restart_take();
    }
    void TearDown() override {
        for (int i = 0; i < 4; ++i) sigaction(ROUTED[i], &saved_[i], nullptr);
        sigaction(SIGTERM, &saved_term_, nullptr);
        signal_restart_take();
    }
    static constexpr int ROUTED[4] = {SIGINT, SIGUSR1, SIGUSR2, SIGPIPE};
    struct sigaction saved_[4];
    struct sigaction saved_term_;
};

TEST_F(OrdinarySignals, SigintLeavesOneRestartRequestForTheMainLoop) {
    testing::internal::CaptureStderr();
    raise(SIGINT);
    raise(SIGINT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("###### SIGINT ########\n"), std::string::npos);
    EXPECT_EQ(signal_restart_take(), 1);
    EXPECT_EQ(signal_restart_take(), 0);  // the second SIGINT added nothing
}

TEST_F(OrdinarySignals, SigpipeIsCountedAndTheOthersChangeNothing) {
    int32_t before = sigpipe_count();
    for (int i = 0; i < 3; ++i) raise(SIGPIPE);
    EXPECT_EQ(sigpipe_count(), before + 3);
    raise(SIGTERM);
    raise(SIGUSR1);
    raise(SIGUSR2);
    EXPECT_EQ(sigpipe_count(), before + 3);
    EXPECT_EQ(signal_restart_take(), 0);
}

}  // namespace
