/*
 * Turns a constructor row and the slots added through methods, properties and slot into a heap
 * type. The constructor seeds the base and tp_new slots. create appends the docstring slot and the
 * zero terminator, so it must come after every other slot.
 */
#include "type_builder.hpp"

namespace binding {

type_builder::type_builder(const constructor_row& constructor)
    : name_(constructor.name), qualified_name_(std::string("builtins.") + constructor.name), doc_(constructor.doc) {
    slot(Py_tp_base, static_cast<void*>(&PyBaseObject_Type));
    slot(Py_tp_new, constructor.construct);
}

type_builder& type_builder::methods(PyMethodDef* table) { return slot(Py_tp_methods, static_cast<void*>(table)); }

type_builder& type_builder::properties(PyGetSetDef* table) { return slot(Py_tp_getset, static_cast<void*>(table)); }

type_builder& type_builder::slot(int id, void* pointer) {
    slots_.push_back({id, pointer});
    return *this;
}

PyTypeObject* type_builder::create(std::size_t basic_size) {
    slots_.push_back({Py_tp_doc, const_cast<char*>(doc_)});
    // PyType_FromSpec reads slots up to this zero-id entry.
    slots_.push_back({0, nullptr});
    // The interpreter copies the name, the docstring and the slots; only the tables stay referenced.
    PyType_Spec spec{qualified_name_.c_str(), static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, slots_.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace binding
