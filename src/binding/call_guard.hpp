// The call guard around every entry point of the module.
//
// The body returns a Result: a value becomes the entry point's return, an
// error value is raised.  An internal failure anywhere inside unwinds to the
// guard and becomes NativePanic.  If even that cannot be done, the process
// aborts: nothing may unwind into the interpreter.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "error.hpp"
#include "messages.hpp"
#include "native_panic.hpp"
#include "panic.hpp"

namespace velkor::py {

namespace detail {

[[noreturn]] inline void abort_at_boundary() noexcept {
    std::fputs(msg::uncaught_panic, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    std::abort();
}

inline void raise_failure(const InternalFailure& failure) noexcept {
    try {
        raise_panic(failure);
    } catch (...) {
        abort_at_boundary();
    }
}

inline void raise_unlocated(const char* text) noexcept {
    std::fprintf(stderr, "%s%s\n", msg::panic_notice_prefix, text);
    raise_failure(InternalFailure(text, true));
}

}  // namespace detail

// For entry points that return a new reference (or null with an exception).
template <class Body>
PyObject* call_guard(Body&& body) noexcept {
    try {
        Result<Ref> result = body();
        if (result) return std::move(result).take().release();
        std::move(result).take_error().raise();
        return nullptr;
    } catch (const InternalFailure& failure) {
        detail::raise_failure(failure);
    } catch (const std::bad_alloc&) {
        detail::raise_unlocated(msg::out_of_memory);
    } catch (...) {
        detail::raise_unlocated(msg::unknown_exception);
    }
    return nullptr;
}

// For the deallocation slot, which returns nothing: a failure is reported as
// unraisable, since there is no caller to raise it to.
template <class Body>
void call_guard_void(Body&& body) noexcept {
    PyObject* result = call_guard([&]() -> Result<Ref> {
        body();
        return Ref::borrow(Py_None);
    });
    if (result == nullptr) {
        PyErr_WriteUnraisable(nullptr);
    } else {
        Py_DECREF(result);
    }
}

}  // namespace velkor::py
