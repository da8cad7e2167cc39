/*
 * Runs lines_main with the output watch and interrupt handlers already in place, then passes its
 * result through finish_standard_output for the exit code.
 */
#include <iostream>

#include "cli/interrupts.hpp"
#include "cli/standard_output.hpp"
#include "lines/program.hpp"

int main(int argc, char** argv) {
    vellara::cli::watch_standard_output();
    vellara::install_interrupt_handlers("vellara-lines");
    return vellara::cli::finish_standard_output(vellara::lines::lines_main(argc, argv, std::cout, std::cerr),
                                                "vellara-lines");
}
