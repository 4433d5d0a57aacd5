// The Python class Review, owning one native review record.
#pragma once

#include <Python.h>

#include "binding/error.hpp"
#include "review/review.hpp"

namespace velkor::py {

// Copies the record out of a Review object.
Result<Review> review_from_python(PyObject* obj);

}  // namespace velkor::py
