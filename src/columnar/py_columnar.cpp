// The module velkor_replay._columnar: the engine of one organisation over
// Arrow columns (PyCapsules of the Arrow C data interface, both ways), with
// the interpreter lock released while a date is computed.
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "binding/access_guard.hpp"
#include "binding/args.hpp"
#include "binding/call_guard.hpp"
#include "binding/compat.hpp"
#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/handle.hpp"
#include "columnar/arrow_c.hpp"
#include "columnar/columns.hpp"
#include "columnar/replay_engine.hpp"
#include "messages.hpp"

namespace velkor::py {

namespace {

using columnar::BatchView;
using columnar::ColumnarEngine;
using columnar::DateColumns;
using columnar::OutputBatch;
using columnar::Problem;

// ------------------------------------------------------------ the lock

// Releases the interpreter lock for its lifetime; it is taken back on every
// path out, an exception unwinding included.
class WithoutLock {
public:
    WithoutLock() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutLock() { PyEval_RestoreThread(state_); }
    WithoutLock(const WithoutLock&) = delete;
    WithoutLock& operator=(const WithoutLock&) = delete;

private:
    PyThreadState* state_;
};

// ------------------------------------------------------------ capsules

void free_schema_capsule(PyObject* capsule) noexcept {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, columnar::schema_capsule_name));
    if (schema == nullptr) {
        PyErr_Clear();
        return;
    }
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void free_array_capsule(PyObject* capsule) noexcept {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, columnar::array_capsule_name));
    if (array == nullptr) {
        PyErr_Clear();
        return;
    }
    if (array->release != nullptr) array->release(array);
    delete array;
}

// A batch handed in through __arrow_c_array__: the two capsules, held for as
// long as the view of their columns is used.
struct Imported {
    Ref schema_capsule;
    Ref array_capsule;
    BatchView view;
};

Error problem_error(const char* parameter, const Problem& problem) {
    std::string text = std::string(msg::argument_prefix_1) + parameter + msg::argument_prefix_2 + problem.text;
    return Error::deferred(problem.kind == Problem::Kind::type ? PyExc_TypeError : PyExc_ValueError, text);
}

Result<Imported> import_batch(PyObject* obj, const char* parameter) {
    static PyObject* name = nullptr;
    if (name == nullptr) name = created(PyUnicode_InternFromString("__arrow_c_array__")).release();
    PyObject* method_obj = nullptr;
    if (compat::get_optional_attr(obj, name, &method_obj) < 0) return fetch_error();
    const Ref method = Ref::steal(method_obj);
    if (!method || !PyCallable_Check(method.get())) {
        std::string text = std::string(msg::argument_prefix_1) + parameter + msg::argument_prefix_2 +
                           msg::arrow_protocol_1 + Py_TYPE(obj)->tp_name + msg::arrow_protocol_2;
        return Error::deferred(PyExc_TypeError, text);
    }
    const Ref pair = Ref::steal(PyObject_CallNoArgs(method.get()));
    if (!pair) return fetch_error();
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2 ||
        !PyCapsule_IsValid(PyTuple_GET_ITEM(pair.get(), 0), columnar::schema_capsule_name) ||
        !PyCapsule_IsValid(PyTuple_GET_ITEM(pair.get(), 1), columnar::array_capsule_name)) {
        std::string text = std::string(msg::argument_prefix_1) + parameter + msg::argument_prefix_2 +
                           msg::arrow_protocol_result;
        return Error::deferred(PyExc_TypeError, text);
    }
    Imported imported;
    imported.schema_capsule = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
    imported.array_capsule = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    const auto* schema = static_cast<const ArrowSchema*>(
        PyCapsule_GetPointer(imported.schema_capsule.get(), columnar::schema_capsule_name));
    const auto* array = static_cast<const ArrowArray*>(
        PyCapsule_GetPointer(imported.array_capsule.get(), columnar::array_capsule_name));
    if (schema == nullptr || array == nullptr) return fetch_error();
    if (Problem p = imported.view.open(*schema, *array)) return problem_error(parameter, p);
    return imported;
}

// ------------------------------------------------------------ Batch

struct BatchObject {
    PyObject_HEAD
    OutputBatch* batch;
};

