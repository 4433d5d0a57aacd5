#include "row/py_exploded_row.hpp"

#include "binding/class_object.hpp"
#include "binding/convert.hpp"
#include "binding/getters.hpp"

namespace velkor::py {

namespace {

using Row = ExplodedRow;

// to_list(): the twenty fields in declared order, under a shared borrow.
PyObject* to_list(PyObject* self, PyObject*) noexcept {
    return call_guard([self]() -> Result<Ref> {
        VK_TRY(Instance<Row>* inst, instance_of<Row>(self));
        VK_TRY(Borrow borrow, Borrow::shared(self, inst->borrow));
        const Row& r = inst->record;
        Ref list = created(PyList_New(20));
        Py_ssize_t i = 0;
        auto put = [&](Ref item) { PyList_SET_ITEM(list.get(), i++, item.release()); };
        put(into_python(r.content_type_id));
        put(into_python(r.from_member_id));
        VK_TRY(Ref date, date_into_python(r.date));
        put(std::move(date));
        VK_TRY(Ref cycle, date_into_python(r.cycle));
        put(std::move(cycle));
        for (std::uint32_t id : {r.id_1, r.id_2, r.to_member_id_1, r.to_member_id_2}) put(into_python(id));
        for (double value : {r.skill_reviewer_weight, r.skill_spread_weight, r.skill_expectation_weight,
                             r.skill_increment, r.teamwork_reviewer_weight, r.teamwork_spread_weight,
                             r.teamwork_expectation_weight, r.teamwork_increment, r.aggregate_reviewer_weight,
                             r.aggregate_spread_weight, r.aggregate_expectation_weight, r.aggregate_increment}) {
            put(into_python(value));
        }
        return list;
    });
}

PyMethodDef methods[] = {
    {"to_list", reinterpret_cast<PyCFunction>(to_list), METH_NOARGS, "to_list($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    VK_PROPERTY(Row, content_type_id),
    VK_PROPERTY(Row, from_member_id),
    VK_PROPERTY(Row, id_1),
    VK_PROPERTY(Row, id_2),
    VK_PROPERTY(Row, to_member_id_1),
    VK_PROPERTY(Row, to_member_id_2),
    VK_PROPERTY(Row, skill_reviewer_weight),
    VK_PROPERTY(Row, skill_spread_weight),
    VK_PROPERTY(Row, skill_expectation_weight),
    VK_PROPERTY(Row, skill_increment),
    VK_PROPERTY(Row, teamwork_reviewer_weight),
    VK_PROPERTY(Row, teamwork_spread_weight),
    VK_PROPERTY(Row, teamwork_expectation_weight),
    VK_PROPERTY(Row, teamwork_increment),
    VK_PROPERTY(Row, aggregate_reviewer_weight),
    VK_PROPERTY(Row, aggregate_spread_weight),
    VK_PROPERTY(Row, aggregate_expectation_weight),
    VK_PROPERTY(Row, aggregate_increment),
    VK_PROPERTY(Row, date),
    VK_PROPERTY(Row, cycle),
    VK_PROPERTY_END,
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_alloc, reinterpret_cast<void*>(alloc_instance<Row>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Row>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.ExplodedRow", sizeof(Instance<Row>), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

const ClassDescription exploded_row_class{"ExplodedRow", &spec};

RowObjects::RowObjects() : cls_(class_object(ClassId::exploded_row)) {}

// The class's own allocation done in place: the object is initialised and the
// row copied straight into it, once, with nothing zeroed first.
Ref RowObjects::make(const ExplodedRow& row, std::source_location where) const {
    void* memory = PyObject_Malloc(sizeof(Instance<Row>));
    if (memory == nullptr) {
        PyErr_NoMemory();
        unexpected_error(fetch_error(), msg::unexpected_error_result, where);
    }
    PyObject* obj = PyObject_Init(static_cast<PyObject*>(memory), cls_);
    auto* inst = reinterpret_cast<Instance<Row>*>(obj);
    inst->borrow = 0;
    ::new (static_cast<void*>(&inst->record)) Row(row);
    return Ref::steal(obj);
}

Ref exploded_row_into_python(const ExplodedRow& row) { return RowObjects().make(row); }

}  // namespace velkor::py
