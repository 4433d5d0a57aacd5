// The access guard of every instance: shared borrows for reading, one
// exclusive borrow for changing, refused (not waited for) on conflict.
#pragma once

#include <Python.h>

#include <utility>

#include "error.hpp"
#include "handle.hpp"
#include "messages.hpp"

namespace velkor::py {

// 0 when free, n > 0 while n shared borrows are held, -1 while exclusive.
using BorrowFlag = Py_ssize_t;
inline constexpr BorrowFlag exclusively_borrowed = -1;

class Borrow {
public:
    Borrow(Borrow&& other) noexcept
        : owner_(std::move(other.owner_)), flag_(std::exchange(other.flag_, nullptr)),
          exclusive_(other.exclusive_) {}
    Borrow& operator=(Borrow&&) = delete;
    Borrow(const Borrow&) = delete;
    ~Borrow() {
        // The borrow is released before the reference to the instance.
        if (flag_ != nullptr) *flag_ = exclusive_ ? 0 : *flag_ - 1;
    }

    static Result<Borrow> shared(PyObject* owner, BorrowFlag& flag) {
        if (flag == exclusively_borrowed) return Error::deferred(PyExc_RuntimeError, msg::already_mutably_borrowed);
        ++flag;
        return Borrow(owner, flag, false);
    }

    static Result<Borrow> exclusive(PyObject* owner, BorrowFlag& flag) {
        if (flag != 0) return Error::deferred(PyExc_RuntimeError, msg::already_borrowed);
        flag = exclusively_borrowed;
        return Borrow(owner, flag, true);
    }

    // The check that copying a record out of an instance makes: refused
    // while the instance is exclusively borrowed; no borrow is kept.
    static Status readable(const BorrowFlag& flag) {
        if (flag == exclusively_borrowed) return Error::deferred(PyExc_RuntimeError, msg::already_mutably_borrowed);
        return ok();
    }

private:
    Borrow(PyObject* owner, BorrowFlag& flag, bool exclusive) noexcept
        : owner_(Ref::borrow(owner)), flag_(&flag), exclusive_(exclusive) {}

    Ref owner_;
    BorrowFlag* flag_;
    bool exclusive_;
};

}  // namespace velkor::py
