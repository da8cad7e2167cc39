/*
 * Gives CLI11 programs one style of help and error text. set_conventions installs a formatter that
 * passes descriptions through wrap, and a failure message that starts with the program's name. The
 * width is fixed when the formatter is built. The remaining functions check whole-number arguments
 * and quote paths for messages.
 */
#include "cli/usage.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace vellara::cli {

namespace {

// COLUMNS wins over the real terminal, but only from 40 to 1000; text that does not start with a
// number gives 0 and falls through. Output into a pipe or file otherwise gets 80.
std::size_t terminal_width() {
    if (const char* columns = std::getenv("COLUMNS")) {
        const long n = std::strtol(columns, nullptr, 10);
        if (n >= 40 && n <= 1000) return std::size_t(n);
    }
    winsize size{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
        return size.ws_col;
    return 80;
}

// Option lines as CLI11 lays them out, with the descriptions wrapped.
class WrappingFormatter final : public CLI::Formatter {
public:
    explicit WrappingFormatter(std::size_t width) : width_(width) {
        // A third of the width, at most 30: 80 gives 26, 120 gives 30.
        column_width(std::min<std::size_t>(30, width / 3));
    }

    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
        const std::string desc = make_option_desc(opt);
        const std::size_t column = get_column_width();
        std::string out = name;
        if (desc.empty()) return out + "\n";
        // At column 26 a name of 24 characters leaves two spaces before the description; one of 25
        // moves it to the next line.
        if (name.size() + 1 >= column) {
            out += "\n" + std::string(column, ' ');
        } else {
            out += std::string(column - name.size(), ' ');
        }
        return out + wrap(desc, width_, column, column) + "\n";
    }

    std::string make_description(const CLI::App* app) const override {
        std::string text = app->get_description();
        if (text.empty()) return {};
        // Paragraphs stay paragraphs; lines within one are joined and wrapped.
        std::string out, paragraph;
        std::istringstream lines(text);
        std::string line;
        auto flush = [&] {
            if (!paragraph.empty()) out += wrap(paragraph, width_, 0, 0) + "\n";
            paragraph.clear();
        };
        while (std::getline(lines, line)) {
            if (line.empty()) {
                flush();
                out += "\n";
            } else {
                paragraph += (paragraph.empty() ? "" : " ") + line;
            }
        }
        // The last paragraph may have no blank line after it to flush it.
        flush();
        return out + "\n";
    }

private:
    std::size_t width_;
};

}  // namespace

// Splits on white space, so runs of spaces and newlines collapse. first_indent only counts what
// the caller has already put on the first line; indent is written after each break. A word longer
// than the line stays whole and runs over.
std::string wrap(const std::string& text, std::size_t width, std::size_t indent, std::size_t first_indent) {
    std::istringstream words(text);
    std::string word, out;
    std::size_t used = first_indent;
    bool line_empty = true;
    while (words >> word) {
        if (!line_empty && used + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            used = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++used;
        }
        out += word;
        used += word.size();
        line_empty = false;
    }
    return out;
}

void set_conventions(CLI::App& app, const std::string& program, std::size_t width) {
    app.formatter(std::make_shared<WrappingFormatter>(width > 0 ? width : terminal_width()));
    app.failure_message([program](const CLI::App*, const CLI::Error& e) {
        return program + ": " + e.what() + "\n" + program + ": run with --help for the options and what they take\n";
    });
}

CLI::Validator whole_number_from(long long minimum, const std::string& words) {
    return CLI::Validator(
        [minimum, words](std::string& text) -> std::string {
            long long value = 0;
            std::size_t used = 0;
            try {
                value = std::stoll(text, &used);
            } catch (...) {
                used = 0;
            }
            // stoll stops at the first character it cannot use, so used tells "12" from "12x"; its
            // exceptions for no digits or overflow arrive here as 0.
            if (used == 0 || used != text.size() || value < minimum)
                return "\"" + text + "\" is not a whole number " + words;
            return {};
        },
        "");
}

std::string in_quotes(const std::string& path) { return "\"" + path + "\""; }

std::string in_words(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        // Three paths give "a", "b" and "c"; an empty list gives an empty text.
        if (k > 0) text += k + 1 == paths.size() ? " and " : ", ";
        text += in_quotes(paths[k]);
    }
    return text;
}

}  // namespace vellara::cli
