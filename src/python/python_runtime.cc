#include "python/python_runtime.h"

#include <atomic>
#include <memory>

#include "python/binding_error.h"

namespace vornix_python {
namespace {

// Never released: the classes stay referenced for the rest of the process.
std::atomic<const PythonRuntime*> g_runtime{nullptr};

PyRef attr(PyObject* owner, const char* name) {
  return PyRef(PyObject_GetAttrString(owner, name));
}

PyRef import(const char* name) {
  PyRef m(PyImport_ImportModule(name));
  if (!m && !PyErr_Occurred()) raise(BindingError::NoException);
  return m;
}

std::unique_ptr<PythonRuntime> fill() {
  auto rt = std::make_unique<PythonRuntime>();
  PyRef values = import("vornix.values");
  if (!values) return nullptr;
  PyRef datetime_module = import("datetime");
  if (!datetime_module) return nullptr;
  PyRef api = import("vornix._api");
  if (!api) return nullptr;
  if (!(rt->keyword = attr(values.get(), "Keyword"))) return nullptr;
  if (!(rt->symbol = attr(values.get(), "Symbol"))) return nullptr;
  if (!(rt->entity_id = attr(values.get(), "EntityId"))) return nullptr;
  if (!(rt->edn_list = attr(values.get(), "EdnList"))) return nullptr;
  if (!(rt->tagged = attr(values.get(), "Tagged"))) return nullptr;
  if (!(rt->datetime = attr(datetime_module.get(), "datetime"))) return nullptr;
  PyRef timezone = attr(datetime_module.get(), "timezone");
  if (!timezone) return nullptr;
  if (!(rt->utc = attr(timezone.get(), "utc"))) return nullptr;
  PyRef uuid_module = import("uuid");
  if (!uuid_module) return nullptr;
  if (!(rt->uuid = attr(uuid_module.get(), "UUID"))) return nullptr;
  if (!(rt->unix_millis = attr(api.get(), "_unix_millis"))) return nullptr;
  if (!(rt->tx_report_data = attr(api.get(), "_TxReportData"))) return nullptr;
  if (!(rt->datom = attr(api.get(), "Datom"))) return nullptr;
  if (!(rt->db_stats = attr(api.get(), "DbStats"))) return nullptr;
  return rt;
}

}  // namespace

const PythonRuntime* python_runtime() {
  if (const PythonRuntime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  // Filled under the interpreter lock alone: no C++ lock may be held while the lock is taken, and
  // the imports may let another thread fill a cache of its own meanwhile. The first one stored
  // wins; a later one is released here, with the lock held.
  std::unique_ptr<PythonRuntime> rt = fill();
  if (!rt) return nullptr;
  const PythonRuntime* stored = nullptr;
  if (g_runtime.compare_exchange_strong(stored, rt.get(), std::memory_order_acq_rel)) return rt.release();
  return stored;
}

}  // namespace vornix_python
