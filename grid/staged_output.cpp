#include "grid/staged_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace vellara {

namespace {

std::string error_text(int error) { return std::strerror(error); }

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a folder.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The staging folders a signal handler must clear. A slot's path is written
// only while the slot is claimed and not yet active, so the handler reads a
// path that no one is changing.
struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 active
    char path[PATH_MAX + 1]{};
};
constexpr int kSlots = 32;
// Static storage with atomic states: a signal handler may neither allocate nor take a lock.
Slot slots[kSlots];

// Returns -1 when the path is too long or all slots are taken; begin then carries on without a
// slot.
int claim_slot(const std::string& path) {
    if (path.size() > PATH_MAX) return -1;
    for (int k = 0; k < kSlots; ++k) {
        // Reset on each pass, because a failed exchange overwrites it with the state it found.
        int expected = 0;
        if (!slots[k].state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(slots[k].path, path.c_str(), path.size() + 1);
        // Stored after the copy, so whoever sees state 2 also sees the full path.
        slots[k].state.store(2);
        return k;
    }
    return -1;
}

void release_slot(int k) {
    if (k >= 0) slots[k].state.store(0);
}

// Removes a folder and the files in it, with calls a signal handler may make.
void remove_folder_now(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            // The raw system call fills a stack buffer, whereas opendir would allocate memory,
            // which is not allowed in a signal handler.
            const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
                unsigned short length = 0;
                // The length follows two 8-byte fields, hence offset 16; the name starts at 16 + 2
                // + 1 = 19. It is copied out with memcpy to avoid an aliased read.
                std::memcpy(&length, buffer + at + 16, sizeof length);
                const char* name = buffer + at + 19;
                if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
                    ::unlinkat(fd, name, 0);
                if (length == 0) break;
                at += length;
            }
        }
        ::close(fd);
    }
    ::rmdir(path);
}

// Flushes a file or folder to disk. Errors name `shown`, the path the user gave, rather than the
// staging path.
std::optional<FileError> sync_path(const std::string& path, const std::string& shown, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return FileError{shown, "write", error_text(errno)};
    const int synced = ::fsync(fd);
    // Saved at once, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // A folder on a file system that cannot flush folders loses nothing by it.
    if (synced != 0 && !(error == EINVAL && (flags & O_DIRECTORY))) return FileError{shown, "write", error_text(error)};
    return std::nullopt;
}

}  // namespace

// Slots in state 1 are skipped because their path may be half copied. The result counts the
// folders tried, whether or not their removal succeeded.
int remove_staged_outputs_now() noexcept {
    int removed = 0;
    for (Slot& slot : slots) {
        if (slot.state.load() != 2) continue;
        remove_folder_now(slot.path);
        ++removed;
    }
    return removed;
}

namespace {

// Follows `path`'s symbolic links to the file they end at (a dangling link
// names the file it would create). 0, or the errno of the failure.
int follow_links(const std::string& path, std::string& at, struct stat& st, bool& exists) {
    at = path;
    exists = false;
    for (int links = 0;; ++links) {
        if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return 0;
        }
        if (links == 40) return ELOOP;
        char link[PATH_MAX + 1];
        const ssize_t length = ::readlink(at.c_str(), link, PATH_MAX);
        if (length < 0) return errno;
        const std::string target(link, std::size_t(length));
        if (target.empty() || target[0] != '/') {
            std::string joined = folder_of(at);
            joined += '/';
            joined += target;
            at = std::move(joined);
        } else {
            at = target;
        }
    }
}

void fill_identity(const struct stat& st, OutputTarget& out) {
    if (out.exists) {
        out.in_place = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        out.device = st.st_dev;
        out.inode = st.st_ino;
    }
    char real[PATH_MAX + 1];
    const std::string folder = folder_of(out.resolved);
    out.canonical = (::realpath(folder.c_str(), real) ? std::string(real) : folder) + "/" + name_of(out.resolved);
}

}  // namespace

OutputTarget OutputTarget::identify(const std::string& path) {
    OutputTarget out;
    out.given = path;
    struct stat st {};
    if (follow_links(path, out.resolved, st, out.exists) != 0) out.exists = false;
    fill_identity(st, out);
    return out;
}