PyTypeObject* batch_type = nullptr;
PyTypeObject* engine_type = nullptr;

Result<Ref> batch_into_python(OutputBatch batch) {
    auto owned = std::make_unique<OutputBatch>(std::move(batch));
    PyObject* obj = PyType_GenericAlloc(batch_type, 0);
    if (obj == nullptr) return fetch_error();
    reinterpret_cast<BatchObject*>(obj)->batch = owned.release();
    return Ref::steal(obj);
}

void batch_dealloc(PyObject* self) noexcept {
    call_guard_void([self] {
        PyTypeObject* cls = Py_TYPE(self);
        delete reinterpret_cast<BatchObject*>(self)->batch;
        cls->tp_free(self);
        Py_DECREF(cls);
    });
}

// __arrow_c_array__(requested_schema=None): the columns as a struct array.
// A requested schema is not acted on (the protocol lets a producer keep its
// own); the consumer casts if it needs to.
PyObject* batch_export(PyObject* self, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        const Py_ssize_t given = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        if (given > 1) return Error::deferred(PyExc_TypeError, msg::columnar_export_args);
        const OutputBatch& batch = *reinterpret_cast<BatchObject*>(self)->batch;
        auto schema = std::make_unique<ArrowSchema>();
        auto array = std::make_unique<ArrowArray>();
        schema->release = nullptr;
        array->release = nullptr;
        batch.export_to(schema.get(), array.get());
        Ref schema_capsule = Ref::steal(PyCapsule_New(schema.get(), columnar::schema_capsule_name, free_schema_capsule));
        if (!schema_capsule) {
            schema->release(schema.get());
            array->release(array.get());
            return fetch_error();
        }
        schema.release();
        Ref array_capsule = Ref::steal(PyCapsule_New(array.get(), columnar::array_capsule_name, free_array_capsule));
        if (!array_capsule) {
            array->release(array.get());
            return fetch_error();
        }
        array.release();
        PyObject* pair = PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
        if (pair == nullptr) return fetch_error();
        return Ref::steal(pair);
    });
}

Py_ssize_t batch_length(PyObject* self) noexcept {
    const std::int64_t rows = reinterpret_cast<BatchObject*>(self)->batch->rows();
    return static_cast<Py_ssize_t>(rows < 0 ? 0 : rows);
}

PyMethodDef batch_methods[] = {
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_export)),
     METH_FASTCALL | METH_KEYWORDS, msg::columnar_export_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_doc, const_cast<char*>(msg::columnar_batch_doc)},
    {Py_tp_methods, batch_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(batch_length)},
    {0, nullptr},
};

PyType_Spec batch_spec{"velkor_replay._columnar.Batch", sizeof(BatchObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, batch_slots};

// ------------------------------------------------------------ Engine

struct EngineObject {
    PyObject_HEAD
    BorrowFlag borrow;
    ColumnarEngine* engine;
};

constexpr const char* new_parameters[] = {"scores", "bounds"};
constexpr ArgSpec new_spec{"Engine", "__new__", new_parameters, false};
constexpr const char* process_parameters[] = {"reviews", "date", "exploded", "dead_pairs_of"};
constexpr ArgSpec process_spec{"Engine", "process_date", process_parameters, false};
constexpr const char* index_parameters[] = {"ids"};
constexpr ArgSpec index_spec{"Engine", "index", index_parameters, false};
constexpr ArgSpec no_parameters_spec{"Engine", "ids", {}, false};
constexpr ArgSpec bounds_spec{"Engine", "bounds", {}, false};

struct AsBool {
    using type = bool;
    static Result<bool> from(PyObject* obj) {
        if (!PyBool_Check(obj)) return Error::type_check(obj, msg::columnar_bool_target);
        return obj == Py_True;
    }
};

struct AsMask {
    using type = unsigned;
    static Result<unsigned> from(PyObject* obj) {
        VK_TRY(const std::uint32_t value, u32_from_python(obj));
        if (value > columnar::dead_mask_all) return Error::deferred(PyExc_ValueError, msg::columnar_mask);
        return static_cast<unsigned>(value);
    }
};

struct AsBounds {
    using type = peerrank::Bounds;
    static Result<peerrank::Bounds> from(PyObject* obj) {
        if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 6) {
            return Error::deferred(PyExc_TypeError, msg::columnar_bounds);
        }
        double v[6];
        for (Py_ssize_t k = 0; k < 6; ++k) {
            VK_TRY(v[k], f64_from_python(PyTuple_GET_ITEM(obj, k)));
        }
        return peerrank::Bounds{v[0], v[1], v[2], v[3], v[4], v[5]};
    }
};

