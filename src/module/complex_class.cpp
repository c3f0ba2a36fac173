// The Python class Complex over the native complex value: immutable, shared borrows only.
#include <functional>

#include "../binding/members.hpp"
#include "../binding/module.hpp"
#include "../binding/type_builder.hpp"
#include "../core/complex.hpp"
#include "classes.hpp"

namespace plantwright::python {

namespace {

using namespace binding;

// The rows end with end_of_methods, the terminating entry a method table needs. zero is bound as a
// static method and is_zero and arg as instance methods. Only arg carries a docstring, and it
// gives its result in degrees.
PyMethodDef methods[] = {
    static_method<&Complex::zero, "Complex.zero">(),
    method<&Complex::is_zero, "Complex.is_zero">(),
    method<&Complex::arg, "Complex.arg">("Argument of this complex number in *degrees*."_doc),
    end_of_methods,
};

// Both parts are bound read-only, so a Python value never changes after construction. Their
// docstrings are empty.
PyGetSetDef properties[] = {
    readonly<&Complex::real, "real">(""_doc),
    readonly<&Complex::imag, "imag">(""_doc),
    end_of_properties,
};

PyTypeObject* create() {
    // The constructor takes the two doubles real and imag. abs() gives the modulus, and str() and
    // repr() use the two native text forms. The four arithmetic operators apply the native Complex
    // operators to a pair of operands.
    return type_builder(constructor<&make<Complex, double, double>, "Complex", "real", "imag">())
        .methods(methods)
        .properties(properties)
        .slot(Py_nb_absolute, unary<&Complex::modulus, Complex>)
        .slot(Py_tp_str, unary<&text, Complex>)
        .slot(Py_tp_repr, unary<&repr, Complex>)
        .slot(Py_nb_add, binary<Complex, std::plus<>>)
        .slot(Py_nb_subtract, binary<Complex, std::minus<>>)
        .slot(Py_nb_multiply, binary<Complex, std::multiplies<>>)
        .slot(Py_nb_true_divide, binary<Complex, std::divides<>>)
        .build<Complex>();
}

}  // namespace

PyTypeObject* complex_class() { return type_once<create>(); }

}  // namespace plantwright::python
