/*
 * Brackets one writing call: the constructor takes the report lock, the destructor gives it back
 * and then takes the interpreter again, and the waiting hooks let the interpreter go before a
 * write waits. released_ is non-null exactly while it is let go.
 */
#include "interpreter_output.hpp"

#include <utility>

namespace plantwright::python {

interpreter_output::interpreter_output(bool releases) noexcept {
    if (releases) {
        // The interpreter is let go before the report lock is waited for, never after.
        release();
        platform::lock_reports();
    } else if (!platform::try_lock_reports()) {
        // Another thread's output is under way: wait for it with the interpreter let go.
        release();
        platform::lock_reports();
        // The interpreter is taken back only once the report lock is held, so the call runs with
        // both.
        reacquire();
    }
}

interpreter_output::~interpreter_output() {
    platform::unlock_reports();
    reacquire();
}

void interpreter_output::release() noexcept {
    if (released_ == nullptr) released_ = PyEval_SaveThread();
}

void interpreter_output::reacquire() noexcept {
    if (released_ != nullptr) PyEval_RestoreThread(std::exchange(released_, nullptr));
}

void interpreter_output::before_wait() noexcept { release(); }

bool interpreter_output::interrupted() noexcept {
    const bool was_released = released_ != nullptr;
    reacquire();
    // A handler raised: the interpreter stays held and false tells the writer to stop, leaving the
    // exception pending.
    if (PyErr_CheckSignals() < 0) return false;
    if (was_released) release();
    return true;
}

}  // namespace plantwright::python
