/*
 * Writes an output under a temporary folder beside its destination and moves it into place once
 * complete, so that a failed run leaves an existing file alone until the renames start.
 * OutputTarget::resolve settles where the path really leads, begin makes the folder, the caller
 * writes to the staged path, and commit flushes and renames; abandon, also run by the destructor,
 * deletes what was not committed. Devices and FIFOs skip the staging and are written directly. A
 * fixed table of slots, shared by all staged outputs, lets remove_staged_outputs_now find the live
 * folders from a signal handler.
 */
#include "grid/staged_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// Follows symbolic links by hand, so that the later rename replaces the file a link points to and
// not the link itself. A link to a missing file resolves to that missing path, which is then
// created.
std::optional<FileError> OutputTarget::resolve(const std::string& path, OutputTarget& out) {
    out = OutputTarget();
    out.given = path;
    if (path.empty()) return FileError{path, "create", "no file was chosen"};
    std::string at = path;
    struct stat st {};
    for (int links = 0;; ++links) {
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return FileError{path, "create", error_text(errno)};
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            out.exists = true;
            break;
        }
        // Forty links are followed; a forty-first, or a cycle, is refused.
        if (links == 40) return FileError{path, "create", error_text(ELOOP)};
        char link[PATH_MAX + 1];
        const ssize_t length = ::readlink(at.c_str(), link, PATH_MAX);
        if (length < 0) return FileError{path, "create", error_text(errno)};
        const std::string target(link, std::size_t(length));
        // A relative link counts from the folder holding it: /data/out pointing to ../b becomes
        // /data/../b.
        if (target.empty() || target[0] != '/') {
            std::string joined = folder_of(at);
            joined += '/';
            joined += target;
            at = std::move(joined);
        } else {
            at = target;
        }
    }
    out.resolved = at;
    if (out.exists) {
        if (S_ISDIR(st.st_mode)) return FileError{path, "create", error_text(EISDIR)};
        // A rename would replace a device or FIFO with a regular file, so these are written
        // directly.
        out.in_place = !S_ISREG(st.st_mode);
        out.device = st.st_dev;
        out.inode = st.st_ino;
    }
    const std::string folder = folder_of(at);
    struct stat folder_stat {};
    if (::stat(folder.c_str(), &folder_stat) != 0) return FileError{path, "create", error_text(errno)};
    if (!S_ISDIR(folder_stat.st_mode)) return FileError{path, "create", error_text(ENOTDIR)};
    if (!out.in_place && ::access(folder.c_str(), W_OK | X_OK) != 0)
        return FileError{path, "create", error_text(errno)};
    char real[PATH_MAX + 1];
    // Only the folder goes through realpath, which would fail on a file that does not exist yet.
    out.canonical = (::realpath(folder.c_str(), real) ? std::string(real) : folder) + "/" + name_of(at);
    return std::nullopt;
}

// Device and inode also catch hard links; when either file is missing there is no inode to
// compare, so the canonical paths decide.
bool OutputTarget::same_file_as(const OutputTarget& other) const {
    if (exists && other.exists) return device == other.device && inode == other.inode;
    return canonical == other.canonical;
}

bool OutputTarget::same_file_as_existing(dev_t dev, ino_t ino) const { return exists && device == dev && inode == ino; }

// The source loses its slot and open flag, otherwise its destructor would delete the folder now
// owned here.
StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : target_(std::move(other.target_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      slot_(std::exchange(other.slot_, -1)),
      open_(std::exchange(other.open_, false)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
    if (this != &other) {
        // The folder held so far is deleted first, as its path and slot are about to be
        // overwritten.
        abandon();
        target_ = std::move(other.target_);
        folder_ = std::move(other.folder_);
        path_ = std::move(other.path_);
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

// Moves all files found in the staging folder, not just the main one, to the target's folder.
// `placed` may be null; otherwise it receives each file as it is moved, so after a failure it
// tells which ones are already in place.
std::optional<FileError> StagedOutput::commit(std::vector<std::string>* placed) {
    if (target_.in_place) return std::nullopt;
    if (!open_) return FileError{target_.given, "write", "nothing was staged"};
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder_.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    } else {
        const int error = errno;
        abandon();
        return FileError{target_.given, "write", error_text(error)};
    }
    const std::string main = name_of(target_.resolved);
    // Companion files alone are not enough: without the main file nothing is moved.
    if (std::find(names.begin(), names.end(), main) == names.end()) {
        abandon();
        return FileError{target_.given, "write", "the file was not written"};
    }
    // The main file goes last: once it is in place, so is all that belongs to it.
    std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n != main; });
    // All files are flushed before the first rename, so a flush error leaves the destination
    // untouched.
    for (const std::string& name : names) {
        if (auto error = sync_path(folder_ + "/" + name, target_.given, O_RDONLY)) {
            abandon();
            return error;
        }
    }
    const std::string destination_folder = folder_of(target_.resolved);
    for (const std::string& name : names) {
        std::string destination = target_.resolved;
        if (name != main) (destination = destination_folder) += "/" + name;
        if (::rename((folder_ + "/" + name).c_str(), destination.c_str()) != 0) {
            const int error = errno;
            abandon();
            return FileError{name == main ? target_.given : destination, "write", error_text(error)};
        }
        if (placed) placed->push_back(name == main ? target_.given : destination);
    }
    // Flushing the folder makes the renames themselves durable. An error here is returned although
    // the files are already in place.
    auto error = sync_path(destination_folder, target_.given, O_RDONLY | O_DIRECTORY);
    ::rmdir(folder_.c_str());
    // Freed after the folder is gone, so that until then a signal handler can still clear it.
    release_slot(std::exchange(slot_, -1));
    open_ = false;
    return error;
}

// Does nothing after a commit or a move, so repeated calls are harmless.
void StagedOutput::abandon() {
    if (!open_) return;
    remove_folder_now(folder_.c_str());
    release_slot(std::exchange(slot_, -1));
    open_ = false;
}

}  // namespace vellara