Result<EngineObject*> engine_of(PyObject* self) {
    if (!PyObject_TypeCheck(self, engine_type)) return Error::type_check(self, "Engine");
    return reinterpret_cast<EngineObject*>(self);
}

PyObject* engine_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<2> slots;
        KeywordItems keywords;
        VK_TRY(Ref extra, bind_arguments(new_spec, args, kwargs, keywords, slots));
        VK_TRY(Imported scores, import_batch(slots[0], "scores"));
        auto bounds = AsBounds::from(slots[1]);
        if (!bounds) return argument_error("bounds", std::move(bounds).take_error());
        peerrank::ScoreTable table;
        if (Problem p = columnar::read_scores(scores.view, table)) return problem_error("scores", p);
        auto engine = std::make_unique<ColumnarEngine>(std::move(table), bounds.value());
        PyObject* obj = PyType_GenericAlloc(subtype, 0);
        if (obj == nullptr) return fetch_error();
        auto* inst = reinterpret_cast<EngineObject*>(obj);
        inst->borrow = 0;
        inst->engine = engine.release();
        return Ref::steal(obj);
    });
}

void engine_dealloc(PyObject* self) noexcept {
    call_guard_void([self] {
        PyTypeObject* cls = Py_TYPE(self);
        delete reinterpret_cast<EngineObject*>(self)->engine;
        cls->tp_free(self);
        Py_DECREF(cls);
    });
}

// process_date(reviews, date, exploded, dead_pairs_of) -> (records, changes,
// rows or None, pairs, dead pairs): one date's reviews in passing order.  The
// engine changes only once every result object exists.
PyObject* engine_process_date(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<4> slots;
        VK_TRY(Ref extra, bind_arguments(process_spec, args, static_cast<std::size_t>(nargsf), kwnames, slots));
        VK_TRY(EngineObject* inst, engine_of(self));
        VK_TRY(Borrow borrow, Borrow::exclusive(self, inst->borrow));
        VK_TRY(Imported reviews, import_batch(slots[0], "reviews"));
        auto date = AsDate::from(slots[1]);
        if (!date) return argument_error("date", std::move(date).take_error());
        auto exploded = AsBool::from(slots[2]);
        if (!exploded) return argument_error("exploded", std::move(exploded).take_error());
        auto mask = AsMask::from(slots[3]);
        if (!mask) return argument_error("dead_pairs_of", std::move(mask).take_error());
        ColumnarEngine& engine = *inst->engine;
        Problem problem;
        DateColumns out;
        {
            WithoutLock unlocked;
            std::vector<Review> list;
            problem = columnar::read_reviews(reviews.view, date.value(), list);
            if (!problem) out = engine.pair_date(list, date.value(), exploded.value(), mask.value());
        }
        if (problem) return problem_error("reviews", problem);
        VK_TRY(Ref records, batch_into_python(std::move(out.records)));
        VK_TRY(Ref changes, batch_into_python(std::move(out.changes)));
        Ref rows = Ref::borrow(Py_None);
        if (out.rows) {
            VK_TRY(rows, batch_into_python(std::move(*out.rows)));
        }
        const Ref pairs = Ref::steal(PyLong_FromLongLong(out.pairs));
        const Ref dead = Ref::steal(PyLong_FromLongLong(out.dead_pairs));
        if (!pairs || !dead) return fetch_error();
        PyObject* tuple = PyTuple_Pack(5, records.get(), changes.get(), rows.get(), pairs.get(), dead.get());
        if (tuple == nullptr) return fetch_error();
        Ref result = Ref::steal(tuple);
        engine.apply(out);
        return result;
    });
}

