// Creating a heap type from a specification, slot by slot.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "instance.hpp"

namespace binding {

// What a class is made from besides its tables: its name, its stored docstring (the constructor's
// text signature, then the prose; see binding::constructor) and its tp_new.
struct constructor_row {
    const char* name;
    const char* doc;
    newfunc construct;
};

// Collects what a class declares and creates its type with PyType_FromSpec under the name
// "builtins.{name}" and the default flags: no subclassing, no instance dictionary, no weak
// references, not tracked by the cyclic collector. The method and property tables must outlive
// the type (the type points into them), so callers pass static tables.
class type_builder {
public:
    explicit type_builder(const constructor_row& constructor);

    type_builder& methods(PyMethodDef* table);
    type_builder& properties(PyGetSetDef* table);

    // A slot function of whatever signature the slot id calls for.
    template <class Function>
    type_builder& slot(int id, Function* function) requires std::is_function_v<Function> {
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
    const char* doc_;
    std::vector<PyType_Slot> slots_;
};

}  // namespace binding
