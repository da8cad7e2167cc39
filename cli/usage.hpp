#pragma once
// How the command-line programs speak: a usage error starts with the
// program's name and says what is allowed in words, and --help is wrapped
// to the terminal's width.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace vellara::cli {

// Sets the conventions on `app`: failures as "program: what\n" with a hint to
// --help, and the help text wrapped to `width` columns (0: the terminal's,
// from the COLUMNS variable or the terminal itself, else 80).
void set_conventions(CLI::App& app, const std::string& program, std::size_t width = 0);

// A whole number of at least `minimum`, described as `words` ("1 or more")
// in the error a value outside it gives.
CLI::Validator whole_number_from(long long minimum, const std::string& words);

// Text broken into lines of at most `width` columns at blanks, the first line
// after `first_indent` columns already used, the rest indented by `indent`.
std::string wrap(const std::string& text, std::size_t width, std::size_t indent, std::size_t first_indent);

// A path as the messages quote it, and a list of them in words: "a";
// "a" and "b"; "a", "b" and "c".
std::string in_quotes(const std::string& path);
std::string in_words(const std::vector<std::string>& paths);

}  // namespace vellara::cli
