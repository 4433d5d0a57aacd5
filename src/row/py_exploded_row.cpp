#include "row/py_exploded_row.hpp"

#include "binding/class_object.hpp"
#include "binding/convert.hpp"
#include "binding/getters.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace velkor::py {

namespace {

using Row = ExplodedRow;

// Freed row objects kept for the next ones.  A replay makes and drops the
// rows of one date after another; reusing their memory spares the allocator
// and, above all, the first writes to fresh pages.  Bounded, so that a
// single huge date does not keep its memory.  Under AddressSanitizer a kept
// object, all but its link, is poisoned until it is taken again, so a use
// after free is still reported.
class RowFreeList {
public:
    static constexpr std::size_t capacity = std::size_t{1} << 16;
    static constexpr std::size_t object_size = sizeof(Instance<Row>);

    void* take() noexcept {
        Node* node = head_;
        if (node == nullptr) return nullptr;
        head_ = node->next;
        --size_;
        unpoison(node, object_size);
        return node;
    }

    // The link stays readable, so that a leak checker follows the chain.
    bool keep(void* memory) noexcept {
        if (size_ >= capacity) return false;
        head_ = ::new (memory) Node{head_};
        ++size_;
        poison(static_cast<char*>(memory) + sizeof(Node), object_size - sizeof(Node));
        return true;
    }

private:
    struct Node {
        Node* next;
    };

#if defined(__SANITIZE_ADDRESS__)
    static void poison(void* p, std::size_t n) noexcept { __asan_poison_memory_region(p, n); }
    static void unpoison(void* p, std::size_t n) noexcept { __asan_unpoison_memory_region(p, n); }
#else
    static void poison(void*, std::size_t) noexcept {}
    static void unpoison(void*, std::size_t) noexcept {}
#endif

    Node* head_ = nullptr;
    std::size_t size_ = 0;
};

RowFreeList free_rows;  // used only with the interpreter lock held

// The deallocation slot: the object's memory goes to the free list while it
// has room, else back to the allocator.
void row_dealloc(PyObject* self) noexcept {
    call_guard_void([self] {
        PyTypeObject* cls = Py_TYPE(self);
        reinterpret_cast<Instance<Row>*>(self)->record.~Row();
        if (!free_rows.keep(self)) cls->tp_free(self);
        Py_DECREF(cls);
    });
}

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
    {Py_tp_dealloc, reinterpret_cast<void*>(row_dealloc)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.ExplodedRow", sizeof(Instance<Row>), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

const ClassDescription exploded_row_class{"ExplodedRow", &spec};

RowObjects::RowObjects() : cls_(class_object(ClassId::exploded_row)) {}

// The class's own allocation done in place: the object is initialised and the
// row copied straight into it, once, with nothing zeroed first.
Ref RowObjects::exploded_row_into_python(const ExplodedRow& row, std::source_location where) const {
    void* memory = free_rows.take();
    if (memory == nullptr) memory = PyObject_Malloc(sizeof(Instance<Row>));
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

}  // namespace velkor::py
