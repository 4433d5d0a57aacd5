// Class objects of the module's five classes, created on first use, and the
// instance layout they share: the object header, the access guard and one
// native record stored by value.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "access_guard.hpp"
#include "delta/score_delta.hpp"
#include "peerrank/engine.hpp"
#include "prs/score_data.hpp"
#include "review/review.hpp"
#include "row/exploded_row.hpp"
#include "call_guard.hpp"
#include "error.hpp"
#include "handle.hpp"

namespace velkor::py {

enum class ClassId : std::size_t {
    peer_rank,
    score_data,
    review,
    exploded_row,
    score_delta,
};
inline constexpr std::size_t class_count = 5;

// The static description each class file provides.
struct ClassDescription {
    const char* name;  // the class's __name__
    PyType_Spec* spec;
};

// Defined in the class files.
extern const ClassDescription peer_rank_class;
extern const ClassDescription score_data_class;
extern const ClassDescription review_class;
extern const ClassDescription exploded_row_class;
extern const ClassDescription score_delta_class;

const ClassDescription& describe(ClassId id) noexcept;

// The class object (borrowed), created first if its cell is empty.  A failure
// is written to standard error and becomes an internal failure.
PyTypeObject* class_object(ClassId id);

// The same, but a creation failure is returned (used by the module body).
Result<PyTypeObject*> try_class_object(ClassId id);

template <class Record>
struct Instance {
    PyObject_HEAD
    BorrowFlag borrow;
    Record record;
};

// Maps each native record type to its class.
template <class Record>
struct ClassOf;

template <class Record>
inline constexpr ClassId class_of = ClassOf<Record>::id;

template <> struct ClassOf<peerrank::Engine> { static constexpr ClassId id = ClassId::peer_rank; };
template <> struct ClassOf<PeerRankScoreData> { static constexpr ClassId id = ClassId::score_data; };
template <> struct ClassOf<Review> { static constexpr ClassId id = ClassId::review; };
template <> struct ClassOf<ExplodedRow> { static constexpr ClassId id = ClassId::exploded_row; };
template <> struct ClassOf<PeerRankScoreDeltaData> { static constexpr ClassId id = ClassId::score_delta; };

// The class-instance check: `obj` is an instance of the record's class (or of
// a subclass); otherwise the type-check error naming the class.
template <class Record>
Result<Instance<Record>*> instance_of(PyObject* obj) {
    PyTypeObject* cls = class_object(class_of<Record>);
    if (Py_TYPE(obj) != cls && !PyType_IsSubtype(Py_TYPE(obj), cls)) {
        return Error::type_check(obj, describe(class_of<Record>).name);
    }
    return reinterpret_cast<Instance<Record>*>(obj);
}

// The allocation slot of every class.  A new instance holds a default
// record and a free access guard however it was allocated, so that no path
// (a __new__ replaced on the class, say) reaches an unconstructed record.
template <class Record>
PyObject* alloc_instance(PyTypeObject* cls, Py_ssize_t items) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Record fresh{};
        PyObject* obj = PyType_GenericAlloc(cls, items);
        if (obj == nullptr) return fetch_error();
        auto* inst = reinterpret_cast<Instance<Record>*>(obj);
        inst->borrow = 0;
        ::new (static_cast<void*>(&inst->record)) Record(std::move(fresh));
        return Ref::steal(obj);
    });
}

// Allocates an instance of `cls` through its allocation slot and moves the
// record into it.
template <class Record>
Result<Ref> new_instance(PyTypeObject* cls, Record&& record) {
    using Stored = std::remove_cvref_t<Record>;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
    if (alloc == nullptr) alloc = alloc_instance<Stored>;
    PyObject* obj = alloc(cls, 0);
    if (obj == nullptr) return fetch_error();
    reinterpret_cast<Instance<Stored>*>(obj)->record = std::forward<Record>(record);
    return Ref::steal(obj);
}

// The deallocation slot: destroys the record, frees the object and drops the
// instance's reference to its heap class.
template <class Record>
void dealloc(PyObject* self) noexcept {
    call_guard_void([self] {
        PyTypeObject* cls = Py_TYPE(self);
        reinterpret_cast<Instance<Record>*>(self)->record.~Record();
        cls->tp_free(self);
        Py_DECREF(cls);
    });
}

// A new instance of the record's class owning `record`; the interpreter's
// failure to make one is an internal failure at `where`.
template <class Record>
Ref record_into_python(Record record, std::source_location where = std::source_location::current()) {
    return expect(new_instance(class_object(class_of<Record>), std::move(record)), where);
}

// Copies the record out of an instance of its class: the class-instance
// check, then refused while the instance is exclusively borrowed.
template <class Record>
Result<Record> record_from_python(PyObject* obj) {
    VK_TRY(Instance<Record>* inst, instance_of<Record>(obj));
    VK_CHECK(Borrow::readable(inst->borrow));
    return inst->record;
}

// The constructor slot of a class without a constructor.
PyObject* no_constructor(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace velkor::py
