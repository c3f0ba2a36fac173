// Conversion traits: one from_python / to_python pair per native kind. from_python gives the value,
// or nothing with the Python error set; `argument` names the parameter or property that errors
// name. to_python gives a new reference, or null with the error set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors.hpp"
#include "guard.hpp"
#include "instance.hpp"

namespace binding {

// A class bound with bound_class<T>: converted by value (a copy made under a shared borrow that
// ends with the copy) and returned as a new instance. Converting one runs no Python code.
template <class T>
struct converter {
    static constexpr bool bound = true;
    static constexpr bool runs_python_code = false;
    static std::optional<T> from_python(handle obj, const char* argument) { return copy_of<T>(obj, argument); }
    template <class V>
    static PyObject* to_python(V&& value) noexcept {
        return make_instance(bound_class<T>::type, std::forward<V>(value));
    }
};

// A class bound with bound_class<T>, as opposed to a value the interpreter has its own type for.
template <class T>
concept bound_value = requires {
    converter<T>::bound;
};

template <>
struct converter<double> {
    static constexpr bool runs_python_code = true;  // __float__ and __index__
    static std::optional<double> from_python(handle obj, const char* argument) noexcept {
        PyObject* o = obj.ptr();
        if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
        const PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
        if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
            // What the float conversion would say, written at once instead of raised and rewritten.
            raise_not_real_number(obj, argument);
            return std::nullopt;
        }
        const double value = PyFloat_AsDouble(o);
        if (value == -1.0 && PyErr_Occurred()) {
            prefix_argument_error(argument);
            return std::nullopt;
        }
        return value;
    }
    static PyObject* to_python(double value) noexcept { return PyFloat_FromDouble(value); }
};

template <>
struct converter<std::uint64_t> {
    static constexpr bool runs_python_code = true;  // __index__
    static std::optional<std::uint64_t> from_python(handle obj, const char* argument) noexcept;
    static PyObject* to_python(std::uint64_t value) noexcept { return PyLong_FromUnsignedLongLong(value); }
};

template <>
struct converter<bool> {
    static constexpr bool runs_python_code = true;  // a NumPy boolean's truth slot
    static std::optional<bool> from_python(handle obj, const char* argument) noexcept;
    static PyObject* to_python(bool value) noexcept { return Py_NewRef(value ? Py_True : Py_False); }
};

template <>
struct converter<std::string> {
    static PyObject* to_python(std::string_view text) noexcept {
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
};

// None is tested before any conversion and means unset.
template <class T>
struct converter<std::optional<T>> {
    static constexpr bool runs_python_code = converter<T>::runs_python_code;
    static std::optional<std::optional<T>> from_python(handle obj, const char* argument) {
        if (obj.ptr() == Py_None) return std::optional<T>();
        std::optional<T> value = converter<T>::from_python(obj, argument);
        if (!value) return std::nullopt;
        return value;
    }
    static PyObject* to_python(const std::optional<T>& value) noexcept {
        return value ? converter<T>::to_python(*value) : Py_NewRef(Py_None);
    }
};

// The checks every sequence argument passes before its items are converted: a str is refused
// although it is a sequence, and so is anything that is not a sequence.
bool check_sequence(handle obj, const char* argument) noexcept;

// How many items to make room for: the sequence's length when it reports one, capped so that a
// length the object only claims to have reserves nothing absurd. As in the interpreter's length
// hint, only a TypeError means "no length" (0); any other exception from __len__ is the failure
// (nothing, with the error set).
std::optional<std::size_t> reservation_hint(handle obj) noexcept;

// Calls `each(item)` for every item, in iteration order, until it returns false. Exact lists and
// tuples are read by index (their iterators would give the same items) when converting an item
// can run no Python code, so the list cannot change under the loop; anything else goes through the
// iterator protocol. Returns false with the error set on any failure.
template <class Item, class Each>
bool for_each_item(handle obj, Each&& each) {
    PyObject* seq = obj.ptr();
    if constexpr (!converter<Item>::runs_python_code) {
        if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
            PyObject** items = PyList_CheckExact(seq) ? reinterpret_cast<PyListObject*>(seq)->ob_item
                                                      : reinterpret_cast<PyTupleObject*>(seq)->ob_item;
            const Py_ssize_t size = Py_SIZE(seq);
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!each(handle(items[i]))) return false;
            }
            return true;
        }
    }
    const object iterator = object::steal(PyObject_GetIter(seq));
    if (!iterator) return false;
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        const object item = object::steal(raw);
        if (!each(item)) return false;
    }
    return !PyErr_Occurred();
}

template <class T>
struct converter<std::vector<T>> {
    static constexpr bool runs_python_code = true;  // __len__, __iter__, __next__
    static std::optional<std::vector<T>> from_python(handle obj, const char* argument) {
        if (!check_sequence(obj, argument)) return std::nullopt;
        const std::optional<std::size_t> hint = reservation_hint(obj);
        if (!hint) return std::nullopt;
        prepare_for_native_exceptions();
        std::optional<std::vector<T>> values(std::in_place);
        values->reserve(*hint);
        bool item_failed = false;
        const bool converted = for_each_item<T>(obj, [&](handle item) {
            std::optional<T> value = converter<T>::from_python(item, argument);
            if (!value) {
                item_failed = true;  // its error names the argument already
                return false;
            }
            values->push_back(std::move(*value));
            return true;
        });
        if (converted) return values;
        // A TypeError of the iteration itself (from __iter__ or __next__) names the argument too.
        if (!item_failed) prefix_argument_error(argument);
        return std::nullopt;
    }
    static PyObject* to_python(const std::vector<T>& values) noexcept {
        object list = object::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < values.size(); ++i) {
            PyObject* item = converter<T>::to_python(values[i]);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    }
};

template <class T>
PyObject* to_python(T&& value) noexcept {
    return converter<std::remove_cvref_t<T>>::to_python(std::forward<T>(value));
}

}  // namespace binding
