#include "errors.hpp"

namespace binding {

namespace {

PyObject* internal_failure_type() noexcept {
    // Created once per process, on first use; the interpreter lock serialises that first use.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "plantwright.InternalFailure",
        "A native invariant of plantwright was broken; the call could not complete.",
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

}  // namespace

void raise_mismatch(handle obj, const char* target, const char* argument) noexcept {
    PyObject* name = PyType_GetQualName(Py_TYPE(obj.ptr()));
    if (name == nullptr) {
        PyErr_Clear();
        name = PyUnicode_FromString("<failed to extract type name>");
        if (name == nullptr) return;
    }
    if (argument != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'", argument, name, target);
    } else {
        PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name, target);
    }
    Py_DECREF(name);
}

void raise_not_real_number(handle obj, const char* argument) noexcept {
    PyErr_Format(PyExc_TypeError, "argument '%s': must be real number, not %.50s", argument, Py_TYPE(obj.ptr())->tp_name);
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
