// The extension module vornix._vornix, created by multi-phase initialisation. Importing it only
// adds its functions: it imports nothing, starts no thread and builds no runtime.
#include "python/connect.h"
#include "python/fault_injection.h"
#include "python/from_edn.h"
#include "python/guarded.h"
#include "python/objects.h"
#include "python/py_ref.h"
#include "python/storage_functions.h"
#include "python/to_edn.h"

namespace vornix_python {
namespace {

// Sends a value through both converters and back. `*composite` is an lvalue, so the const overload
// of composite_to_python is chosen and the value also passes through the codec's bytes, which the
// rvalue overload would skip.
PyObject* roundtrip(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"value", nullptr};
  PyObject* value = nullptr;
  // The text after the colon is the function name Python puts in argument errors. `value` is a
  // borrowed reference that `args` or `kwargs` keeps alive during the call.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_roundtrip", const_cast<char**>(kKeywords), &value)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto composite = python_to_composite(value);
    if (!composite) return nullptr;
    return composite_to_python(*composite);
  });
}

// The detour through void (*)() keeps compilers from warning about a cast between unlike function
// types. The interpreter calls the function with three arguments only because METH_KEYWORDS is
// set, so an entry using this macro needs that flag.
#define VORNIX_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// In the order the module lists them: connect_remote, connect_local, _roundtrip,
// _storage_backends, _load_storage_plugin, _discover_storage_backend. The first line of each
// documentation text is the function's signature for introspection.
PyMethodDef kFunctions[] = {
    {"connect_remote", VORNIX_KW(connect_remote), METH_VARARGS | METH_KEYWORDS,
     "connect_remote(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)\n--\n\n"},
    {"connect_local", VORNIX_KW(connect_local), METH_VARARGS | METH_KEYWORDS,
     "connect_local(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
     "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
     "segment_cache_memory_bytes=None)\n--\n\n"},
    {"_roundtrip", VORNIX_KW(roundtrip), METH_VARARGS | METH_KEYWORDS, "_roundtrip(value)\n--\n\n"},
    {"_storage_backends", storage_backends, METH_NOARGS, "_storage_backends()\n--\n\n"},
    {"_load_storage_plugin", VORNIX_KW(load_storage_plugin), METH_VARARGS | METH_KEYWORDS,
     "_load_storage_plugin(path)\n--\n\n"},
    {"_discover_storage_backend", VORNIX_KW(discover_storage_backend), METH_VARARGS | METH_KEYWORDS,
     "_discover_storage_backend(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Kept apart from kFunctions so that exec_module can add these names only when fault injection is
// enabled.
PyMethodDef kTestFunctions[] = {
    {"_inject_fault", VORNIX_KW(inject_fault), METH_VARARGS | METH_KEYWORDS,
     "_inject_fault(stage, failure, delay_ms=0)\n--\n\n"},
    {"_fail_thread_start_after", VORNIX_KW(fail_thread_start_after), METH_VARARGS | METH_KEYWORDS,
     "_fail_thread_start_after(n, failures=1)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef VORNIX_KW

// The exec step, run on a module object that already exists. Since guarded returns an object
// pointer, success is signalled by None, whose reference is dropped before the int result is
// returned.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_BadArgument();
    return -1;
  }
  PyObject* ok = guarded([&]() -> PyObject* {
    if (PyModule_AddFunctions(module, kFunctions) < 0) return nullptr;
    if (fault_injection_enabled() && PyModule_AddFunctions(module, kTestFunctions) < 0) return nullptr;
    // The class pointers are shared by the whole process: running this step again replaces the
    // stored class, while older instances keep their own type alive.
    if (add_peer_class(module) < 0) return nullptr;
    if (add_db_class(module) < 0) return nullptr;
    Py_RETURN_NONE;
  });
  if (!ok) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Must have static storage, because the interpreter keeps the pointer. Multi-phase initialisation
// needs a size that is not negative; 0 means no per-module state.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vornix",  // m_name
    "",         // m_doc
    0,          // m_size
    nullptr,    // m_methods: the exec step adds them
    kSlots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace vornix_python

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs the Py_mod_exec slot.
PyMODINIT_FUNC PyInit__vornix() { return PyModuleDef_Init(&vornix_python::kModule); }
