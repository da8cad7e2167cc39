#include "cli/standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace vellara::cli {

namespace {

// The status a run gets when its files are written but an output is not.
constexpr int kSideOutputFailed = 4;

// A stream buffer over descriptor 1 that keeps the cause of the first failed
// write. After a failure every later write fails too: a report with a hole in
// it is no better than none.
class DescriptorBuffer final : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

    int error() const { return error_; }

protected:
    int_type overflow(int_type ch) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    // Writes what is buffered, a short write continued where it stopped.
    bool drain() {
        const char* from = pbase();
        const char* const to = pptr();
        while (error_ == 0 && from < to) {
            const ssize_t wrote = ::write(fd_, from, std::size_t(to - from));
            if (wrote > 0) {
                from += wrote;
            } else if (wrote < 0 && errno == EINTR) {
                continue;
            } else {
                error_ = wrote < 0 ? errno : EIO;
            }
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return error_ == 0;
    }

    int fd_;
    int error_ = 0;
    char buffer_[1 << 16];
};

DescriptorBuffer* watched = nullptr;
bool output_was_closed = false;

}  // namespace

void watch_standard_output() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened read-only, the placeholder refuses every write with EBADF.
        const int placeholder = ::open("/dev/null", O_RDONLY);
        if (placeholder < 0) continue;
        if (placeholder != fd) {
            ::dup2(placeholder, fd);
            ::close(placeholder);
        }
        if (fd == 1) output_was_closed = true;
    }
    // Never destroyed: std::cout is flushed once more as the process ends,
    // after the statics of this file are gone.
    watched = new DescriptorBuffer(1);
    std::cout.rdbuf(watched);
}

int finish_standard_output(int status, const char* program) {
    std::cout.flush();
    const int error = watched ? watched->error() : (std::cout ? 0 : EIO);
    if (error == 0 && std::cout) return status;
    std::cerr << program << ": warning: what was written to standard output is lost: "
              << (output_was_closed ? "standard output is closed" : std::strerror(error == 0 ? EIO : error)) << '\n'
              << std::flush;
    return status == 0 || status == 3 ? kSideOutputFailed : status;
}

}  // namespace vellara::cli
