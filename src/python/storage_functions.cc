#include "python/storage_functions.h"

#include <string>
#include <vector>

#include "ffi/storage_discovery.h"
#include "python/arguments.h"
#include "python/bridge.h"
#include "python/error_mapping.h"
#include "python/guarded.h"
#include "store_plugin/load_module.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_python {
namespace {

PyObject* str_list(const std::vector<std::string>& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return list.release();
}

// The path's file-system bytes: a str, or an os.PathLike whose path is a str. A NUL byte is the
// ValueError "embedded null byte" of Python's own path functions: the loader would see a shorter path.
std::optional<std::string> fs_path(PyObject* obj) {
  PyRef path(PyOS_FSPath(obj));
  if (!path) return std::nullopt;
  if (!PyUnicode_Check(path.get())) {
    PyErr_SetString(PyExc_TypeError, "_load_storage_plugin() argument 'path' must be str or a path-like object "
                                     "whose path is a str");
    return std::nullopt;
  }
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(path.get(), &converted)) return std::nullopt;
  PyRef encoded(converted);
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &len) < 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

PyObject* storage_backends(PyObject* /*module*/, PyObject* /*unused*/) {
  return guarded([] { return str_list(vornix_ffi::available_storage_backends()); });
}

PyObject* load_storage_plugin(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_load_storage_plugin", const_cast<char**>(kKeywords),
                                   &path_obj)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto path = fs_path(path_obj);
    if (!path) return nullptr;
    vornix_ffi::register_static_storage_backends();
    auto kinds = vornix_store_plugin::load_storage_plugin(*path);
    if (!kinds) {
      raise_ffi_error(vornix_ffi::storage_error(kinds.error()));
      return nullptr;
    }
    return str_list(*kinds);
  });
}

PyObject* discover_storage_backend(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"endpoints", "database", "token", "tls", "tls_ca", "tls_domain", nullptr};
  PyObject* o[6] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:_discover_storage_backend", const_cast<char**>(kKeywords),
                                   &o[0], &o[1], &o[2], &o[3], &o[4], &o[5])) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto conn = args::connection_args<std::vector<std::string>>("_discover_storage_backend", o);
    if (!conn) return nullptr;
    auto options = args::connection_options(*conn);
    if (!options) return nullptr;
    auto to_str = [](std::string&& name) -> PyObject* {
      return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    };
    return bridge(vornix_ffi::discover_storage_backend(std::move(conn->endpoints), std::move(conn->database),
                                                       std::move(conn->token), std::move(*options)),
                  to_str);
  });
}

}  // namespace vornix_python
