// The module functions that start from endpoint texts.
#pragma once

#include "python/py_ref.h"

namespace vornix_python {

// connect_local(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None,
// direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None,
// segment_cache_memory_bytes=None): an awaitable of a _PeerBackend.
PyObject* connect_local(PyObject* module, PyObject* args, PyObject* kwargs);

// connect_remote(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None): an
// awaitable of a _PeerBackend.
PyObject* connect_remote(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vornix_python
