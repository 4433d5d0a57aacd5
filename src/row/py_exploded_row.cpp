#include "row/py_exploded_row.hpp"

#include "binding/class_object.hpp"
#include "binding/convert.hpp"
#include "binding/getters.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#include "row/slab.hpp"
#endif

namespace velkor::py {

namespace {

using Row = ExplodedRow;
constexpr std::size_t object_size = sizeof(Instance<Row>);

#if !defined(__SANITIZE_ADDRESS__)

// Row objects live in a slab of huge-page chunks (row/slab.hpp): a date's
// rows land on memory that is faulted in once per 2 MiB, and the memory of
// dropped rows is reused by the next date.  Empty chunks beyond the first
// eight (16 MiB) are handed back to the kernel with MADV_FREE and stay
// mapped for reuse.  The slab lives as long as the process: rows may
// outlive the module's finalisation.
constexpr std::size_t resident_empty_chunks = 8;

memory::Slab& row_slab() {
    alignas(memory::Slab) static unsigned char storage[sizeof(memory::Slab)];
    static memory::Slab* slab = ::new (storage) memory::Slab(object_size, resident_empty_chunks);
    return *slab;
}

void* row_memory() noexcept { return row_slab().allocate(); }
void row_memory_free(void* memory) noexcept { row_slab().release(memory); }

#else

// Under AddressSanitizer every row object is a heap block of its own, so
// that LeakSanitizer sees a leaked row; freed rows are kept on a bounded free
// list for the next ones, poisoned (all but the link) until taken again.
class RowFreeList {
public:
    static constexpr std::size_t capacity = std::size_t{1} << 16;

    void* take() noexcept {
        Node* node = head_;
        if (node == nullptr) return nullptr;
        head_ = node->next;
        --size_;
        __asan_unpoison_memory_region(node, object_size);
        return node;
    }

    // The link stays readable, so that a leak checker follows the chain.
    bool keep(void* memory) noexcept {
        if (size_ >= capacity) return false;
        head_ = ::new (memory) Node{head_};
        ++size_;
        __asan_poison_memory_region(static_cast<char*>(memory) + sizeof(Node), object_size - sizeof(Node));
        return true;
    }

private:
    struct Node {
        Node* next;
    };

    Node* head_ = nullptr;
    std::size_t size_ = 0;
};

RowFreeList free_rows;  // used only with the interpreter lock held

void* row_memory() noexcept {
    void* memory = free_rows.take();
    return memory != nullptr ? memory : PyObject_Malloc(object_size);
}

void row_memory_free(void* memory) noexcept {
    if (!free_rows.keep(memory)) PyObject_Free(memory);
}

#endif

// The allocation slot (object.__new__ comes here too): a default row and a
// free access guard, in memory of the row allocator.
PyObject* row_alloc(PyTypeObject* cls, Py_ssize_t) noexcept {
    void* memory = row_memory();
    if (memory == nullptr) return PyErr_NoMemory();
    PyObject* obj = PyObject_Init(static_cast<PyObject*>(memory), cls);
    auto* inst = reinterpret_cast<Instance<Row>*>(obj);
    inst->borrow = 0;
    ::new (static_cast<void*>(&inst->record)) Row();
    return obj;
}

// The free slot, the counterpart of row_alloc.
void row_free(void* memory) noexcept { row_memory_free(memory); }

// The deallocation slot: the row owns nothing, so this is the memory only.
void row_dealloc(PyObject* self) noexcept {
    PyTypeObject* cls = Py_TYPE(self);
    reinterpret_cast<Instance<Row>*>(self)->record.~Row();
    cls->tp_free(self);
    Py_DECREF(cls);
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
    {Py_tp_alloc, reinterpret_cast<void*>(row_alloc)},
    {Py_tp_free, reinterpret_cast<void*>(row_free)},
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
    void* memory = row_memory();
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
