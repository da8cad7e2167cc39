#pragma once
// Grid files on disk: opening them, reading and writing the header block and
// moving the values between a file and the grid array.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "grid/grid_array.hpp"
#include "grid/grid_header.hpp"

namespace vellara {

// What went wrong with which file; `what` is a short lower-case phrase such as
// "unexpected end of file" or the system's own error text.
struct FileError {
    std::string path;
    std::string operation;  // "open", "create", "read", "write"
    std::string what;

    // One line for the user, naming the failure and the file.
    std::string describe() const;
};

// A file opened by path, moved sequentially. Closing an output flushes it;
// a failure there is a write failure and is reported by close().
class GridFile {
public:
    GridFile() = default;
    GridFile(GridFile&&) noexcept;
    GridFile& operator=(GridFile&&) noexcept;
    GridFile(const GridFile&) = delete;
    GridFile& operator=(const GridFile&) = delete;
    ~GridFile();

    // Opens an existing regular file for reading; a directory, FIFO or device
    // is refused. Opening never blocks, even on a FIFO.
    static std::optional<FileError> open_input(const std::string& path, GridFile& out);
    // Creates or replaces a file for writing. A FIFO that nobody reads is
    // refused rather than waited on.
    static std::optional<FileError> create_output(const std::string& path, GridFile& out);

    // Reads exactly `bytes`; fewer is an "unexpected end of file".
    std::optional<FileError> read_exact(void* into, std::size_t bytes);
    std::optional<FileError> write_all(const void* from, std::size_t bytes);
    std::optional<FileError> close();

    // Size of the open file in bytes as the file system reports it, or -1.
    std::int64_t size() const;
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

// True when `output_path` names the same file as the open input (the same
// path, a symbolic or hard link, a path through ..). A path that does not
// exist yet names a new file.
bool names_same_file(const GridFile& input, const std::string& output_path);

std::optional<FileError> read_header(GridFile& input, GRID_HEADER& header);
std::optional<FileError> write_header(GridFile& output, const GRID_HEADER& header);

// Called with "load" or "save" once the first block of vectors has been moved,
// when set: lets a test act at a known moment in the middle of a transfer (a
// block holds at most an eighth of the vectors, or one vector in grids of
// fewer than 16).
void set_transfer_hook(void (*hook)(const char* stage));

// Runs task(first, count) over ranges that cover [0, total) once each, on the
// calling thread or on several at once, and returns when all are done. The
// transfers below hand it the rearranging of each block of vectors, whose
// ranges touch disjoint values: the result is the same for any split. An
// empty one does it all on the calling thread.
using TransferSplit =
    std::function<void(std::size_t total, const std::function<void(std::size_t first, std::size_t count)>& task)>;

// Reads the NV vectors of NE values in file order, strictly sequentially,
// each stored into its row profile of the grid array. Neighbouring vectors
// are read together, up to a few MiB at a time (one read per vector only when
// a single vector is larger than that). Values pass bit for bit.
std::optional<FileError> LOADGRD(GridFile& input, GridArray& grid, const TransferSplit& split = {});
// Writes the NE values of each row profile, vector 1 first, in the same
// blocks; the file's bytes are those of one write per vector.
std::optional<FileError> UNLOADGRD(GridFile& output, const GridArray& grid, const TransferSplit& split = {});

}  // namespace vellara
