/*
 * Sets up the standard output watch and the interrupt handlers before the run, and lets
 * finish_standard_output settle the final exit status.
 */
#include <unistd.h>

#include <iostream>

#include "batch/batch.hpp"
#include "cli/interrupts.hpp"
#include "cli/standard_output.hpp"

int main(int argc, char** argv) {
    vellara::cli::watch_standard_output();
    vellara::install_interrupt_handlers();
    const int status = vellara::batch_main(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
    return vellara::cli::finish_standard_output(status, "vellara-batch");
}
