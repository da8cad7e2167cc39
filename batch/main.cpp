#include <unistd.h>

#include <iostream>

#include "batch/batch.hpp"

int main(int argc, char** argv) {
    return vellara::batch_main(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
