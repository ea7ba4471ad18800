/*
 * Turns a facade error into an instance of the matching class in vornix.errors, and a pending
 * Python error into an instance that can be passed around. Building an exception can itself fail,
 * so each step of build falls back to take_exception and returns that failure in place of the
 * intended one.
 */
#include "python/error_mapping.h"

#include "python/binding_error.h"
#include "python/interpreter_lock.h"

namespace vornix_python {
namespace {

// Indexed by kind.
constexpr const char* kClassNames[] = {
    "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError", "ProtocolError",
    "QueryError",            "TransactionError",    "DecodeError",           "StorageError",
    "FuelExhaustedError",    "ClosedError",
};

}  // namespace

PyRef take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) {
    // With nothing pending, the binding's own error is raised and fetched, so the steps below have
    // an exception to work on.
    raise(BindingError::NoException);
    PyErr_Fetch(&type, &value, &traceback);
  }
  // A fetched error may still be a class with a bare argument or no value; this makes value an
  // instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  // The fetch handed over three references. Two are released here and the returned PyRef keeps the
  // third.
  Py_XDECREF(traceback);
  return PyRef(value);
}

namespace {

PyRef build(const FfiError& error) {
  PyRef module(PyImport_ImportModule("vornix.errors"));
  if (!module) return take_exception();
  // The kind's number is a position in kClassNames, so the two orders must agree: Storage is 7 and
  // picks "StorageError".
  PyRef cls(PyObject_GetAttrString(module.get(), kClassNames[static_cast<int>(error.kind)]));
  if (!cls) return take_exception();
  PyRef kwargs(PyDict_New());
  if (!kwargs) return take_exception();
  PyRef code = error.grpc_code ? PyRef(PyLong_FromLong(*error.grpc_code)) : PyRef::borrow(Py_None);
  if (!code || PyDict_SetItemString(kwargs.get(), "grpc_code", code.get()) < 0) return take_exception();
  // s# takes a length, so a NUL does not cut the message short. Text that is not UTF-8 fails here,
  // and the decoding error is returned instead.
  PyRef args(Py_BuildValue("(s#)", error.message.data(), static_cast<Py_ssize_t>(error.message.size())));
  if (!args) return take_exception();
  PyRef exc(PyObject_Call(cls.get(), args.get(), kwargs.get()));
  if (!exc) return take_exception();
  if (!PyExceptionInstance_Check(exc.get())) {
    raise(BindingError::NotAnException);
    return take_exception();
  }
  return exc;
}

}  // namespace

PyRef ffi_error(FfiError error) {
  InterpreterLock lock;
  return build(error);
}

void raise_ffi_error(FfiError error) {
  PyRef exc = ffi_error(std::move(error));
  // The type is read from the instance, because a failed build yields an exception of some other
  // class.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

}  // namespace vornix_python
