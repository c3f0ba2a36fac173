// The POSIX side of the platform interface: write(2) and poll(2) on fd 1, lseek to tell a pipe from
// a file, a pthread mutex made afresh after fork, and sysconf for the memory size.
#include <cerrno>

#include <poll.h>
#include <pthread.h>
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

bool standard_output_may_wait() noexcept {
    // What has a position (a regular file, /dev/null, a block device) takes bytes without waiting
    // for anyone; what has none (a pipe, a socket, a terminal) has a reader at the other end. A
    // closed descriptor has neither, and its writes fail at once. Asking for the position is the
    // cheapest question the kernel answers about a descriptor: about half an fstat.
    return lseek(STDOUT_FILENO, 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

namespace {

// A plain pthread mutex rather than std::mutex: after fork it is made afresh in place, which only
// a C object allows. Recursive, because a signal handler that runs while a report waits for its
// reader may itself design, on the thread that holds the lock: its report then goes out inside the
// other instead of waiting forever for a lock that its own thread holds.
pthread_mutex_t report_mutex;

void make_report_mutex() noexcept {
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&report_mutex, &recursive);
    pthread_mutexattr_destroy(&recursive);
}

// Made on first use; a child forked while another thread held it gets a fresh one, since the
// holder does not exist in the child.
pthread_mutex_t& reports() noexcept {
    static const bool made = [] {
        make_report_mutex();
        return pthread_atfork(nullptr, nullptr, make_report_mutex) == 0;
    }();
    (void)made;
    return report_mutex;
}

}  // namespace

void lock_reports() noexcept { pthread_mutex_lock(&reports()); }

bool try_lock_reports() noexcept { return pthread_mutex_trylock(&reports()) == 0; }

void unlock_reports() noexcept { pthread_mutex_unlock(&reports()); }

double physical_memory() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? static_cast<double>(pages) * static_cast<double>(page_size) : 0.0;
}

}  // namespace plantwright::platform
