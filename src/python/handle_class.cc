/*
 * Turns a type spec into a heap type and leaves two references to it, one in the caller's variable
 * and one for the module.
 */
#include "python/handle_class.h"

namespace vornix_python {

int add_class(PyObject* module, PyType_Spec& type_spec, const char* name, PyTypeObject*& type) {
  PyObject* created = PyType_FromSpec(&type_spec);
  if (!created) return -1;
  Py_XDECREF(reinterpret_cast<PyObject*>(type));
  type = reinterpret_cast<PyTypeObject*>(created);
  // PyModule_AddObject steals this reference only on success; on failure it is dropped below.
  Py_INCREF(created);
  if (PyModule_AddObject(module, name, created) < 0) {
    Py_DECREF(created);
    return -1;
  }
  return 0;
}

}  // namespace vornix_python
