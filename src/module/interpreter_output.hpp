// Standard output for the design routines while they run inside the interpreter, and the row
// kind of the members that write: the interpreter is let go while a write may wait for a reader,
// signal handlers run when a signal interrupts a write, and one lock keeps each call's output
// whole.
#pragma once

#include "../binding/members.hpp"
#include "../platform/output.hpp"

namespace plantwright::python {

// Held for the whole of one call that writes. Where fd 1 may make a write wait (a pipe, a socket,
// a terminal), the interpreter lock is released for the call, so that other threads run meanwhile
// (a reader of that same pipe in this process among them). Elsewhere it is kept, and released
// only if a full non-blocking descriptor makes the writer wait. The output lock is never waited
// for while the interpreter lock is held, so no two threads can deadlock on the pair.
//
// A signal that interrupts a write runs the interpreter's handlers; an exception from one stops
// the writer, stays pending, and the interpreter lock stays held from then on.
//
// It is the context of binding::context_method: the native call receives the channel as its last
// argument.
class interpreter_output final : private platform::waiting {
public:
    // Whether this call lets the interpreter go throughout: where fd 1 may make a write wait.
    static bool releases_interpreter() noexcept { return platform::standard_output_may_wait(); }

    // `releases`: what releases_interpreter() said for this call.
    explicit interpreter_output(bool releases) noexcept;
    ~interpreter_output();
    interpreter_output(const interpreter_output&) = delete;
    interpreter_output& operator=(const interpreter_output&) = delete;

    platform::standard_output& argument() noexcept { return channel_; }
    // A signal handler's exception ended the output; it is the call's error.
    bool failed() const noexcept { return channel_.stopped(); }

private:
    void before_wait() noexcept override;
    bool interrupted() noexcept override;
    void release() noexcept;
    void reacquire() noexcept;

    PyThreadState* released_ = nullptr;
    platform::standard_output channel_{*this};
};

// A method-table row for a design routine: a function of the receiver and the parameters that
// writes its report to the standard output given as its last parameter.
template <auto Fn, binding::fixed_string Owner, binding::fixed_string... Params, class Prose = binding::prose<"">>
PyMethodDef writing_method(Prose prose = {}) noexcept {
    return binding::context_method<Fn, interpreter_output, Owner, Params...>(prose);
}

}  // namespace plantwright::python
