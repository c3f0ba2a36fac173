#include "guard.hpp"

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
    // The count of uncaught exceptions lives in the runtime's per-thread exception globals (GCC's
    // and LLVM's runtimes alike): asking for it allocates them on this thread's first call.
    (void)std::uncaught_exceptions();
}

}  // namespace binding
