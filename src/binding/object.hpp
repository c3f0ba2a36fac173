// Ownership of Python references: raw PyObject* appears only at C API calls.
#pragma once

#include <utility>

#include "python.hpp"

namespace binding {

// A non-owning reference.
class handle {
public:
    handle() noexcept = default;
    handle(PyObject* p) noexcept : ptr_(p) {}  // NOLINT: a handle is a plain view of a pointer
    PyObject* ptr() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

protected:
    PyObject* ptr_ = nullptr;
};

// An owning reference, released when it goes out of scope on every path. A null one stands for a
// failed call whose Python exception is pending.
class object : public handle {
public:
    object() noexcept = default;
    ~object() { Py_XDECREF(ptr_); }
    object(const object& other) noexcept : handle(Py_XNewRef(other.ptr_)) {}
    object(object&& other) noexcept : handle(std::exchange(other.ptr_, nullptr)) {}
    object& operator=(object other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    // Takes over a new reference (or the null of a failed call).
    static object steal(PyObject* p) noexcept { return object(p); }

    // Hands the reference to the caller (the interpreter, at an entry point's return).
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

private:
    explicit object(PyObject* p) noexcept : handle(p) {}
};

}  // namespace binding
