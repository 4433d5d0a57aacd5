// The Python class PeerRankScoreData, owning one native score record.
#pragma once

#include <Python.h>

#include <source_location>

#include "binding/error.hpp"
#include "binding/handle.hpp"
#include "prs/score_data.hpp"

namespace velkor::py {

// Copies the whole record (its changes included) out of a PeerRankScoreData.
Result<PeerRankScoreData> score_record_from_python(PyObject* obj);

// A new PeerRankScoreData object that takes over `record`.
Ref score_record_into_python(PeerRankScoreData record,
                             std::source_location where = std::source_location::current());

}  // namespace velkor::py
