/*
 * Installs interrupt handlers before lines_main runs, and exits with its status.
 */
#include <iostream>

#include "cli/interrupts.hpp"
#include "lines/program.hpp"

int main(int argc, char** argv) {
    vellara::install_interrupt_handlers("vellara-lines");
    return vellara::lines::lines_main(argc, argv, std::cout, std::cerr);
}
