// The Python class PeerRankScoreDeltaData, owning one native change record.
// It has no constructor and is not a module attribute: its class object is
// created when the first change object is made.
#pragma once

#include <Python.h>

#include "binding/handle.hpp"
#include "delta/score_delta.hpp"

namespace velkor::py {

Ref score_delta_into_python(PeerRankScoreDeltaData change);

}  // namespace velkor::py
