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
    const char* next = message.data();
    std::size_t left = message.size();
    while (left > 0 && !stopped_) {
        const ssize_t written = ::write(STDOUT_FILENO, next, left);
        if (written >= 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) {
            stopped_ = !wait_.interrupted();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // cannot be written: the text is lost
        // A non-blocking descriptor that is full: wait until it takes more, as a blocking one would.
        wait_.before_wait();
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno != EINTR) return true;
            stopped_ = !wait_.interrupted();
        }
    }
    return !stopped_;
}

bool standard_output_may_wait() noexcept {
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) return false;  // closed: every write fails at once
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return true;
    return S_ISCHR(status.st_mode) && isatty(STDOUT_FILENO) == 1;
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
