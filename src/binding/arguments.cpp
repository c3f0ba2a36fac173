/*
 * Binds Python call arguments to a fixed list of required positional-or-keyword parameters, for
 * the cases the bind templates do not take on their fast path. Both entry points copy the
 * positional arguments into the slots, bind each keyword by name, and then check that no slot is
 * left empty. Each step sets a TypeError worded as the interpreter words it and returns false. A
 * non-null slot counts as already given, so every slot must be null on entry.
 */
#include "arguments.hpp"

#include <string>

namespace binding {

namespace {

// Always returns false, so callers can return its result directly; with count 2 and 3 given it
// reads "f() takes 2 positional arguments but 3 were given".
bool too_many_positional(const char* owner, std::size_t count, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", owner, count, given,
                 given == 1 ? "was" : "were");
    return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the names left empty, in declaration order.
bool missing(const char* owner, const char* const* names, std::size_t count, PyObject* const* slots) noexcept {
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < count; ++i) missing_count += slots[i] == nullptr ? 1 : 0;
    PyObject* list = PyUnicode_FromString("");
    std::size_t seen = 0;
    for (std::size_t i = 0; i < count && list != nullptr; ++i) {
        if (slots[i] != nullptr) continue;
        ++seen;
        // With 'a', 'b' and 'c' missing, the separators are "", ", " and ", and ", which gives
        // "'a', 'b', and 'c'"; with exactly two missing, the second separator is " and ".
        const char* separator = seen == 1 ? "" : missing_count == 2 ? " and " : seen == missing_count ? ", and " : ", ";
        PyObject* longer = PyUnicode_FromFormat("%U%s'%s'", list, separator, names[i]);
        // Py_SETREF releases the previous string; if formatting fails, list becomes null, the loop
        // stops, and the function returns false with that error set.
        Py_SETREF(list, longer);
    }
    if (list == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %U", owner, missing_count,
                 missing_count == 1 ? "argument" : "arguments", list);
    Py_DECREF(list);
    return false;
}

// Fills the parameter that `name` names with `value`, or fails the binding.
bool bind_keyword(const char* owner, const char* const* names, std::size_t count, PyObject** slots, PyObject* name,
                  PyObject* value) noexcept {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", owner, name);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, names[i]) != 0) continue;
        // A slot already filled, by position or by an earlier keyword, makes the call fail instead
        // of silently overwriting it.
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", owner, names[i]);
            return false;
        }
        slots[i] = value;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", owner, name);
    return false;
}

bool fill_positional(const char* owner, std::size_t count, PyObject** slots, PyObject* const* args,
                     Py_ssize_t nargs) noexcept {
    // Checked before any copy, so at most count slots are ever written.
    if (nargs > static_cast<Py_ssize_t>(count)) return too_many_positional(owner, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    return true;
}

bool check_complete(const char* owner, const char* const* names, std::size_t count, PyObject* const* slots) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i] == nullptr) return missing(owner, names, count, slots);
    }
    return true;
}

}  // namespace

bool bind_vector(const char* owner, const char* const* names, std::size_t count, PyObject** slots,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!fill_positional(owner, count, slots, args, nargs)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // In a vectorcall the keyword values follow the positional ones in args, in the order
            // of kwnames, hence nargs + k.
            if (!bind_keyword(owner, names, count, slots, PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
        }
    }
    return check_complete(owner, names, count, slots);
}

bool bind_tuple(const char* owner, const char* const* names, std::size_t count, PyObject** slots, PyObject* args,
                PyObject* kwargs) noexcept {
    // Reads the tuple's item array in place; the slots hold borrowed references.
    if (!fill_positional(owner, count, slots, reinterpret_cast<PyTupleObject*>(args)->ob_item,
                         PyTuple_GET_SIZE(args))) {
        return false;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // Insertion order is the order in which the caller gave the keywords.
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (!bind_keyword(owner, names, count, slots, name, value)) return false;
        }
    }
    return check_complete(owner, names, count, slots);
}

}  // namespace binding
