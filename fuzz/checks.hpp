#pragma once
// The properties the fuzzers check, as plain functions so that the crashes
// they keep under regressions/ are replayed by an ordinary test too. Each
// returns a description of the first broken property, or nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vellara::fuzz {

// Input: 8 bytes of file length (little-endian), then up to 512 header bytes
// (the rest zero).
std::optional<std::string> check_header(const std::uint8_t* data, std::size_t size);

// Input: a small grid, its cell size, the three numbers and a thread count,
// encoded as run_check.cpp describes. Runs the whole run on files and checks
// the output against the plain passes.
std::optional<std::string> check_run(const std::uint8_t* data, std::size_t size);

// Input: arguments of the batch command, picked from a vocabulary or given
// as raw text (command_check.cpp). Runs the command in a sandbox folder and
// checks that no file is harmed.
std::optional<std::string> check_command(const std::uint8_t* data, std::size_t size);

// Input: the bytes of a .grd file. Reads it, and a grid it reads must come
// back unchanged through a float grid written and read again.
std::optional<std::string> check_raster(const std::uint8_t* data, std::size_t size);

}  // namespace vellara::fuzz
