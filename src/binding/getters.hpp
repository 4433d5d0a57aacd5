// Read-only properties: a getter per field, no setter, an empty docstring.
#pragma once

#include <Python.h>

#include "access_guard.hpp"
#include "call_guard.hpp"
#include "class_object.hpp"
#include "convert.hpp"

namespace velkor::py {

template <class Record, auto Field>
PyObject* get_field(PyObject* self, void*) noexcept {
    return call_guard([self]() -> Result<Ref> {
        VK_TRY(Instance<Record>* inst, instance_of<Record>(self));
        VK_TRY(Borrow borrow, Borrow::shared(self, inst->borrow));
        return Result<Ref>(into_python(inst->record.*Field));
    });
}

}  // namespace velkor::py

// One entry of a class's property table.
#define VK_PROPERTY(Record, field) \
    PyGetSetDef { #field, velkor::py::get_field<Record, &Record::field>, nullptr, "", nullptr }
#define VK_PROPERTY_END \
    PyGetSetDef { nullptr, nullptr, nullptr, nullptr, nullptr }
