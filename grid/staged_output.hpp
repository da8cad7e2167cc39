#pragma once
// Output files that replace their targets whole or not at all.
//
// A target's new files are written into a staging folder beside it, named
// "<target name>.vellara-partial-XXXXXX" so that one left behind (after a
// SIGKILL or a power cut) says what it is. commit() flushes every file to
// disk and renames it over its target: a reader sees the old file or the new
// one, never a part of one, and a failed or interrupted run leaves the old
// file as it was. Targets that are FIFOs or devices cannot be replaced this
// way; they are written in place, as before.
//
// A run's outputs are committed together (commit_together): one run's set
// replaces the targets whole, under a lock on each destination folder that
// concurrent runs take too, so two runs on one target leave one run's set,
// never a mix. A replaced file keeps its mode, and its owner and group where
// the process may set them.

#include <sys/types.h>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grid/grid_io.hpp"

namespace vellara {

// A path an output will be written to, and what it stands for.
struct OutputTarget {
    std::string given;     // as the user named it
    std::string resolved;  // after following symbolic links: the name that gets replaced
    bool exists = false;
    bool in_place = false;  // an existing FIFO or device: written straight into, not replaced
    // Who the target is, for the same-file tests: device and inode of an
    // existing file, and the resolved name with its folder's links followed.
    dev_t device = 0;
    ino_t inode = 0;
    std::string canonical;

    // Follows symbolic links as cp does (a dangling link names the file it
    // would create) and checks the target's folder. A folder that is missing
    // or not writable, or a target that is a folder, is a "create" error.
    static std::optional<FileError> resolve(const std::string& path, OutputTarget& out);

    // Who `path` is, following links as resolve() does, without its checks:
    // for files that are read, or whose folder is not written.
    static OutputTarget identify(const std::string& path);

    // Whether two targets, or a target and an existing file, are one file:
    // the same device and inode when both exist, else the same resolved
    // name with the folder's links followed.
    bool same_file_as(const OutputTarget& other) const;
    bool same_file_as_existing(dev_t device, ino_t inode) const;
};

class StagedOutput {
public:
    StagedOutput() = default;
    StagedOutput(StagedOutput&&) noexcept;
    StagedOutput& operator=(StagedOutput&&) noexcept;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();  // abandons what was not committed

    // Makes the staging folder beside the target (exclusively; the files in
    // it are created with the permissions a plain create under the umask
    // gives). For an in-place target nothing is made.
    static std::optional<FileError> begin(const OutputTarget& target, StagedOutput& out);

    // Where the main file is to be written: the staging folder and the
    // target's own name, or the target itself when it is written in place.
    const std::string& path() const { return path_; }
    const std::string& folder() const { return folder_; }

    // Flushes every file in the staging folder to disk and renames it into
    // the target's folder under its own name, the main file last; then the
    // folder is flushed and the staging folder removed. Names of the files
    // placed go to `placed`.
    std::optional<FileError> commit(std::vector<std::string>* placed = nullptr);

    // A file beside the target that this output's commit removes if it is
    // there (a sidecar an older file had and this one must not keep).
    void remove_on_commit(std::string path) { removals_.push_back(std::move(path)); }

    // Removes the staging folder and everything in it.
    void abandon();

    bool staged() const { return open_; }
    const OutputTarget& target() const { return target_; }

private:
    friend struct CommitRun;
    OutputTarget target_;
    std::string folder_, path_;
    std::vector<std::string> removals_;
    int slot_ = -1;  // in the list the signal handler clears
    bool open_ = false;
};

// What commit_together did: the files put in place and those left as they
// were (the main files as the user named them, the sidecars by their paths),
// and what failed, if anything did.
struct CommitOutcome {
    std::vector<std::string> placed, unchanged;
    std::optional<FileError> error;
};

// Puts a run's staged outputs in place as one unit. Every file is flushed
// first (a failure there leaves every target as it was). Then, holding an
// exclusive lock on each destination folder, the sidecars are renamed, then
// the main files from the last output to the first: the first output's main
// file goes last. Should a rename fail, those done before it are undone (the
// older files are kept as second links in the staging folders until the set
// is in place). No stopping signal ends the process during the renames: one
// that arrives meanwhile is acted on once they are done and `settled` has
// been called with the outcome, so that what the process says when it stops
// is exactly what happened. Outputs not staged (in place, abandoned) are
// skipped.
CommitOutcome commit_together(std::span<StagedOutput* const> outputs,
                              const std::function<void(const CommitOutcome&)>& settled = {});

// For the handler of a stopping signal; async-signal-safe. True: the handler
// goes on and ends the process. False: a commit is renaming files; the signal
// is raised again once the renames are done, and the handler returns at once.
// When another handler is already ending the process, does not return.
bool stop_may_proceed(int signal_number) noexcept;

// A test hook, called when set: with "locking" before a commit takes its
// locks, and with "renaming" after each of its renames. Lets a test act at
// those moments.
void set_rename_hook(void (*hook)(const char* stage));

// Removes every staging folder not yet committed or abandoned, with what it
// holds. Async-signal-safe: a signal handler calls it before the process
// ends. Returns the number of folders removed.
int remove_staged_outputs_now() noexcept;

}  // namespace vellara
