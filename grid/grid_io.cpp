#include "grid/grid_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "grid/transpose4.hpp"

namespace vellara {

namespace {

// Bytes moved by one read or write: whole vectors, as many as fit (at 80 KB a
// vector, 200 of them, so that each column of the grid array receives 800
// contiguous bytes per transfer). A block of vectors is transposed into or
// out of the grid array in strips of 64 columns, each in tiles of 16 x 16
// values, so that every cache line touched on either side is used whole
// while it is still in the cache.
constexpr std::size_t kTransferBytes = std::size_t(16) << 20;
constexpr std::size_t kTile = 16;
constexpr std::size_t kStrip = 64;
// The grid array and the transfer buffer ask for huge pages: the row passes
// touch one value in every NV, the transposes one in every NE, and with 4 KiB
// pages nearly every such touch would miss the TLB.
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

void (*transfer_hook)(const char*) = nullptr;

// Asks for huge pages over the whole huge pages inside a block of floats; a
// refusal changes nothing but the speed.
void advise_huge_pages(float* values, std::size_t count) {
    // Offsets from the block's start, so that the advised range is a pointer
    // into the block itself.
    const std::size_t bytes = count * sizeof(float);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(values) % kHugePageBytes;
    const std::size_t lead = misalignment == 0 ? 0 : kHugePageBytes - misalignment;
    if (bytes <= lead) return;
    const std::size_t whole = (bytes - lead) / kHugePageBytes * kHugePageBytes;
    if (whole > 0) ::madvise(reinterpret_cast<char*>(values) + lead, whole, MADV_HUGEPAGE);
}

std::string system_error_text(int error) { return std::strerror(error); }

void from_little_endian(float* values, std::size_t count) {
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t k = 0; k < count; ++k)
            values[k] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(values[k])));
    } else {
        (void)values;
        (void)count;
    }
}

}  // namespace

void set_transfer_hook(void (*hook)(const char* stage)) { transfer_hook = hook; }

std::string FileError::describe() const {
    std::string verb;
    if (operation == "open")
        verb = "cannot open file";
    else if (operation == "create")
        verb = "cannot create file";
    else if (operation == "read")
        verb = "cannot read file";
    else if (operation == "write")
        verb = "cannot write file";
    else
        verb = operation;
    return verb + " \"" + path + "\": " + what;
}

std::unique_ptr<float[]> try_allocate_floats(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(float)) return nullptr;
    return std::unique_ptr<float[]>(new (std::nothrow) float[count]);
}

GridArray GridArray::allocate(std::int32_t nv, std::int32_t ne) {
    GridArray grid;
    grid.size_ = cell_count(nv, ne);
    grid.nv_ = nv > 0 && ne > 0 ? nv : 0;
    grid.ne_ = nv > 0 && ne > 0 ? ne : 0;
    if (grid.size_ == 0) {
        grid.ok_ = true;
        return grid;
    }
    grid.data_ = try_allocate_floats(grid.size_);
    grid.ok_ = grid.data_ != nullptr;
    if (!grid.ok_) {
        grid.size_ = 0;
        return grid;
    }
    advise_huge_pages(grid.data_.get(), grid.size_);
    return grid;
}

