// The exceptions the boundary raises, each with its exact text. Every raiser sets the Python
// error and returns; the caller then returns its failure value, as the interpreter's own modules do.
#pragma once

#include "object.hpp"

namespace binding {

// "'{qualname of obj's type}' object cannot be converted to '{target}'", behind
// "argument '{argument}': " when a parameter or property is named.
void raise_mismatch(handle obj, const char* target, const char* argument = nullptr) noexcept;

// The float conversion's own text, "must be real number, not {type}", behind the argument prefix.
void raise_not_real_number(handle obj, const char* argument) noexcept;

void raise_string_as_sequence(const char* argument) noexcept;
void raise_already_mutably_borrowed() noexcept;
void raise_already_borrowed() noexcept;
void raise_cannot_delete() noexcept;

// A failed allocation that set no exception of its own gets the interpreter's text for that case.
void raise_allocation_failure() noexcept;

// Rewrites a pending exception of exact type TypeError as "argument '{name}': {message}". The new
// exception takes over everything the old one carried: cause, context, traceback and notes. Any
// other exception is left as it is.
void prefix_argument_error(const char* name) noexcept;

// The exception raised when an entry point meets a broken internal invariant. It derives directly
// from BaseException so that `except Exception` does not swallow it.
void set_internal_failure(const char* message) noexcept;

}  // namespace binding
