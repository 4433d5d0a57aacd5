// The text of a Python object for messages.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace velkor::py {

// The UTF-8 text of a str, if it has one (no error is left set).
std::optional<std::string> utf8_text(PyObject* str);

// str(obj) as UTF-8.  Lone surrogates become U+FFFD; if str() fails, the
// failure is reported as unraisable and the text is "<unprintable T object>".
std::string render(PyObject* obj);

// repr(obj) as UTF-8, with the same fallbacks.
std::string render_repr(PyObject* obj);

}  // namespace velkor::py
