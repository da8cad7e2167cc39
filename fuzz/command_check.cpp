// The command line fuzzed: the bytes pick arguments from a vocabulary of
// the batch command's options, numbers and paths (the input, links to it,
// older outputs, folders, a FIFO, paths through ..), or carry raw text, and
// the whole command runs in-process in a sandbox folder. Whatever the
// arguments, the input keeps its bytes, nothing staged is left behind, the
// exit status is one the command documents, and a run that does not succeed
// leaves every older file as it was and creates none on a usage error.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "fuzz/checks.hpp"

namespace vellara::fuzz {

namespace {

namespace fs = std::filesystem;

const char* const kVocabulary[] = {
    // paths, relative to the sandbox
    "in.grd",
    "link.grd",
    "hard.grd",
    "sub/../in.grd",
    "./in.grd",
    "out.grd",
    "old.grd",
    "old.json",
    "r.json",
    "p.png",
    "sub",
    "sub/out.grd",
    "missing/x.grd",
    "fifo",
    "-",
    "",
    "out.tif",
    "link-to-old.grd",
    "dangling.grd",
    // options
    "--slope",
    "--rate",
    "--width",
    "--threads",
    "--verbose",
    "-q",
    "--report",
    "--report-json",
    "--preview",
    "--preview-row",
    "--preview-col",
    "--of",
    "--cell-units",
    "--help",
    "--version",
    "--slope=",
    "--report-json=",
    // values
    "5",
    "-2",
    "nan",
    "inf",
    "1e39",
    "0",
    "3",
    "100000",
    "degrees",
    "as-stored",
    "auto",
    "GTiff",
    "bogus",
    "abc",
    "0.5",
    "2000",
    "1",
};
constexpr std::size_t kWords = sizeof kVocabulary / sizeof kVocabulary[0];

std::vector<char> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A 7 x 6 float grid stored by rows, cell size 25.
void write_grid(const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    std::vector<unsigned char> header(512, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) header[at + std::size_t(k)] = std::uint8_t(v >> (8 * k));
    };
    put32(0, 4);
    put32(4, 2);
    put32(8, 7);
    put32(12, 6);
    put32(16, 1);
    const double de = 25.0;
    std::uint64_t bits;
    std::memcpy(&bits, &de, 8);
    for (int k = 0; k < 8; ++k) header[20 + std::size_t(k)] = std::uint8_t(bits >> (8 * k));
    out.write(reinterpret_cast<const char*>(header.data()), 512);
    for (int k = 0; k < 42; ++k) {
        const float v = k == 17 ? -1.0e32f : float(100 + (k * 37) % 23);
        out.write(reinterpret_cast<const char*>(&v), 4);
    }
}

struct Sandbox {
    fs::path dir;
    Sandbox() {
        dir = fs::temp_directory_path() / ("vellara-fuzz-command-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        write_grid(dir / "in.grd");
        fs::create_symlink("in.grd", dir / "link.grd");
        fs::create_hard_link(dir / "in.grd", dir / "hard.grd");
        ::mkfifo((dir / "fifo").c_str(), 0600);
        fs::create_symlink("old.grd", dir / "link-to-old.grd");
        fs::create_symlink("nowhere/at/all.grd", dir / "dangling.grd");
        input = bytes_of(dir / "in.grd");
    }
    // Everything a run may have made goes; the older outputs come back.
    void reset() {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name == "in.grd" || name == "link.grd" || name == "hard.grd" || name == "fifo" || name == "sub" ||
                name == "link-to-old.grd" || name == "dangling.grd")
                continue;
            fs::remove_all(entry.path());
        }
        for (const auto& entry : fs::directory_iterator(dir / "sub")) fs::remove_all(entry.path());
        write_text(dir / "old.grd", "an older grid");
        write_text(dir / "old.json", "an older report");
    }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<char> input;
};

}  // namespace

std::optional<std::string> check_command(const std::uint8_t* data, std::size_t size) {
    static Sandbox sandbox;
    sandbox.reset();
    std::vector<std::string> args{"vellara-batch"};
    for (std::size_t at = 0; at < size && args.size() < 14;) {
        const std::uint8_t b = data[at++];
        if (b == 0xFF && at < size) {
            const std::size_t wanted = data[at++] % 24;
            const std::size_t n = std::min<std::size_t>(wanted, size - at);
            args.emplace_back(reinterpret_cast<const char*>(data + at), n);
            at += n;
        } else {
            args.emplace_back(kVocabulary[b % kWords]);
        }
    }
    const std::vector<std::string> before = sandbox.listing();
    const auto cwd = fs::current_path();
    fs::current_path(sandbox.dir);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = batch_main(int(argv.size()), argv.data(), out, err, false);
    fs::current_path(cwd);

    std::string command;
    for (const auto& a : args) command += " '" + a + "'";
    auto broken = [&](const std::string& what) { return std::optional<std::string>(what + " after" + command); };
    if (status != 0 && status != 1 && status != 2 && status != 4)
        return broken("exit status " + std::to_string(status));
    if (bytes_of(sandbox.dir / "in.grd") != sandbox.input) return broken("the input changed");
    for (const std::string& name : sandbox.listing())
        if (name.find(".vellara-partial-") != std::string::npos) return broken("a staging folder left: " + name);
    if (status == 1 || status == 2) {
        const auto old = bytes_of(sandbox.dir / "old.grd");
        if (std::string(old.begin(), old.end()) != "an older grid") return broken("old.grd changed");
        const auto json = bytes_of(sandbox.dir / "old.json");
        if (std::string(json.begin(), json.end()) != "an older report") return broken("old.json changed");
    }
    if (status == 2 && sandbox.listing() != before) return broken("a usage error made a file");
    return std::nullopt;
}

}  // namespace vellara::fuzz
