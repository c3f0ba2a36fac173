// The process's standard output, and the lock that keeps the reports of concurrent designs whole:
// the only place the report touches the operating system.
#pragma once

#include <string_view>

namespace plantwright::platform {

// What the caller of a writer does while the writer waits for its descriptor. The writer itself
// knows nothing of the program around it; an interpreter lets its other threads run meanwhile
// and runs its signal handlers when a signal interrupts the wait.
class waiting {
public:
    // The descriptor is full and the writer is about to wait until it takes more.
    virtual void before_wait() noexcept = 0;
    // A signal interrupted a write or a wait. True retries; false stops the writer for good.
    virtual bool interrupted() noexcept = 0;

protected:
    ~waiting() = default;
};

// File descriptor 1, written with write(2): each message goes out whole before write returns,
// retrying partial writes, interrupted writes (once `waiting` agrees) and full non-blocking
// descriptors. Nothing is buffered, so nothing is held back after a call returns. A descriptor
// that cannot be written (closed, a pipe without a reader, a full device) loses the text and
// nothing else: a design's result never depends on its output. Signal mask and dispositions are
// left alone, as every other writer in the process leaves them.
class standard_output {
public:
    explicit standard_output(waiting& wait) noexcept : wait_(wait) {}
    standard_output(const standard_output&) = delete;
    standard_output& operator=(const standard_output&) = delete;

    // False, and the message dropped, once the writer has been stopped.
    bool write(std::string_view message) noexcept;
    bool stopped() const noexcept { return stopped_; }

private:
    // The loop for a message that the first write(2) did not take whole (`written` is what that
    // call returned).
    bool write_rest(std::string_view message, long written) noexcept;

    waiting& wait_;
    bool stopped_ = false;
};

// Whether a write to fd 1 may have to wait for someone else: a pipe, a socket, a terminal. A
// regular file or /dev/null takes its bytes at once, and a closed descriptor fails at once.
bool standard_output_may_wait() noexcept;

// One lock for whole reports, process-wide and recursive (a signal handler may design while its
// own thread's report waits). A child forked while another thread held it starts with it free:
// the holder does not exist in the child.
void lock_reports() noexcept;
bool try_lock_reports() noexcept;
void unlock_reports() noexcept;

}  // namespace plantwright::platform
