// Standard output for native code that runs inside the interpreter: the interpreter is let go
// while a write may wait for a reader, signal handlers run when a signal interrupts a write, and
// one lock keeps each call's output whole.
#pragma once

#include "../platform/output.hpp"
#include "object.hpp"

namespace binding {

// Held for the whole of one call that writes. Where fd 1 may make a write wait (a pipe, a socket,
// a terminal), the interpreter lock is released for the call, so that other threads run meanwhile
// (a reader of that same pipe in this process among them). Elsewhere it is kept, and released
// only if a full non-blocking descriptor makes the writer wait. The output lock is never waited
// for while the interpreter lock is held, so no two threads can deadlock on the pair.
//
// A signal that interrupts a write runs the interpreter's handlers; an exception from one stops
// the writer, stays pending, and the interpreter lock stays held from then on.
class interpreter_output final : private plantwright::platform::waiting {
public:
    // `may_wait`: what standard_output_may_wait() said for this call.
    explicit interpreter_output(bool may_wait) noexcept;
    ~interpreter_output();
    interpreter_output(const interpreter_output&) = delete;
    interpreter_output& operator=(const interpreter_output&) = delete;

    plantwright::platform::standard_output& channel() noexcept { return channel_; }
    // A signal handler's exception ended the output; it is the call's error.
    bool stopped() const noexcept { return channel_.stopped(); }

private:
    void before_wait() noexcept override;
    bool interrupted() noexcept override;
    void release() noexcept;
    void reacquire() noexcept;

    PyThreadState* released_ = nullptr;
    plantwright::platform::standard_output channel_{*this};
};

}  // namespace binding
