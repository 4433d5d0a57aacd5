// The Python class ExplodedRow, owning one native row.  Rows are made only by
// the engine; the class has no constructor.
#pragma once

#include <Python.h>

#include <source_location>

#include "binding/handle.hpp"
#include "row/exploded_row.hpp"

namespace velkor::py {

// Makes the row objects of one call: the class object is looked up once, and
// each row is copied straight into its new object.
class RowObjects {
public:
    RowObjects();
    // A new ExplodedRow object owning a copy of `row`.
    Ref exploded_row_into_python(const ExplodedRow& row,
                                 std::source_location where = std::source_location::current()) const;

private:
    PyTypeObject* cls_;
};

}  // namespace velkor::py
