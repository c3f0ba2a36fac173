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

PyMethodDef methods[] = {
    static_method<&Complex::zero, "Complex.zero">("zero()\n--\n\n"),
    method<&Complex::is_zero, "Complex.is_zero">("is_zero($self)\n--\n\n"),
    method<&Complex::arg, "Complex.arg">("arg($self)\n--\n\nArgument of this complex number in *degrees*."),
    end_of_methods,
};

PyGetSetDef properties[] = {
    readonly<&Complex::real, "real">(""),
    readonly<&Complex::imag, "imag">(""),
    end_of_properties,
};

PyTypeObject* create() {
    return type_builder("Complex", "(real, imag)", "")
        .methods(methods)
        .properties(properties)
        .slot(Py_tp_new, constructor<&make<Complex, double, double>, "Complex.__new__", "real", "imag">)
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
