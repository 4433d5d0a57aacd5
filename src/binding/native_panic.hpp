// The panic exception NativePanic, derived directly from BaseException.
#pragma once

#include <Python.h>

#include "panic.hpp"

namespace velkor::py {

// True when `exception` is a NativePanic (false while the class does not exist).
bool is_native_panic(PyObject* exception) noexcept;

// Raises NativePanic with the failure's message, creating the class on first
// need.  May throw if the interpreter cannot create what it needs.
void raise_panic(const InternalFailure& failure);

}  // namespace velkor::py
