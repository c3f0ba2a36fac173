// The boundary guard: every C entry point runs its body through it. Python errors travel back by
// return value; the only C++ exceptions are those of native code (an allocation that fails), and
// none of them ever reaches the interpreter.
#pragma once

#include "object.hpp"

namespace binding {

// Converts the exception being handled into a Python exception: std::bad_alloc becomes
// MemoryError, anything else the internal-failure exception. Call only from inside a catch block.
void translate_current_exception() noexcept;

// The C++ runtime sets up a thread's exception state lazily, at the thread's first throw, and the
// C library aborts the process if it has no memory for it then: exactly when an allocation has
// just failed. Called before native code that may throw, it sets that state up while memory is
// still there, so that a failed allocation becomes MemoryError rather than an abort.
void prepare_for_native_exceptions() noexcept;

// A failure signalled without a Python exception: a broken invariant of the binding itself.
void set_internal_failure_without_error() noexcept;

// For entry points that return a new reference, or null with the exception set.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        PyObject* result = body();
        if (result == nullptr && !PyErr_Occurred()) {
            set_internal_failure_without_error();
        }
        return result;
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// For entry points that return 0, or -1 with the exception set (property setters). The body
// returns whether it succeeded.
template <class Body>
int guarded_status(Body&& body) noexcept {
    try {
        if (body()) return 0;
        if (!PyErr_Occurred()) set_internal_failure_without_error();
        return -1;
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

}  // namespace binding
