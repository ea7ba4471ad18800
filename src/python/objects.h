// The module's two classes: _PeerBackend over a facade peer handle and _DbBackend over a facade
// database handle. Neither can be created from Python; the connection functions and the peer's
// methods make them.
#pragma once

#include "ffi/handles.h"
#include "python/py_ref.h"

namespace vornix_python {

// Create the class and add it to `module` under its Python name; -1 with an exception set on
// failure. REQUIRES: the interpreter lock.
int add_peer_class(PyObject* module);
int add_db_class(PyObject* module);

// New instances, or nullptr with an exception set. A peer that cannot become an object is closed.
// REQUIRES: the interpreter lock.
PyObject* new_peer_object(vornix_ffi::PeerHandle handle);
PyObject* new_db_object(vornix_ffi::DbHandle handle);

}  // namespace vornix_python