// index(ids) -> Batch of one column, index: the dense index of each member of
// the column to_member_id of `ids`, members met for the first time numbered next.
PyObject* engine_index(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<1> slots;
        VK_TRY(Ref extra, bind_arguments(index_spec, args, static_cast<std::size_t>(nargsf), kwnames, slots));
        VK_TRY(EngineObject* inst, engine_of(self));
        VK_TRY(Borrow borrow, Borrow::exclusive(self, inst->borrow));
        VK_TRY(Imported ids, import_batch(slots[0], "ids"));
        std::vector<std::uint32_t> members;
        if (Problem p = columnar::read_members(ids.view, members)) return problem_error("ids", p);
        std::vector<std::int64_t> index(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) index[i] = inst->engine->index_of(members[i]);
        OutputBatch batch;
        batch.add("index", std::move(index));
        return batch_into_python(std::move(batch));
    });
}

// ids() -> Batch of one column, to_member_id: the members in index order.
PyObject* engine_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<0> slots;
        VK_TRY(Ref extra, bind_arguments(no_parameters_spec, args, static_cast<std::size_t>(nargsf), kwnames, slots));
        VK_TRY(EngineObject* inst, engine_of(self));
        VK_TRY(Borrow borrow, Borrow::shared(self, inst->borrow));
        const std::vector<std::uint32_t>& members = inst->engine->members();
        OutputBatch batch;
        batch.add("to_member_id", std::vector<std::int64_t>(members.begin(), members.end()));
        return batch_into_python(std::move(batch));
    });
}

// bounds() -> the six bounds, (min_skill, max_skill, ..., max_aggregate).
PyObject* engine_bounds(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<0> slots;
        VK_TRY(Ref extra, bind_arguments(bounds_spec, args, static_cast<std::size_t>(nargsf), kwnames, slots));
        VK_TRY(EngineObject* inst, engine_of(self));
        VK_TRY(Borrow borrow, Borrow::shared(self, inst->borrow));
        const peerrank::Bounds& b = inst->engine->bounds();
        const double v[6] = {b.min_skill, b.max_skill, b.min_teamwork, b.max_teamwork, b.min_aggregate,
                             b.max_aggregate};
        Ref tuple = created(PyTuple_New(6));
        for (Py_ssize_t k = 0; k < 6; ++k) PyTuple_SET_ITEM(tuple.get(), k, into_python(v[k]).release());
        return tuple;
    });
}

PyMethodDef engine_methods[] = {
    {"process_date", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_process_date)),
     METH_FASTCALL | METH_KEYWORDS, msg::columnar_process_doc},
    {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_index)),
     METH_FASTCALL | METH_KEYWORDS, msg::columnar_index_doc},
    {"ids", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_ids)), METH_FASTCALL | METH_KEYWORDS,
     msg::columnar_ids_doc},
    {"bounds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_bounds)),
     METH_FASTCALL | METH_KEYWORDS, msg::columnar_bounds_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>(msg::columnar_engine_doc)},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_methods, engine_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {0, nullptr},
};

PyType_Spec engine_spec{"velkor_replay._columnar.Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT,
                        engine_slots};

// ------------------------------------------------------------ the module

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "velkor_replay._columnar", msg::columnar_module_doc, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};

PyObject* module_cell = nullptr;

Result<Ref> initialise() {
    if (module_cell != nullptr) return Ref::borrow(module_cell);
    if (batch_type == nullptr) {
        PyObject* cls = PyType_FromSpec(&batch_spec);
        if (cls == nullptr) return fetch_error();
        batch_type = reinterpret_cast<PyTypeObject*>(cls);
    }
    if (engine_type == nullptr) {
        PyObject* cls = PyType_FromSpec(&engine_spec);
        if (cls == nullptr) return fetch_error();
        engine_type = reinterpret_cast<PyTypeObject*>(cls);
    }
    Ref module = Ref::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    if (!module) return fetch_error();
    if (PyModule_AddObjectRef(module.get(), "Batch", reinterpret_cast<PyObject*>(batch_type)) < 0 ||
        PyModule_AddObjectRef(module.get(), "Engine", reinterpret_cast<PyObject*>(engine_type)) < 0) {
        return fetch_error();
    }
    module_cell = module.clone().release();
    return module;
}

}  // namespace

}  // namespace velkor::py

PyMODINIT_FUNC PyInit__columnar() {
    return velkor::py::call_guard([] { return velkor::py::initialise(); });
}
