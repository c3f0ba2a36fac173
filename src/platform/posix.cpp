// The POSIX side of the platform interface: write(2) and poll(2) on fd 1, fstat to tell a pipe from
// a file, a pthread mutex reset after fork, and sysconf for the memory size.
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory.hpp"
#include "output.hpp"

namespace plantwright::platform {

bool standard_output::write(std::string_view message) noexcept {
    if (stopped_) return false;
    // Nearly every message goes out in one call; anything else takes the loop below.
    const ssize_t written = ::write(STDOUT_FILENO, message.data(), message.size());
    if (written == static_cast<ssize_t>(message.size())) return true;
    return write_rest(message, written);
}

bool standard_output::write_rest(std::string_view message, long written) noexcept {
    const char* next = message.data();
    std::size_t left = message.size();
    while (!stopped_) {
        if (written >= 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
            if (left == 0) break;
        } else if (errno == EINTR) {
            stopped_ = !wait_.interrupted();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor that is full: wait until it takes more, as a blocking one would.
            wait_.before_wait();
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno == EINTR) stopped_ = !wait_.interrupted();
        } else {
            return true;  // the descriptor cannot be written: the rest of the message is lost
        }
        if (!stopped_) written = ::write(STDOUT_FILENO, next, left);
    }
    return !stopped_;
}

namespace {

// The device behind /dev/null, looked up once: the commonest place for a silenced report.
bool is_null_device(const struct stat& status) noexcept {
    static const struct stat null_device = [] {
        struct stat found {};
        if (stat("/dev/null", &found) != 0 || !S_ISCHR(found.st_mode)) found.st_mode = 0;
        return found;
    }();
    return null_device.st_mode != 0 && status.st_rdev == null_device.st_rdev;
}

}  // namespace

bool standard_output_may_wait() noexcept {
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) return false;  // closed: every write fails at once
    if (S_ISREG(status.st_mode)) return false;
    return !(S_ISCHR(status.st_mode) && is_null_device(status));
}

namespace {

// A plain pthread mutex rather than std::mutex: after fork it is re-created in place, which only
// a C object allows.
pthread_mutex_t report_mutex = PTHREAD_MUTEX_INITIALIZER;

void reset_in_child() noexcept {
    static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    std::memcpy(&report_mutex, &fresh, sizeof fresh);
}

void register_fork_handler() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, reset_in_child) == 0;
    (void)registered;
}

}  // namespace

void lock_reports() noexcept {
    register_fork_handler();
    pthread_mutex_lock(&report_mutex);
}

bool try_lock_reports() noexcept {
    register_fork_handler();
    return pthread_mutex_trylock(&report_mutex) == 0;
}

void unlock_reports() noexcept { pthread_mutex_unlock(&report_mutex); }

double physical_memory() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? static_cast<double>(pages) * static_cast<double>(page_size) : 0.0;
}

}  // namespace plantwright::platform
