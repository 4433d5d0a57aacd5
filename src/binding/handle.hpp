// Ref: a move-only owner of one strong reference to a Python object.
//
// A Ref is made explicitly, either by stealing a new reference (the result of
// a C API call that returns one) or by borrowing an existing one (which takes
// a new strong reference).  It releases what it owns on every path.
#pragma once

#include <Python.h>

#include <utility>

namespace velkor::py {

class Ref {
public:
    Ref() noexcept = default;

    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Gives up ownership: the caller now owns the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

    // A new strong reference to the same object.
    Ref clone() const noexcept { return borrow(obj_); }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace velkor::py
