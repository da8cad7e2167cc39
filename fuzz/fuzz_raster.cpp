/*
 * libFuzzer calls this with each input; a broken property is printed, then abort turns it into a
 * crash.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = vellara::fuzz::check_raster(data, size)) {
        std::fprintf(stderr, "broken: %s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
