// The few C API calls of CPython 3.13 that the module uses, for CPython 3.12.
//
// On 3.13 and later these are the interpreter's own functions; on 3.12 they
// are made from the calls 3.12 has, with the same results, reference counts
// and error states.  Include this header instead of calling them unqualified.
#pragma once

#include <Python.h>

namespace velkor::py::compat {

// 1 and a new reference in *result when `obj` has the attribute, 0 and
// nullptr when it has none (an AttributeError is cleared), -1 and nullptr with
// the exception set on any other failure.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    *result = PyObject_GetAttr(obj, name);
    if (*result != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// 1 and a new reference in *result when the dict holds the key, 0 and nullptr
// when it does not, -1 and nullptr with the exception set on a failure (the
// key cannot be made, or comparing keys raised).
inline int dict_get_item_string_ref(PyObject* dict, const char* key, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemStringRef(dict, key, result);
#else
    *result = nullptr;
    PyObject* key_obj = PyUnicode_FromString(key);
    if (key_obj == nullptr) return -1;
    PyObject* value = PyDict_GetItemWithError(dict, key_obj);
    Py_DECREF(key_obj);
    if (value == nullptr) return PyErr_Occurred() ? -1 : 0;
    *result = Py_NewRef(value);
    return 1;
#endif
}

// Whether the running interpreter may be the one the module binds to on its
// first import.  CPython 3.13 runs a single-phase module's init function with
// the main interpreter active before a legacy sub-interpreter's own call, so
// the main interpreter is always the first; 3.12 runs it in the
// sub-interpreter, and refusing every other interpreter there gives the same
// outcome.
inline bool may_bind_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return true;
#else
    return PyInterpreterState_Get() == PyInterpreterState_Main();
#endif
}

}  // namespace velkor::py::compat
