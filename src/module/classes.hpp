// The Python classes of the module; each function creates its type on first use.
#pragma once

#include "../binding/python.hpp"

namespace plantwright::python {

PyTypeObject* system_class();
PyTypeObject* complex_class();
PyTypeObject* controller_spec_class();

}  // namespace plantwright::python
