// The one place the binding layer includes the interpreter's headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#error "the binding layer needs the C API of CPython 3.12 or later"
#endif

// An instance's borrow state is checked and then taken by a separate load and store, which only
// the interpreter lock makes one step: without it two threads could both take the same borrow.
#ifdef Py_GIL_DISABLED
#error \
    "plantwright needs the interpreter lock (a borrow is checked and taken in two steps): free-threaded CPython is not supported"
#endif
