// What the module's two classes share: an object holding one facade handle on the heap (so that
// the object's C layout does not depend on the handle's), a heap type Python cannot instantiate,
// and the database_name property. REQUIRES: the interpreter lock for everything here.
#pragma once

#include <string>
#include <utility>

#include "python/bridge.h"
#include "python/guarded.h"
#include "python/py_ref.h"

namespace vornix_python {

template <class Handle>
struct HandleObject {
  PyObject_HEAD
  Handle* handle;
};

// The PyType_Spec of a class of HandleObject<Handle> named `name` (its qualified Python name).
template <class Handle>
constexpr PyType_Spec handle_class_spec(const char* name, PyType_Slot* slots) {
  return PyType_Spec{name, sizeof(HandleObject<Handle>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots};
}

// Creates the class of `type_spec`, keeps it in `type` (releasing one kept before) and adds it to
// `module` as `name`; -1 with an exception set on failure.
int add_class(PyObject* module, PyType_Spec& type_spec, const char* name, PyTypeObject*& type);

// A new object of `type` owning `handle`, which is moved from only on success; nullptr with an
// exception set on failure.
template <class Handle>
PyObject* new_handle_object(PyTypeObject* type, Handle& handle) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<HandleObject<Handle>*>(self)->handle = new Handle(std::move(handle));
  return self;
}

// Deletes the object's handle, frees the object and releases its type: the end of a dealloc slot.
template <class Handle>
void free_handle_object(PyObject* self) {
  auto* obj = reinterpret_cast<HandleObject<Handle>*>(self);
  // In a forked child the handle's state belongs to the parent's runtime, whose threads (and
  // perhaps its locks' holders) are gone: it is left as it is.
  if (!runtime_inherited()) delete obj->handle;
  obj->handle = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <class Handle>
PyObject* database_name(PyObject* self, void* /*closure*/) {
  return guarded([&] {
    std::string name = reinterpret_cast<HandleObject<Handle>*>(self)->handle->database_name();
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

// The property table of a class over `Handle`: database_name only.
template <class Handle>
inline PyGetSetDef kDatabaseNameGetSet[] = {
    {"database_name", database_name<Handle>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vornix_python
