// The Python classes and callables the binding imports from the host package and the standard
// library, imported once per process at their first use (never at module import).
#pragma once

#include "python/py_ref.h"

namespace vornix_python {

struct PythonRuntime {
  PyRef keyword;        // vornix.values.Keyword
  PyRef symbol;         // vornix.values.Symbol
  PyRef entity_id;      // vornix.values.EntityId
  PyRef edn_list;       // vornix.values.EdnList
  PyRef tagged;         // vornix.values.Tagged
  PyRef datetime;       // datetime.datetime
  PyRef utc;            // datetime.timezone.utc
  PyRef uuid;           // uuid.UUID
  PyRef unix_millis;    // vornix._api._unix_millis
  PyRef tx_report_data; // vornix._api._TxReportData
  PyRef datom;          // vornix._api.Datom
  PyRef db_stats;       // vornix._api.DbStats
};

// The filled cache, or nullptr with the Python exception that stopped the filling set; a failed
// filling leaves the cache empty and the next call tries again. REQUIRES: the interpreter lock.
const PythonRuntime* python_runtime();

}  // namespace vornix_python
