#pragma once
// The files a run reads and writes, sidecars included, checked against each
// other before any work: no output may land on an input, on a file that
// belongs to an input, or on another output.

#include <optional>
#include <string>
#include <vector>

namespace vellara::cli {

// A file a run reads or writes, and whose it is for the messages: `owner`
// is "the input", "--report-json", ...; `owner_path` the file the owner
// names. A sidecar is a file beside the owner's (path != owner_path).
struct RunFile {
    std::string path;
    std::string owner;
    std::string owner_path;
    bool output = false;
};

// The sidecars of an owner's file as RunFiles, the file itself first.
std::vector<RunFile> run_files(const std::string& owner, const std::string& owner_path,
                               const std::vector<std::string>& files, bool output);

// The first two files, one of them written, that are one file (the same
// device and inode, or the same name with links followed): a message naming
// both. Nullopt when there are none.
std::optional<std::string> collision(const std::vector<RunFile>& files);

}  // namespace vellara::cli
