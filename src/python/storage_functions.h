// The module functions about storage back ends.
#pragma once

#include "python/py_ref.h"

namespace vornix_python {

// _storage_backends(): the back ends direct storage can use, a list of str in ascending order.
PyObject* storage_backends(PyObject* module, PyObject* unused);

// _load_storage_plugin(path): loads a plug-in library (the interpreter lock held throughout) and
// registers its back ends; their kinds as a list of str, or StorageError.
PyObject* load_storage_plugin(PyObject* module, PyObject* args, PyObject* kwargs);

// _discover_storage_backend(endpoints, *, database, token=None, tls=False, tls_ca=None,
// tls_domain=None): an awaitable of the name of the database's storage back end.
PyObject* discover_storage_backend(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vornix_python
