// Error values: ordinary failures that native code returns to its caller.
//
// An Error is either deferred (an exception class and what its message is
// made from; the exception object is created only when it is raised or its
// text is needed) or fetched (an exception object taken from the
// interpreter).  Result<T> carries a value or an Error.
#pragma once

#include <Python.h>

#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include "handle.hpp"

namespace velkor::py {

class Error {
public:
    // An exception of the built-in class `type` with a fixed message.
    static Error deferred(PyObject* type, std::string text);
    // "'<qualname of obj's type>' object cannot be converted to '<target>'".
    static Error type_check(PyObject* obj, const char* target);
    // An exception object taken from the interpreter.
    static Error fetched(Ref exception);

    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

    // The exception class (borrowed).
    PyObject* type() const noexcept;

    // Sets a `__cause__` for the exception when it is created.
    void set_cause(Ref cause) noexcept { cause_ = std::move(cause); }

    // The exception object itself (created now for a deferred error).
    Ref into_exception() &&;

    // Makes this error the interpreter's current exception.
    void raise() &&;

private:
    enum class Kind { text, type_check, fetched };
    Error() = default;

    std::string message() const;

    Kind kind_ = Kind::text;
    PyObject* type_ = nullptr;  // static built-in class, for deferred errors
    std::string text_;
    Ref object_type_;  // type_check: the offending object's type
    const char* target_ = nullptr;
    Ref exception_;  // fetched
    Ref cause_;
};

struct Unit {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const noexcept { return v_.index() == 0; }
    T& value() & noexcept { return *std::get_if<0>(&v_); }
    T take() && { return std::move(*std::get_if<0>(&v_)); }
    Error take_error() && { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, Error> v_;
};

using Status = Result<Unit>;
inline Status ok() { return Unit{}; }

// Takes the interpreter's current exception as an error value.  With none set
// the error is the SystemError of a missing exception.  A NativePanic of a
// nested call is not an error but an internal failure, continued here.
Error fetch_error();

// Writes an exception and its traceback to standard error.  Unlike
// PyErr_PrintEx, this never ends the process: an exception that is also a
// SystemExit is only shown.
void print_exception(Ref exception) noexcept;

// A C API call that creates a Python object the system needs to go on: a
// failure is written to standard error and becomes an internal failure.
Ref created(PyObject* obj, std::source_location where = std::source_location::current());

// Reports an error value that the native code did not expect at this point
// as an internal failure: context, ": ", and the error's class, value and
// traceback.
[[noreturn]] void unexpected_error(Error error, const char* context,
                                   std::source_location where = std::source_location::current());

template <class T>
T expect(Result<T> result, std::source_location where = std::source_location::current());

// The error to report for a failed conversion of parameter `name`: a
// TypeError (exactly) is renamed "argument '<name>': <text>", keeping its
// cause; any other error is returned unchanged.
Error argument_error(const char* name, Error error);

}  // namespace velkor::py

#define VK_CONCAT_INNER(a, b) a##b
#define VK_CONCAT(a, b) VK_CONCAT_INNER(a, b)
#define VK_TRY_IMPL(tmp, lhs, expr)            \
    auto tmp = (expr);                         \
    if (!tmp) return std::move(tmp).take_error(); \
    lhs = std::move(tmp).take()
// Binds the value of a Result to `lhs`, or returns its error to the caller.
#define VK_TRY(lhs, expr) VK_TRY_IMPL(VK_CONCAT(vk_result_, __LINE__), lhs, expr)
// Returns the error of a Status to the caller.
#define VK_CHECK(expr)                                              \
    do {                                                            \
        auto vk_status_ = (expr);                                   \
        if (!vk_status_) return std::move(vk_status_).take_error(); \
    } while (0)

#include "messages.hpp"

namespace velkor::py {

template <class T>
T expect(Result<T> result, std::source_location where) {
    if (!result) unexpected_error(std::move(result).take_error(), msg::unexpected_error_result, where);
    return std::move(result).take();
}

}  // namespace velkor::py
