#include "guard.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>

#include "errors.hpp"

namespace binding {

void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        set_internal_failure(failure.what());
    } catch (...) {
        set_internal_failure(nullptr);
    }
}

void set_internal_failure_without_error() noexcept {
    set_internal_failure("plantwright: a failure was signalled without a Python exception");
}

void prepare_for_native_exceptions() noexcept {
    // Touching the per-thread exception globals allocates them on this thread's first call.
    (void)abi::__cxa_get_globals();
}

}  // namespace binding
