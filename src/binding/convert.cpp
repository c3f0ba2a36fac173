#include "convert.hpp"

namespace binding {

std::optional<std::uint64_t> converter<std::uint64_t>::from_python(handle obj, const char* argument) noexcept {
    object index;
    PyObject* integer = obj.ptr();
    if (!PyLong_Check(integer)) {
        index = object::steal(PyNumber_Index(integer));
        if (!index) {
            prefix_argument_error(argument);
            return std::nullopt;
        }
        integer = index.ptr();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_argument_error(argument);
        return std::nullopt;
    }
    return value;
}

namespace {

// NumPy's boolean scalar, recognised by name so that the module does not depend on NumPy. A type
// whose names cannot be read is simply not NumPy's boolean; an interrupt or an exit while reading
// them is not ours to swallow (-1, error set).
int is_numpy_bool(handle obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    const object module = object::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyUnicode_Check(module.ptr()) || PyUnicode_CompareWithASCIIString(module.ptr(), "numpy") != 0) return 0;
    const object name = object::steal(PyType_GetName(type));
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        return 0;
    }
    return PyUnicode_CompareWithASCIIString(name.ptr(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.ptr(), "bool") == 0;
}

}  // namespace

std::optional<bool> converter<bool>::from_python(handle obj, const char* argument) noexcept {
    if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
    const int numpy_bool = is_numpy_bool(obj);
    if (numpy_bool < 0) return std::nullopt;
    if (numpy_bool == 0) {
        raise_mismatch(obj, "bool", argument);
        return std::nullopt;
    }
    const int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) {
        prefix_argument_error(argument);
        return std::nullopt;
    }
    return truth != 0;
}

bool check_sequence(handle obj, const char* argument) noexcept {
    if (PyUnicode_Check(obj.ptr())) {
        raise_string_as_sequence(argument);
        return false;
    }
    if (!PySequence_Check(obj.ptr())) {
        raise_mismatch(obj, "Sequence", argument);
        return false;
    }
    return true;
}

std::optional<std::size_t> reservation_hint(handle obj) noexcept {
    const Py_ssize_t size = PySequence_Size(obj.ptr());
    if (size < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
        PyErr_Clear();
        return 0;
    }
    // Beyond this the vector's own doubling takes over, so a lying __len__ costs nothing.
    constexpr Py_ssize_t cap = Py_ssize_t{1} << 20;
    return static_cast<std::size_t>(size < cap ? size : cap);
}

}  // namespace binding
