// _PeerBackend: db, sync, transact and close as awaitables, database_name as a property. Dropping
// the object closes the peer and every database handle taken from it.
#include "python/bridge.h"
#include "python/from_edn.h"
#include "python/handle_class.h"
#include "python/objects.h"
#include "python/python_runtime.h"
#include "python/to_edn.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_python {
namespace {

using vornix_ffi::DbHandle;
using vornix_ffi::FfiResult;
using vornix_ffi::FfiTxReport;
using vornix_ffi::PeerHandle;
using vornix_runtime::Task;

using PeerObject = HandleObject<PeerHandle>;

// An owned reference, null until add_peer_class has run; new_peer_object allocates from it, so the
// class must be added first.
PyTypeObject* g_peer_type = nullptr;

// The reference is into the object's own heap handle and is valid only while `self` lives, which
// is why the coroutines below take their handle by value.
PeerHandle& handle_of(PyObject* self) { return *reinterpret_cast<PeerObject*>(self)->handle; }

// Each operation owns its copy of the handle, independent of the Python object.
Task<FfiResult<DbHandle>> db_op(PeerHandle h) { co_return co_await h.db(); }
Task<FfiResult<DbHandle>> sync_op(PeerHandle h) { co_return co_await h.sync(); }
Task<FfiResult<FfiTxReport>> transact_op(PeerHandle h, vornix_ffi::CompositeValue data) {
  co_return co_await h.transact(std::move(data));
}
// Closing has no result of its own; `true` only fills the result type, and peer_close converts it
// to None.
Task<FfiResult<bool>> close_op(PeerHandle h) {
  h.close();
  co_return true;
}

// The result converter that db and sync share.
PyObject* db_object(DbHandle&& handle) { return new_db_object(std::move(handle)); }

// Builds the Python report once a transaction has succeeded. Each part is held in a PyRef, so a
// return at any failing step releases what was made before it. A tempids entry of "new" and 17
// becomes {"new": 17}.
PyObject* tx_report_object(FfiTxReport&& report) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return nullptr;
  PyRef tempids(PyDict_New());
  if (!tempids) return nullptr;
  for (const auto& [text, id] : report.tempids) {
    PyRef key(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    PyRef value(PyLong_FromUnsignedLongLong(id));
    // PyDict_SetItem takes its own references, so `key` and `value` are released at the end of
    // each turn.
    if (!key || !value || PyDict_SetItem(tempids.get(), key.get(), value.get()) < 0) return nullptr;
  }
  PyRef db(new_db_object(std::move(report.db_after)));
  if (!db) return nullptr;
  PyRef instant(datetime_from_millis(report.tx_instant));
  if (!instant) return nullptr;
  // K takes an unsigned long long, hence the casts, as variadic arguments are not converted. O
  // does not steal, so the PyRefs still release theirs afterwards. The arguments are positional:
  // their order must match what _TxReportData accepts.
  return PyObject_CallFunction(rt->tx_report_data.get(), "KKOOO", static_cast<unsigned long long>(report.basis_before),
                               static_cast<unsigned long long>(report.basis_t), instant.get(), tempids.get(),
                               db.get());
}

PyObject* peer_db(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return bridge(db_op(handle_of(self)), db_object); });
}

PyObject* peer_sync(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return bridge(sync_op(handle_of(self)), db_object); });
}

PyObject* peer_transact(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"tx_data", nullptr};
  PyObject* tx_data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:transact", const_cast<char**>(kKeywords), &tx_data)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    // Converted before the awaitable exists, while the interpreter lock is held, so data that
    // cannot be converted fails the call itself and no transaction is started.
    auto data = python_to_composite(tx_data);
    if (!data) return nullptr;
    return bridge(transact_op(handle_of(self), std::move(*data)), tx_report_object);
  });
}

PyObject* peer_close(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return bridge(close_op(handle_of(self)), [](bool) { Py_RETURN_NONE; }); });
}

// The close has to come before free_handle_object, which deletes the handle and frees `self`. In a
// forked child both the close and the delete are skipped, but the Python object is still freed.
void peer_dealloc(PyObject* self) {
  PeerHandle* handle = reinterpret_cast<PeerObject*>(self)->handle;
  if (handle && !runtime_inherited()) handle->close();
  free_handle_object<PeerHandle>(self);
}

// The leading $self in each signature marks the bound argument, which introspection leaves out.
// The table must outlive the class, whose method descriptors point into it.
PyMethodDef kPeerMethods[] = {
    {"db", peer_db, METH_NOARGS, "db($self)\n--\n\n"},
    {"sync", peer_sync, METH_NOARGS, "sync($self)\n--\n\n"},
    {"transact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(peer_transact)),
     METH_VARARGS | METH_KEYWORDS, "transact($self, tx_data)\n--\n\n"},
    {"close", peer_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kPeerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(peer_dealloc)},
    {Py_tp_methods, kPeerMethods},
    {Py_tp_getset, kDatabaseNameGetSet<PeerHandle>},
    {0, nullptr},
};

// Python splits the name at its last dot: __module__ becomes "vornix._vornix" and __name__ becomes
// "_PeerBackend".
PyType_Spec kPeerSpec = handle_class_spec<PeerHandle>("vornix._vornix._PeerBackend", kPeerSlots);

}  // namespace

int add_peer_class(PyObject* module) { return add_class(module, kPeerSpec, "_PeerBackend", g_peer_type); }

PyObject* new_peer_object(PeerHandle handle) {
  PyObject* self = new_handle_object(g_peer_type, handle);
  // new_handle_object moves from `handle` only on success, so after a null result it is still the
  // live peer and can be closed here; the caller has already given it up.
  if (!self) handle.close();
  return self;
}

}  // namespace vornix_python
