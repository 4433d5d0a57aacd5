// get_trend_type_values(prs_values, threshold), the module function.
#pragma once

#include <Python.h>

namespace velkor::py {

extern PyMethodDef get_trend_type_values_def;

}  // namespace velkor::py