GridFile::GridFile(GridFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

GridFile& GridFile::operator=(GridFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

GridFile::~GridFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FileError> GridFile::open_input(const std::string& path, GridFile& out) {
    if (path.empty()) return FileError{path, "open", "no file was chosen"};
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; reads
    // are made blocking again straight after.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileError{path, "open", system_error_text(errno)};
    // Only a regular file has a length the acceptance rule can match; a
    // directory, FIFO or device is refused here, before the output is
    // created, rather than read (or waited on) to no end.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : 0;
        ::close(fd);
        return FileError{path, "open", error ? system_error_text(error) : std::string("not a regular file")};
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out = GridFile();
    out.fd_ = fd;
    out.path_ = path;
    return std::nullopt;
}

std::optional<FileError> GridFile::create_output(const std::string& path, GridFile& out) {
    if (path.empty()) return FileError{path, "create", "no file was chosen"};
    // O_NONBLOCK: a FIFO that nobody reads fails at once (ENXIO) instead of
    // blocking the run; writes are made blocking again straight after.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return FileError{path, "create", system_error_text(errno)};
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out = GridFile();
    out.fd_ = fd;
    out.path_ = path;
    return std::nullopt;
}

std::optional<FileError> GridFile::read_exact(void* into, std::size_t bytes) {
    auto* at = static_cast<char*>(into);
    while (bytes > 0) {
        ssize_t got = ::read(fd_, at, std::min<std::size_t>(bytes, std::size_t(1) << 30));
        if (got < 0) {
            if (errno == EINTR) continue;
            return FileError{path_, "read", system_error_text(errno)};
        }
        if (got == 0) return FileError{path_, "read", "unexpected end of file"};
        at += got;
        bytes -= std::size_t(got);
    }
    return std::nullopt;
}

std::optional<FileError> GridFile::write_all(const void* from, std::size_t bytes) {
    const auto* at = static_cast<const char*>(from);
    while (bytes > 0) {
        ssize_t put = ::write(fd_, at, std::min<std::size_t>(bytes, std::size_t(1) << 30));
        if (put < 0) {
            if (errno == EINTR) continue;
            return FileError{path_, "write", system_error_text(errno)};
        }
        if (put == 0) return FileError{path_, "write", "no byte could be written"};
        at += put;
        bytes -= std::size_t(put);
    }
    return std::nullopt;
}

std::optional<FileError> GridFile::close() {
    if (fd_ < 0) return std::nullopt;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return FileError{path_, "write", system_error_text(errno)};
    return std::nullopt;
}

std::int64_t GridFile::size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return std::int64_t(st.st_size);
}

bool names_same_file(const GridFile& input, const std::string& output_path) {
    struct stat in {
    }, out{};
    if (input.fd() < 0 || ::fstat(input.fd(), &in) != 0) return false;
    if (::stat(output_path.c_str(), &out) != 0) return false;
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

std::optional<FileError> read_header(GridFile& input, GRID_HEADER& header) {
    std::array<std::byte, GRID_HEADER_SIZE> raw{};
    if (auto error = input.read_exact(raw.data(), raw.size())) return error;
    header = GRID_HEADER::from_bytes(raw);
    return std::nullopt;
}

std::optional<FileError> write_header(GridFile& output, const GRID_HEADER& header) {
    return output.write_all(header.bytes.data(), header.bytes.size());
}

namespace {

// Vectors per transfer: as many as kTransferBytes holds, in multiples of the
// tile, but no more than an eighth of the grid so that a transfer goes in
// steps (the file system reads ahead meanwhile, and the test hook sees the
// middle of a transfer). A vector longer than that budget goes alone: then,
// and only then, there is one read or write per vector.
std::size_t vectors_per_transfer(std::size_t nv, std::size_t ne) {
    std::size_t block = std::min(kTransferBytes / (ne * sizeof(float)), std::max<std::size_t>(nv / 8, 1));
    if (block >= kTile) block -= block % kTile;
    return std::max<std::size_t>(block, 1);
}

// A transfer buffer for `block` vectors of NE values, shrinking to a single
// vector when memory is short.
std::unique_ptr<float[]> transfer_buffer(std::size_t nv, std::size_t ne, std::size_t& block) {
    block = vectors_per_transfer(nv, ne);
    if (auto buffer = try_allocate_floats(block * ne)) {
        advise_huge_pages(buffer.get(), block * ne);
        return buffer;
    }
    block = 1;
    return try_allocate_floats(ne);
}

// to[c * to_stride + r] = from[r * from_stride + c] for r < rows, c < cols:
// a block of vectors (rows) into or out of the grid array's columns. Values
// are moved as bits, whatever they hold.
void transpose(const float* from, std::size_t from_stride, float* to, std::size_t to_stride, std::size_t rows,
               std::size_t cols) {
    for (std::size_t s0 = 0; s0 < cols; s0 += kStrip) {
        const std::size_t s1 = std::min(cols, s0 + kStrip);
        for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
            const std::size_t r1 = std::min(rows, r0 + kTile);
            for (std::size_t c0 = s0; c0 < s1; c0 += kTile) {
                const std::size_t c1 = std::min(s1, c0 + kTile);
                if (r1 - r0 == kTile && c1 - c0 == kTile) {
                    for (std::size_t r = r0; r < r1; r += 4)
                        for (std::size_t c = c0; c < c1; c += 4)
                            transpose4(from + r * from_stride + c, from_stride, to + c * to_stride + r, to_stride);
                } else {
                    for (std::size_t c = c0; c < c1; ++c)
                        for (std::size_t r = r0; r < r1; ++r) to[c * to_stride + r] = from[r * from_stride + c];
                }
            }
        }
    }
}

// Blocks smaller than this are rearranged on the calling thread: sharing
// them out would cost more than it saves.
constexpr std::size_t kSplitFloats = std::size_t(1) << 18;

// Rearranges the `lines` lines of a block of `floats` values, in strips of
// kStrip lines, on the split's threads; move(first, count) moves lines first
// .. first + count - 1.
void split_lines(const TransferSplit& split, std::size_t lines, std::size_t floats,
                 const std::function<void(std::size_t first, std::size_t count)>& move) {
    if (!split || floats < kSplitFloats || lines <= kStrip) return move(0, lines);
    split((lines + kStrip - 1) / kStrip, [&](std::size_t first_strip, std::size_t strips) {
        const std::size_t first = first_strip * kStrip;
        move(first, std::min(lines, first + strips * kStrip) - first);
    });
}

}  // namespace

std::optional<FileError> LOADGRD(GridFile& input, GridArray& grid, const TransferSplit& split) {
    const std::size_t nv = std::size_t(grid.nv()), ne = std::size_t(grid.ne());
    if (nv == 0 || ne == 0) return std::nullopt;
    std::size_t block = 0;
    auto buffer = transfer_buffer(nv, ne, block);
    if (!buffer) return FileError{input.path(), "read", "not enough memory for the transfer buffer"};
    float* values = grid.values().data();
    for (std::size_t first = 0; first < nv; first += block) {
        const std::size_t count = std::min(block, nv - first);
        // The vectors lie one after the other in the file: one read for all.
        if (auto error = input.read_exact(buffer.get(), count * ne * sizeof(float))) return error;
        from_little_endian(buffer.get(), count * ne);
        // Element by element: each of the grid array's columns is written by
        // one thread only.
        split_lines(split, ne, count * ne, [&](std::size_t e, std::size_t elements) {
            transpose(buffer.get() + e, ne, values + e * nv + first, nv, count, elements);
        });
        if (first == 0 && transfer_hook) transfer_hook("load");
    }
    return std::nullopt;
}

std::optional<FileError> UNLOADGRD(GridFile& output, const GridArray& grid, const TransferSplit& split) {
    const std::size_t nv = std::size_t(grid.nv()), ne = std::size_t(grid.ne());
    if (nv == 0 || ne == 0) return std::nullopt;
    std::size_t block = 0;
    auto buffer = transfer_buffer(nv, ne, block);
    if (!buffer) return FileError{output.path(), "write", "not enough memory for the transfer buffer"};
    const float* values = grid.values().data();
    for (std::size_t first = 0; first < nv; first += block) {
        const std::size_t count = std::min(block, nv - first);
        split_lines(split, ne, count * ne, [&](std::size_t e, std::size_t elements) {
            transpose(values + e * nv + first, nv, buffer.get() + e, ne, elements, count);
        });
        from_little_endian(buffer.get(), count * ne);  // the swap is its own inverse
        if (auto error = output.write_all(buffer.get(), count * ne * sizeof(float))) return error;
        if (first == 0 && transfer_hook) transfer_hook("save");
    }
    return std::nullopt;
}

}  // namespace vellara
