// Creating a heap type from a specification, slot by slot.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "instance.hpp"

namespace binding {

// Collects what a class declares and creates its type with PyType_FromSpec under the name
// "builtins.{name}" and the default flags: no subclassing, no instance dictionary, no weak
// references, not tracked by the cyclic collector. The method and property tables must outlive
// the type (the type points into them), so callers pass static tables.
class type_builder {
public:
    // The stored class docstring is "{name}{text_signature}\n--\n\n{doc}"; the interpreter splits it
    // into __text_signature__ and __doc__.
    type_builder(const char* name, const char* text_signature, const char* doc);

    type_builder& methods(PyMethodDef* table);
    type_builder& properties(PyGetSetDef* table);

    // A slot function of whatever signature the slot id calls for.
    template <class Function>
        requires std::is_function_v<Function>
    type_builder& slot(int id, Function* function) {
        return slot(id, reinterpret_cast<void*>(function));
    }

    // The type, or null with the interpreter's error set.
    template <class T>
    PyTypeObject* build() {
        bound_class<T>::name = name_;
        slot(Py_tp_dealloc, &dealloc<T>);
        PyTypeObject* type = create(sizeof(instance<T>));
        bound_class<T>::type = type;
        return type;
    }

private:
    type_builder& slot(int id, void* pointer);
    PyTypeObject* create(std::size_t basic_size);

    const char* name_;
    std::string qualified_name_;
    std::string doc_;
    std::vector<PyType_Slot> slots_;
};

}  // namespace binding
