/*
 * Gives each path a file identity once, then compares the identities pair by pair in list order
 * and words a message for the first clash. The caller's order therefore decides which clash is
 * reported and which file the message names first.
 */
#include "cli/collisions.hpp"

#include "cli/usage.hpp"
#include "grid/staged_output.hpp"

namespace vellara::cli {

namespace {

// An owner's own file is named directly; a sidecar also names its owner, since its path may never
// have been typed by the user.
std::string described(const RunFile& f) {
    if (f.path == f.owner_path) return f.owner + " " + in_quotes(f.path);
    return in_quotes(f.path) + " (a sidecar of " + f.owner + " " + in_quotes(f.owner_path) + ")";
}

}  // namespace

std::vector<RunFile> run_files(const std::string& owner, const std::string& owner_path,
                               const std::vector<std::string>& files, bool output) {
    std::vector<RunFile> out;
    out.reserve(files.size());
    for (const std::string& file : files) out.push_back({file, owner, owner_path, output});
    return out;
}

std::optional<std::string> collision(const std::vector<RunFile>& files) {
    std::vector<OutputTarget> who;
    who.reserve(files.size());
    for (const RunFile& f : files) who.push_back(OutputTarget::identify(f.path));
    for (std::size_t a = 0; a < files.size(); ++a) {
        for (std::size_t b = a + 1; b < files.size(); ++b) {
            // Two inputs may be one file, as reading it twice changes nothing.
            if (!files[a].output && !files[b].output) continue;
            if (!who[a].same_file_as(who[b])) continue;
            // With two outputs `written` is files[a] and `other` is files[b], so other.output is
            // true only when both are written.
            const RunFile& written = files[a].output ? files[a] : files[b];
            const RunFile& other = files[a].output ? files[b] : files[a];
            // The one named later on the command line is the one to change.
            if (other.output) return described(files[b]) + " and " + described(files[a]) + " are one file";
            return described(written) + " would replace " + described(other);
        }
    }
    return std::nullopt;
}

}  // namespace vellara::cli