std::optional<FileError> OutputTarget::resolve(const std::string& path, OutputTarget& out) {
    out = OutputTarget();
    out.given = path;
    if (path.empty()) return FileError{path, "create", "no file was chosen"};
    struct stat st {};
    if (const int error = follow_links(path, out.resolved, st, out.exists))
        return FileError{path, "create", error_text(error)};
    if (out.exists && S_ISDIR(st.st_mode)) return FileError{path, "create", error_text(EISDIR)};
    fill_identity(st, out);
    const std::string folder = folder_of(out.resolved);
    struct stat folder_stat {};
    if (::stat(folder.c_str(), &folder_stat) != 0) return FileError{path, "create", error_text(errno)};
    if (!S_ISDIR(folder_stat.st_mode)) return FileError{path, "create", error_text(ENOTDIR)};
    if (!out.in_place && ::access(folder.c_str(), W_OK | X_OK) != 0)
        return FileError{path, "create", error_text(errno)};
    return std::nullopt;
}

// Device and inode also catch hard links; when either file is missing there is no inode to
// compare, so the canonical paths decide.
bool OutputTarget::same_file_as(const OutputTarget& other) const {
    if (exists && other.exists) return device == other.device && inode == other.inode;
    return canonical == other.canonical;
}

bool OutputTarget::same_file_as_existing(dev_t dev, ino_t ino) const { return exists && device == dev && inode == ino; }

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : target_(std::move(other.target_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      removals_(std::move(other.removals_)),
      slot_(std::exchange(other.slot_, -1)),
      open_(std::exchange(other.open_, false)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
    if (this != &other) {
        abandon();
        target_ = std::move(other.target_);
        folder_ = std::move(other.folder_);
        path_ = std::move(other.path_);
        removals_ = std::move(other.removals_);
        slot_ = std::exchange(other.slot_, -1);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

StagedOutput::~StagedOutput() { abandon(); }

std::optional<FileError> StagedOutput::begin(const OutputTarget& target, StagedOutput& out) {
    out.abandon();
    out = StagedOutput();
    out.target_ = target;
    // open_ stays false here, so abandon never deletes a file written in place.
    if (target.in_place) {
        out.path_ = target.resolved;
        return std::nullopt;
    }
    // The folder's name is the target's, cut short where the suffix would
    // make it longer than a file name may be; the file inside keeps its own.
    constexpr std::string_view kSuffix = ".vellara-partial-XXXXXX";
    std::string stem = name_of(target.resolved);
    // With a NAME_MAX of 255 and a suffix of 23 characters, the stem keeps at most 232.
    if (stem.size() + kSuffix.size() > NAME_MAX) stem.resize(NAME_MAX - kSuffix.size());
    // Staging beside the target keeps both on one file system, which rename requires.
    const std::string pattern = folder_of(target.resolved) + "/" + stem + std::string(kSuffix);
    // The slot holds the pattern before the folder exists, and mkdtemp fills
    // in the name in place: a signal at any moment finds the folder listed.
    const int slot = claim_slot(pattern);
    char local[PATH_MAX + 1];
    char* name = slot >= 0 ? slots[slot].path : local;
    // Without a slot the output is still staged, but a signal handler will not find its folder.
    if (slot < 0) {
        if (pattern.size() > PATH_MAX) return FileError{target.given, "create", error_text(ENAMETOOLONG)};
        std::memcpy(local, pattern.c_str(), pattern.size() + 1);
    }
    if (::mkdtemp(name) == nullptr) {
        const int error = errno;
        release_slot(slot);
        return FileError{target.given, "create", error_text(error)};
    }
    out.folder_ = name;
    out.path_ = out.folder_ + "/" + name_of(target.resolved);
    out.slot_ = slot;
    out.open_ = true;
    return std::nullopt;
}

std::optional<FileError> StagedOutput::commit(std::vector<std::string>* placed) {
    if (target_.in_place) return std::nullopt;
    if (!open_) return FileError{target_.given, "write", "nothing was staged"};
    StagedOutput* const self[] = {this};
    CommitOutcome outcome = commit_together(self);
    if (placed) placed->insert(placed->end(), outcome.placed.begin(), outcome.placed.end());
    return outcome.error;
}

namespace {

void (*rename_hook)(const char*) = nullptr;

// Whether a stop may end the process now: 0 yes, 1 a commit is renaming
// (the stop waits for it), 2 a handler is ending the process.
std::atomic<int> stop_state{0};
std::atomic<int> pending_stop{0};

// Exclusive locks on folders, taken in one order (device, inode) by every
// run so that two runs never wait for each other crosswise. A lock on an
// open folder ends with the process: nothing is left behind to go stale. A
// folder that cannot be locked (a file system without locks) is not.
class FolderLocks {
public:
    explicit FolderLocks(const std::vector<std::string>& folders) {
        std::vector<std::pair<std::pair<dev_t, ino_t>, int>> open;
        for (const std::string& folder : folders) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0) continue;
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                continue;
            }
            open.push_back({{st.st_dev, st.st_ino}, fd});
        }
        std::sort(open.begin(), open.end());
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (k > 0 && open[k].first == open[k - 1].first) {
                ::close(open[k].second);
                continue;
            }
            while (::flock(open[k].second, LOCK_EX) != 0 && errno == EINTR) {}
            fds_.push_back(open[k].second);
        }
    }
    ~FolderLocks() {
        for (int fd : fds_) ::close(fd);
    }
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;

private:
    std::vector<int> fds_;
};

// A file that replaces another takes its mode, and its owner and group where
// this process may give them (chown clears the set-id bits, so it comes first).
void keep_mode_and_owner(const std::string& staged, const std::string& destination) {
    struct stat old {
    }, now{};
    if (::lstat(destination.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
    if (::stat(staged.c_str(), &now) != 0) return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (::chown(staged.c_str(), old.st_uid, old.st_gid) != 0 &&
            ::chown(staged.c_str(), uid_t(-1), old.st_gid) != 0) {}
    }
    if (::chmod(staged.c_str(), old.st_mode & 07777) != 0) {}
}

}  // namespace

bool stop_may_proceed(int signal_number) noexcept {
    int expected = 0;
    if (stop_state.compare_exchange_strong(expected, 2)) return true;
    if (expected == 1) {
        int none = 0;
        pending_stop.compare_exchange_strong(none, signal_number);
        return false;
    }
    for (;;) ::pause();
}

void set_rename_hook(void (*hook)(const char* stage)) { rename_hook = hook; }

// The steps of commit_together, with access to the outputs' insides.
struct CommitRun {
    struct Move {
        StagedOutput* output;
        std::string source, destination, shown;
        bool main;
        bool done = false;
        bool existed = false;  // a file (or link) stood at the destination
        std::string backup;    // a second link to it, to put back after a failure
    };
    struct Removal {
        std::string path, backup;
    };

    std::vector<StagedOutput*> outputs;
    std::vector<Move> sidecars, mains;
    std::vector<std::string> folders;
    std::vector<Removal> removed;
    CommitOutcome outcome;

    static CommitOutcome run(std::span<StagedOutput* const> all,
                             const std::function<void(const CommitOutcome&)>& settled) {
        CommitRun commit;
        for (StagedOutput* o : all)
            if (o && o->open_ && !o->target_.in_place) commit.outputs.push_back(o);
        if (auto error = commit.gather()) return commit.give_up(*error);
        if (auto error = commit.sync_files()) return commit.give_up(*error);
        for (StagedOutput* o : commit.outputs) commit.folders.push_back(folder_of(o->target_.resolved));
        if (rename_hook) rename_hook("locking");
        FolderLocks locks(commit.folders);
        // From here until the outcome is settled, a stop waits.
        int expected = 0;
        if (!stop_state.compare_exchange_strong(expected, 1))
            for (;;) ::pause();  // a handler is ending the process
        commit.rename_in_order();
        commit.close_staging();
        if (settled) settled(commit.outcome);
        stop_state.store(0);
        if (const int stop = pending_stop.exchange(0)) ::raise(stop);
        commit.sync_folders();
        return commit.outcome;
    }

    CommitOutcome give_up(FileError error) {
        for (StagedOutput* o : outputs) o->abandon();
        outcome.placed.clear();
        outcome.unchanged.clear();
        for (StagedOutput* o : outputs) outcome.unchanged.push_back(o->target_.given);
        for (const Move& m : sidecars) outcome.unchanged.push_back(m.shown);
        outcome.error = std::move(error);
        return outcome;
    }

    // The files in each staging folder: the main file under the target's
    // name, the sidecars beside it.
    std::optional<FileError> gather() {
        for (StagedOutput* o : outputs) {
            std::vector<std::string> names;
            DIR* dir = ::opendir(o->folder_.c_str());
            if (!dir) return FileError{o->target_.given, "write", error_text(errno)};
            while (const dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(std::move(name));
            }
            ::closedir(dir);
            std::sort(names.begin(), names.end());
            const std::string main = name_of(o->target_.resolved);
            if (std::find(names.begin(), names.end(), main) == names.end())
                return FileError{o->target_.given, "write", "the file was not written"};
            // Named as the user would: beside a target given without a folder, without one.
            const bool bare = o->target_.resolved.find('/') == std::string::npos;
            const std::string destination_folder = folder_of(o->target_.resolved) + "/";
            for (const std::string& name : names) {
                const std::string source = o->folder_ + "/" + name;
                if (name == main) {
                    mains.push_back({o, source, o->target_.resolved, o->target_.given, true, false, false, {}});
                } else {
                    const std::string destination = destination_folder + name;
                    sidecars.push_back({o, source, destination, bare ? name : destination, false, false, false, {}});
                }
            }
        }
        return std::nullopt;
    }

    std::optional<FileError> sync_files() const {
        for (const std::vector<Move>* list : {&sidecars, &mains})
            for (const Move& m : *list)
                if (auto error = sync_path(m.source, m.output->target_.given, O_RDONLY)) return error;
        return std::nullopt;
    }

    // A second link, in the staging folder, to the file at `path`: what
    // a failed commit puts back. Empty when there is none or the file system
    // cannot make one.
    static std::string keep_previous(const StagedOutput& o, const std::string& path, std::size_t index) {
        std::string backup = o.folder_ + "/.vellara-previous-" + std::to_string(index);
        return ::link(path.c_str(), backup.c_str()) == 0 ? backup : std::string();
    }

    // The sidecars, then the files sidecars an older file had and the new
    // one must not keep are removed, then the main files, the first output's
    // last. At the first rename that fails, what was done is undone where
    // the older files could be kept.
    void rename_in_order() {
        std::vector<Move*> order;
        order.reserve(sidecars.size() + mains.size());
        for (Move& m : sidecars) order.push_back(&m);
        for (auto m = mains.rbegin(); m != mains.rend(); ++m) order.push_back(&*m);
        bool removals_done = false;
        for (std::size_t k = 0; k < order.size(); ++k) {
            Move* m = order[k];
            if (m->main && !removals_done) {
                remove_old_sidecars(order.size());
                removals_done = true;
            }
            struct stat st {};
            m->existed = ::lstat(m->destination.c_str(), &st) == 0;
            if (m->existed && !S_ISDIR(st.st_mode)) m->backup = keep_previous(*m->output, m->destination, k);
            keep_mode_and_owner(m->source, m->destination);
            if (::rename(m->source.c_str(), m->destination.c_str()) != 0) {
                outcome.error = FileError{m->shown, "write", error_text(errno)};
                if (!m->backup.empty()) ::unlink(m->backup.c_str());
                undo(order, k);
                return;
            }
            m->done = true;
            if (rename_hook) rename_hook("renaming");
        }
    }

    void remove_old_sidecars(std::size_t first_index) {
        std::size_t index = first_index;
        for (StagedOutput* o : outputs) {
            for (const std::string& path : o->removals_) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
                removed.push_back({path, keep_previous(*o, path, index++)});
                ::unlink(path.c_str());
            }
        }
    }

    // Puts back the older files of the first `count` renames and removals.
    void undo(const std::vector<Move*>& order, std::size_t count) {
        for (std::size_t k = count; k-- > 0;) {
            Move* m = order[k];
            if (!m->backup.empty()) {
                if (::rename(m->backup.c_str(), m->destination.c_str()) == 0) m->done = false;
            } else if (!m->existed) {
                if (::unlink(m->destination.c_str()) == 0) m->done = false;
            }
        }
        for (const Removal& r : removed)
            if (!r.backup.empty() && ::rename(r.backup.c_str(), r.path.c_str()) != 0) {}
    }

    // Removes the staging folders (what is left in them after a failure) and
    // tells what was placed, output by output, main file first.
    void close_staging() {
        for (StagedOutput* o : outputs) {
            if (outcome.error) {
                o->abandon();
            } else {
                remove_folder_now(o->folder_.c_str());  // the older files' second links
                release_slot(std::exchange(o->slot_, -1));
                o->open_ = false;
            }
            for (const std::vector<Move>* list : {&mains, &sidecars})
                for (const Move& m : *list)
                    if (m.output == o) (m.done ? outcome.placed : outcome.unchanged).push_back(m.shown);
        }
    }

    void sync_folders() {
        std::vector<std::string> synced;
        synced.reserve(folders.size());
        for (std::size_t k = 0; k < folders.size(); ++k) {
            if (std::find(synced.begin(), synced.end(), folders[k]) != synced.end()) continue;
            synced.push_back(folders[k]);
            auto error = sync_path(folders[k], outputs[k]->target_.given, O_RDONLY | O_DIRECTORY);
            if (error && !outcome.error) outcome.error = error;
        }
    }
};

CommitOutcome commit_together(std::span<StagedOutput* const> outputs,
                              const std::function<void(const CommitOutcome&)>& settled) {
    return CommitRun::run(outputs, settled);
}

// Does nothing after a commit or a move, so repeated calls are harmless.
void StagedOutput::abandon() {
    if (!open_) return;
    remove_folder_now(folder_.c_str());
    release_slot(std::exchange(slot_, -1));
    open_ = false;
}

}  // namespace vellara
