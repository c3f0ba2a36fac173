// Binding call arguments to declared parameters, with the interpreter's own error texts.
#pragma once

#include <array>
#include <cstddef>

#include "object.hpp"

namespace binding {

// Every parameter is positional-or-keyword and required. `owner` is what errors name:
// "Class.method" or "Class.__new__". Each fills `slots` (borrowed references, declared order) and
// returns true, or sets the TypeError and returns false.
bool bind_vector(const char* owner, const char* const* names, std::size_t count, PyObject** slots,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
bool bind_tuple(const char* owner, const char* const* names, std::size_t count, PyObject** slots, PyObject* args,
                PyObject* kwargs) noexcept;

// METH_FASTCALL | METH_KEYWORDS calls. All arguments by position is the common case and costs
// one comparison.
template <std::size_t N>
bool bind(const char* owner, const std::array<const char*, N>& names, std::array<PyObject*, N>& slots,
          PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(N)) {
        for (std::size_t i = 0; i < N; ++i) slots[i] = args[i];
        return true;
    }
    return bind_vector(owner, names.data(), N, slots.data(), args, nargs, kwnames);
}

// tp_new calls: a tuple of positional arguments and a dictionary (or null) of keyword ones.
template <std::size_t N>
bool bind(const char* owner, const std::array<const char*, N>& names, std::array<PyObject*, N>& slots, PyObject* args,
          PyObject* kwargs) noexcept {
    if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && PyTuple_GET_SIZE(args) == static_cast<Py_ssize_t>(N)) {
        for (std::size_t i = 0; i < N; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
        return true;
    }
    return bind_tuple(owner, names.data(), N, slots.data(), args, kwargs);
}

}  // namespace binding
