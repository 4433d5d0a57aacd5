// The Python class PeerRank: the engine and its two methods.
#include <vector>

#include "binding/args.hpp"
#include "binding/class_object.hpp"
#include "binding/compat.hpp"
#include "binding/convert.hpp"
#include "messages.hpp"
#include "peerrank/engine.hpp"
#include "prs/py_score_data.hpp"
#include "review/py_review.hpp"
#include "row/py_exploded_row.hpp"

namespace velkor::py {

namespace {

using peerrank::Bounds;
using peerrank::Engine;
using peerrank::ScoreTable;

constexpr const char* new_parameters[] = {"prs_by_employee_id"};
constexpr ArgSpec new_spec{"PeerRank", "__new__", new_parameters, true};
constexpr const char* process_date_parameters[] = {"reviews_list", "date"};
constexpr ArgSpec process_date_spec{"PeerRank", "process_date", process_date_parameters, false};
constexpr const char* get_prs_parameters[] = {"employee_id"};
constexpr ArgSpec get_prs_spec{"PeerRank", "get_prs", get_prs_parameters, false};

// The value of a bound keyword, or an empty Ref when it is absent (or when
// looking it up fails).
Ref bound_given(const Ref& extra, const char* name) {
    if (!extra) return Ref();
    PyObject* value = nullptr;
    const int found = compat::dict_get_item_string_ref(extra.get(), name, &value);
    if (found < 0) PyErr_Clear();
    return found > 0 ? Ref::steal(value) : Ref();
}

// A bound: 0.0 when not given; a value that does not convert stops the
// constructor with its own exception.
Result<double> read_bound(const Ref& given) {
    if (!given) return 0.0;
    return f64_from_python(given.get());
}

// Copies every entry of the dict into a new table, in the dict's own order,
// each read as the dict holds it when it is reached (a value replaced ahead
// is copied as it then stands).  A key's __index__ may change the dict: the
// key and value being converted are held until they are copied, and before
// the next entry a dict whose size is no longer the one it started with, or
// that has yielded more entries than it then held (keys swapped in at the
// same size), stops the construction.  So does a key or value that cannot be
// converted; no engine exists yet.
ScoreTable read_score_table(PyObject* dict) {
    const Ref held = Ref::borrow(dict);
    ScoreTable table;
    const Py_ssize_t start_size = PyDict_GET_SIZE(dict);
    Py_ssize_t visited = 0;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        ++visited;
        {
            const Ref held_key = Ref::borrow(key);
            const Ref held_value = Ref::borrow(value);
            const std::uint32_t id = expect(u32_from_python(held_key.get()));
            table.store(id, expect(score_record_from_python(held_value.get())));
        }
        // Letting the key and value go may have run a finalizer that changed
        // the dict too: it is checked as it stands now.
        if (PyDict_GET_SIZE(dict) != start_size) panic(msg::dict_changed_size);
        if (visited > start_size) panic(msg::dict_keys_changed);
    }
    return table;
}

PyObject* peer_rank_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<1> slots;
        KeywordItems keywords;
        VK_TRY(Ref extra, bind_arguments(new_spec, args, kwargs, keywords, slots));
        VK_TRY(auto values, (convert_arguments<AsDict>(new_spec, slots)));
        // All six are looked up before any is converted: a conversion may run
        // Python code that reaches the dict of extra keywords and changes it.
        const Ref given[] = {bound_given(extra, "min_skill"),    bound_given(extra, "max_skill"),
                             bound_given(extra, "min_teamwork"), bound_given(extra, "max_teamwork"),
                             bound_given(extra, "min_aggregate"), bound_given(extra, "max_aggregate")};
        Bounds bounds;
        VK_TRY(bounds.min_skill, read_bound(given[0]));
        VK_TRY(bounds.max_skill, read_bound(given[1]));
        VK_TRY(bounds.min_teamwork, read_bound(given[2]));
        VK_TRY(bounds.max_teamwork, read_bound(given[3]));
        VK_TRY(bounds.min_aggregate, read_bound(given[4]));
        VK_TRY(bounds.max_aggregate, read_bound(given[5]));
        return new_instance(subtype, Engine(read_score_table(std::get<0>(values)), bounds));
    });
}

// Turns each row into its Python object as soon as it is computed, straight
// into a list sized for all the rows of the date.
class RowListSink final : public peerrank::RowSink {
public:
    void reserve(std::size_t rows) override { list_ = created(PyList_New(static_cast<Py_ssize_t>(rows))); }
    void push(const ExplodedRow& row) override { PyList_SET_ITEM(list_.get(), next_++, objects_.exploded_row_into_python(row).release()); }
    Ref take() && { return std::move(list_); }

private:
    RowObjects objects_;
    Ref list_;
    Py_ssize_t next_ = 0;
};

PyObject* process_date(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<2> slots;
        VK_TRY(Ref extra, bind_arguments(process_date_spec, args, static_cast<std::size_t>(nargsf), kwnames, slots));
        VK_TRY(Instance<Engine>* inst, instance_of<Engine>(self));
        VK_TRY(Borrow borrow, Borrow::exclusive(self, inst->borrow));
        VK_TRY(auto values, (convert_arguments<AsList, AsDate>(process_date_spec, slots)));
        const auto [list, date] = values;
        // Every element is copied before the engine is touched; one that is not
        // a Review is an internal failure.
        const std::vector<Review> reviews =
            read_list(list, [](PyObject* item) { return expect(review_from_python(item)); });

        Engine& engine = inst->record;
        RowListSink rows;
        std::vector<PeerRankScoreData> records = engine.pair_date(reviews, date, rows);
        Ref record_list = expect(list_into_python(
            records.size(), [&](std::size_t i) { return score_record_into_python(records[i]); }));
        Ref result = created(PyTuple_New(2));
        // Everything that can fail is done, the result tuple included: only now
        // do the scores change.
        engine.apply(std::move(records));

        PyTuple_SET_ITEM(result.get(), 0, record_list.release());
        PyTuple_SET_ITEM(result.get(), 1, std::move(rows).take().release());
        return result;
    });
}

PyObject* get_prs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<1> slots;
        VK_TRY(Ref extra, bind_arguments(get_prs_spec, args, static_cast<std::size_t>(nargsf), kwnames, slots));
        VK_TRY(Instance<Engine>* inst, instance_of<Engine>(self));
        VK_TRY(Borrow borrow, Borrow::exclusive(self, inst->borrow));
        VK_TRY(auto values, (convert_arguments<AsU32>(get_prs_spec, slots)));
        PeerRankScoreData copy = inst->record.table().find_or_create(std::get<0>(values));
        return score_record_into_python(std::move(copy));
    });
}

PyMethodDef methods[] = {
    {"process_date", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(process_date)),
     METH_FASTCALL | METH_KEYWORDS, "process_date($self, reviews_list, date)\n--\n\n"},
    {"get_prs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_prs)), METH_FASTCALL | METH_KEYWORDS,
     "get_prs($self, employee_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PeerRank(prs_by_employee_id, **kwargs)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(peer_rank_new)},
    {Py_tp_methods, methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_alloc, reinterpret_cast<void*>(alloc_instance<Engine>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Engine>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PeerRank", sizeof(Instance<Engine>), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

const ClassDescription peer_rank_class{"PeerRank", &spec};

}  // namespace velkor::py
