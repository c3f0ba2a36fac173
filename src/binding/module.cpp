/*
 * Builds the extension module once per process and returns that same module on later imports.
 * initialise_module runs its body inside guarded and refuses any interpreter other than the main
 * one. It then creates the module and registers each class in array order through register_class.
 * register_class fetches or creates the module's __all__ list, appends the class name to it and
 * sets the type as a module attribute. module_object is set only after every class has registered,
 * so a failed import leaves it null and the next import starts over.
 */
#include "module.hpp"

#include <cstdint>

#include "errors.hpp"
#include "guard.hpp"

namespace binding {

namespace {

PyObject* module_object = nullptr;  // kept for the rest of the process once made

object all_list(handle module) noexcept {
    PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
    if (all != nullptr) return object::steal(all);
    // Any lookup failure other than a missing attribute is passed on: the null object leaves that
    // exception pending.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return object();
    PyErr_Clear();
    object list = object::steal(PyList_New(0));
    // Storing the new list as __all__ lets each later registration append to this same list.
    if (list && PyObject_SetAttrString(module.ptr(), "__all__", list.ptr()) < 0) return object();
    return list;
}

bool register_class(handle module, const class_registration& registration) noexcept {
    PyTypeObject* type = registration.type();
    if (type == nullptr) return false;
    const object all = all_list(module);
    if (!all) return false;
    const object name = object::steal(PyUnicode_FromString(registration.name));
    return name && PyList_Append(all.ptr(), name.ptr()) == 0 &&
           PyObject_SetAttr(module.ptr(), name.ptr(), reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace

PyObject* initialise_module(PyModuleDef* definition, const class_registration* classes, std::size_t count) noexcept {
    return guarded([&]() -> PyObject* {
        // The classes and their instances belong to one interpreter for the life of the process:
        // the main one, whatever interpreter happens to import first. A refused sub-interpreter
        // leaves nothing behind.
        PyInterpreterState* interpreter = PyInterpreterState_Get();
        const std::int64_t id = PyInterpreterState_GetID(interpreter);
        // -1 alone is ambiguous, so only -1 with a pending exception counts as a failure.
        if (id == -1 && PyErr_Occurred()) return nullptr;
        if (interpreter != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError,
                            "plantwright does not support sub-interpreters: import it in the main interpreter only");
            return nullptr;
        }
        if (module_object != nullptr) return Py_NewRef(module_object);

        object module = object::steal(PyModule_Create2(definition, PYTHON_API_VERSION));
        if (!module) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            if (!register_class(module, classes[i])) return nullptr;
        }
        // One reference stays in module_object for later imports, and the other goes to the
        // caller.
        module_object = Py_NewRef(module.ptr());
        return module.release();
    });
}

}  // namespace binding
