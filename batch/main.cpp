/*
 * Installs the interrupt handlers first, then runs the batch program on the standard streams, with
 * live progress possible when standard error is a terminal.
 */
#include <unistd.h>

#include <iostream>

#include "batch/batch.hpp"
#include "cli/interrupts.hpp"

int main(int argc, char** argv) {
    vellara::install_interrupt_handlers();
    return vellara::batch_main(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
