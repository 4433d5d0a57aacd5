// Conversions between Python values and native values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "date.hpp"
#include "error.hpp"
#include "handle.hpp"

namespace velkor::py {

// From Python
Result<Date> date_from_python(PyObject* obj);
Result<std::uint32_t> u32_from_python(PyObject* obj);
Result<double> f64_from_python(PyObject* obj);
Result<PyObject*> list_check(PyObject* obj);
Result<PyObject*> dict_check(PyObject* obj);

// Into Python.  A failure to create a number is an internal failure.
Ref into_python(std::uint32_t value);
Ref into_python(std::int32_t value);
Ref into_python(double value);
Result<Ref> date_into_python(Date value);
inline Result<Ref> into_python(Date value) { return date_into_python(value); }

// Reads a list element by element, straight from its storage (methods a
// subclass overrides are not called): at most the length it had at the
// start, and no further than its current length, re-read before every
// element, since converting an element may run Python code that changes it.
template <class Read>
auto read_list(PyObject* list, Read&& read) {
    using T = decltype(read(list));
    const Py_ssize_t start_length = PyList_GET_SIZE(list);
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(start_length));
    for (Py_ssize_t i = 0; i < start_length && i < PyList_GET_SIZE(list); ++i) {
        const Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        values.push_back(read(item.get()));
    }
    return values;
}

// A new list of exactly `size` elements, element i from make(i).
template <class Make>
Result<Ref> list_into_python(std::size_t size, Make&& make) {
    Ref list = created(PyList_New(static_cast<Py_ssize_t>(size)));
    for (std::size_t i = 0; i < size; ++i) {
        VK_TRY(Ref item, Result<Ref>(make(i)));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

// Converters for declared parameters: each names the native type it yields.
struct AsDate {
    using type = Date;
    static Result<Date> from(PyObject* obj) { return date_from_python(obj); }
};
struct AsU32 {
    using type = std::uint32_t;
    static Result<std::uint32_t> from(PyObject* obj) { return u32_from_python(obj); }
};
struct AsF64 {
    using type = double;
    static Result<double> from(PyObject* obj) { return f64_from_python(obj); }
};
struct AsList {
    using type = PyObject*;  // borrowed: the caller holds the argument
    static Result<PyObject*> from(PyObject* obj) { return list_check(obj); }
};
struct AsDict {
    using type = PyObject*;
    static Result<PyObject*> from(PyObject* obj) { return dict_check(obj); }
};

}  // namespace velkor::py
