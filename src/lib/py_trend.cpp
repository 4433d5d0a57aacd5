#include "lib/py_trend.hpp"

#include <vector>

#include "binding/args.hpp"
#include "binding/call_guard.hpp"
#include "binding/convert.hpp"
#include "trend.hpp"

namespace velkor::py {

namespace {

constexpr const char* parameters[] = {"prs_values", "threshold"};
constexpr ArgSpec spec{nullptr, "get_trend_type_values", parameters, false};

PyObject* get_trend_type_values(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return call_guard([&]() -> Result<Ref> {
        Slots<2> slots;
        VK_TRY(Ref extra, bind_arguments(spec, args, static_cast<std::size_t>(nargsf), kwnames, slots));
        VK_TRY(auto values, (convert_arguments<AsList, AsF64>(spec, slots)));
        const auto [list, threshold] = values;
        const Ref held = Ref::borrow(list);
        const std::vector<std::int32_t> labels = trend::trend_type_values(
            read_list(held.get(), [](PyObject* item) { return expect(f64_from_python(item)); }), threshold);
        return list_into_python(labels.size(), [&](std::size_t i) { return into_python(labels[i]); });
    });
}

}  // namespace

PyMethodDef get_trend_type_values_def = {
    "get_trend_type_values",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_trend_type_values)),
    METH_FASTCALL | METH_KEYWORDS,
    "get_trend_type_values(prs_values, threshold)\n--\n\n",
};

}  // namespace velkor::py
