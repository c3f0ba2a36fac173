#include "errors.hpp"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace binding {

namespace {

PyObject* internal_failure_type() noexcept {
    // Created once per process, on first use; the interpreter lock serialises that first use.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "plantwright.InternalFailure", "A native invariant of plantwright was broken; the call could not complete.",
        PyExc_BaseException, nullptr);
    return type;
}

// Moves what the interpreter attached to `from` over to `to`: the explicit cause (with its
// suppression flag), the implicit context, the traceback through the code that raised, and notes.
void carry_history(PyObject* from, PyObject* to) noexcept {
    if (PyObject* cause = PyException_GetCause(from)) PyException_SetCause(to, cause);  // steals
    reinterpret_cast<PyBaseExceptionObject*>(to)->suppress_context =
        reinterpret_cast<PyBaseExceptionObject*>(from)->suppress_context;
    if (PyObject* context = PyException_GetContext(from)) PyException_SetContext(to, context);  // steals
    if (PyObject* traceback = PyException_GetTraceback(from)) {
        PyException_SetTraceback(to, traceback);
        Py_DECREF(traceback);
    }
    if (PyObject* notes = PyObject_GetAttrString(from, "__notes__")) {
        if (PyObject_SetAttrString(to, "__notes__", notes) < 0) PyErr_Clear();
        Py_DECREF(notes);
    } else {
        PyErr_Clear();  // no notes: the lookup's AttributeError is not the caller's error
    }
}

// A TypeError whose message is the pieces one after another. The conversion errors are raised on
// every wrong-typed argument, so their texts are put together in a buffer on the stack rather than
// through the interpreter's general formatting, which costs as much again as raising itself.
void raise_type_error(std::initializer_list<std::string_view> pieces) noexcept {
    std::size_t length = 0;
    for (const std::string_view piece : pieces) length += piece.size();
    char small[256];
    // A longer text (a type with a very long qualified name) goes to the interpreter's heap.
    char* const message = length < sizeof small ? small : static_cast<char*>(PyMem_Malloc(length + 1));
    if (message == nullptr) {
        PyErr_NoMemory();
        return;
    }
    char* at = message;
    for (const std::string_view piece : pieces) {
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    }
    *at = '\0';
    PyErr_SetString(PyExc_TypeError, message);
    if (message != small) PyMem_Free(message);
}

// The type's __qualname__ as UTF-8, as PyType_GetQualName gives it, without making a new string:
// a heap type keeps its qualified name, a static type's is its name after the last dot.
std::string_view qualified_name(PyTypeObject* type) noexcept {
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname, &size);
        if (name == nullptr) {
            PyErr_Clear();
            return "<failed to extract type name>";
        }
        return {name, static_cast<std::size_t>(size)};
    }
    const std::string_view full = type->tp_name;
    const std::size_t dot = full.rfind('.');
    return dot == std::string_view::npos ? full : full.substr(dot + 1);
}

}  // namespace

void raise_mismatch(handle obj, const char* target, const char* argument) noexcept {
    const std::string_view name = qualified_name(Py_TYPE(obj.ptr()));
    if (argument != nullptr) {
        raise_type_error({"argument '", argument, "': '", name, "' object cannot be converted to '", target, "'"});
    } else {
        raise_type_error({"'", name, "' object cannot be converted to '", target, "'"});
    }
}

void raise_not_real_number(handle obj, const char* argument) noexcept {
    // The float conversion's own text, which gives at most 50 bytes of the type's name.
    const std::string_view type = Py_TYPE(obj.ptr())->tp_name;
    raise_type_error({"argument '", argument, "': must be real number, not ", type.substr(0, 50)});
}

void raise_string_as_sequence(const char* argument) noexcept {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str cannot be converted into a sequence of values", argument);
}

void raise_already_mutably_borrowed() noexcept { PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed"); }

void raise_already_borrowed() noexcept { PyErr_SetString(PyExc_RuntimeError, "Already borrowed"); }

void raise_cannot_delete() noexcept { PyErr_SetString(PyExc_AttributeError, "can't delete attribute"); }

void raise_allocation_failure() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

void prefix_argument_error(const char* name) noexcept {
    PyObject* original = PyErr_GetRaisedException();
    if (original == nullptr || !Py_IS_TYPE(original, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(original);
        return;
    }
    PyObject* replacement = nullptr;
    if (PyObject* text = PyObject_Str(original)) {
        if (PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text)) {
            replacement = PyObject_CallOneArg(PyExc_TypeError, message);
            Py_DECREF(message);
        }
        Py_DECREF(text);
    }
    if (replacement == nullptr) {
        // Building the new message failed (memory): that failure is the one pending now.
        Py_DECREF(original);
        return;
    }
    carry_history(original, replacement);
    Py_DECREF(original);
    PyErr_SetRaisedException(replacement);
}

void set_internal_failure(const char* message) noexcept {
    PyObject* type = internal_failure_type();
    if (type == nullptr) {
        // The failure cannot even be reported: stopping is the only safe way out.
        Py_FatalError("plantwright: internal failure while reporting an internal failure");
    }
    PyErr_SetString(type, message != nullptr && *message != '\0' ? message : "plantwright: internal failure");
}

}  // namespace binding
