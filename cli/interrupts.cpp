#include "cli/interrupts.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "grid/staged_output.hpp"

namespace vellara {

namespace {

// Two buffers, so the handler always reads one that is not being written.
constexpr std::size_t kReportSize = 4096;
char reports[2][kReportSize];
std::atomic<int> current_report{-1};
const char* program_name = "vellara-batch";

void write_all(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t put = ::write(STDERR_FILENO, text, length);
        if (put <= 0) return;
        text += put;
        length -= std::size_t(put);
    }
}

void write_text(const char* text) { write_all(text, std::strlen(text)); }

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void on_interrupt(int signal_number) {
    // A commit in the middle of its renames finishes them first.
    if (!stop_may_proceed(signal_number)) return;
    remove_staged_outputs_now();
    const char* name = signal_number == SIGINT    ? "SIGINT"
                       : signal_number == SIGTERM ? "SIGTERM"
                       : signal_number == SIGHUP  ? "SIGHUP"
                                                  : "SIGPIPE (a pipe it wrote to was closed)";
    write_text("\n");
    write_text(program_name);
    write_text(": interrupted by ");
    write_text(name);
    const int report = current_report.load();
    if (report >= 0) {
        write_text("; ");
        write_text(reports[report]);
    }
    write_text("\n");
    ::_exit(128 + signal_number);
}

}  // namespace

void install_interrupt_handlers(const char* program) {
    program_name = program;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int s : kStops) sigaddset(&action.sa_mask, s);
    for (int s : kStops) {
        // A hangup or a closed pipe that the caller chose to ignore (nohup,
        // a shell's trap '' PIPE) stays ignored: a closed pipe is then a
        // failed write, reported as one.
        struct sigaction old {};
        if ((s == SIGHUP || s == SIGPIPE) && ::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    set_rename_hook(pause_for_tests);
}

void set_interrupt_report(const std::string& text) {
    // The first call turns -1 into 0, and later ones alternate, so next is the buffer the handler
    // would not read.
    const int next = current_report.load() == 0 ? 1 : 0;
    const std::size_t length = std::min(text.size(), kReportSize - 1);
    std::memcpy(reports[next], text.data(), length);
    reports[next][length] = '\0';
    // Stored last, so a signal during the copy still prints the previous report whole.
    current_report.store(next);
}

bool fail_for_tests(const char* failure) {
    static const char* const wanted = std::getenv("VELLARA_TEST_FAIL");
    return wanted && std::strcmp(wanted, failure) == 0;
}

void pause_for_tests(const char* stage) {
    static const char* const wanted = std::getenv("VELLARA_TEST_PAUSE_AT");
    if (!wanted || std::strcmp(wanted, stage) != 0) return;
    write_text(program_name);
    write_text(": test pause at ");
    write_text(stage);
    write_text("\n");
    char byte = 0;
    // A read broken off by a handled signal is retried; end of input also ends the wait.
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {}
}

}  // namespace vellara
