#pragma once
// What Ctrl-C, a kill, a closed terminal or a closed pipe (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE) do to a run of a command-line program: its staged outputs
// are removed, one line on standard error says which files were written and
// which were left as they were, and the process ends with 128 + the signal's
// number. A run's own files are never half-replaced: a stop during the
// renames that put them in place waits until they are done. A SIGHUP or
// SIGPIPE ignored by whoever started the program stays ignored.

#include <string>

namespace vellara {

// Installs the handlers; the command's main() calls it once, with the name its
// lines on standard error begin with ("vellara-batch"). The name must outlive
// the process (a string literal).
void install_interrupt_handlers(const char* program = "vellara-batch");

// The line the handler prints after "<program>: interrupted by SIGxxx; ",
// kept up to date as the run goes on (which targets are still unchanged).
void set_interrupt_report(const std::string& text);

// A test hook: when the environment names this stage in
// VELLARA_TEST_PAUSE_AT, says so on standard error and waits for a byte on
// standard input (or a signal) before going on. Tests use it to act at a
// known moment of a real run instead of guessing with sleeps.
void pause_for_tests(const char* stage);

// A test hook too: true when VELLARA_TEST_FAIL names this failure, which the
// caller then brings about (a picture that cannot get its memory, say), so
// that a test sees the real handling of a failure it cannot cause from outside.
bool fail_for_tests(const char* failure);

}  // namespace vellara
