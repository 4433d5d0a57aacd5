// The floor of get_trend_type_values, for the benchmark only: reads a list of
// exact floats, advances three exponential averages in their plain recursive
// form (one multiply and one add each) and fills a new list with the small
// ints -1, 0 and 1.  No normalised weights, no checks: what any
// implementation must at least do per element.
#include <Python.h>

namespace {

PyObject* floor_labels(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "floor_labels(list_of_floats, threshold)");
        return nullptr;
    }
    const double t = PyFloat_AsDouble(args[1]);
    PyObject* list = args[0];
    const Py_ssize_t n = PyList_GET_SIZE(list);
    PyObject* out = PyList_New(n);
    if (out == nullptr) return nullptr;
    PyObject* labels[3] = {PyLong_FromLong(-1), PyLong_FromLong(0), PyLong_FromLong(1)};
    const double cf = 1.0 - 2.0 / 13.0, cs = 1.0 - 2.0 / 27.0, cg = 1.0 - 2.0 / 10.0;
    double f = 0.0, s = 0.0, g = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double x = PyFloat_AS_DOUBLE(PyList_GET_ITEM(list, i));
        f = f * cf + x;
        s = s * cs + x;
        g = g * cg + (f - s);
        const int label = (g > t) - (!(g > t) & (-t > g));
        PyList_SET_ITEM(out, i, Py_NewRef(labels[label + 1]));
    }
    for (PyObject* o : labels) Py_DECREF(o);
    return out;
}

PyMethodDef methods[] = {
    {"floor_labels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_labels)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module{PyModuleDef_HEAD_INIT, "velkor_trend_floor", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_velkor_trend_floor() { return PyModule_Create(&module); }
