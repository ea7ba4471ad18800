// _DbBackend: query, pull, datoms and stats as awaitables under a view chosen per call, and
// database_name as a property. Every check runs at the call; only the read is awaited.
#include <string_view>

#include "python/arguments.h"
#include "python/binding_error.h"
#include "python/bridge.h"
#include "python/error_mapping.h"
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

using vornix_ffi::CompositeValue;
using vornix_ffi::DbHandle;
using vornix_ffi::FfiResult;
using vornix_runtime::Task;

using DbObject = HandleObject<DbHandle>;

// Handed to add_class by add_db_class and read by new_db_object, so the class has to be added
// before the first database object is made.
PyTypeObject* g_db_type = nullptr;

// The cast is unchecked. It relies on the interpreter, whose method descriptors refuse a self of
// another type before the function is called.
DbHandle& handle_of(PyObject* self) { return *reinterpret_cast<DbObject*>(self)->handle; }

// Copies the text, because the buffer belongs to the str object and dies with it. The explicit
// length keeps embedded NUL characters. A str with no UTF-8 form, such as one with a lone
// surrogate, gives none with the exception set.
std::optional<std::string> utf8(PyObject* obj) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return std::nullopt;
  return std::string(s, static_cast<std::size_t>(n));
}

// A str object's text; anything else is the host's conversion TypeError.
std::optional<std::string> text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected str");
    return std::nullopt;
  }
  return utf8(obj);
}

// The handle a view object selects, or none with the exception raised.
std::optional<DbHandle> db_for_view(const DbHandle& h, PyObject* view) {
  PyRef kind_obj(PyObject_GetAttrString(view, "kind"));
  if (!kind_obj) return std::nullopt;
  auto kind = text_of(kind_obj.get());
  if (!kind) return std::nullopt;
  // Read before the kind is looked at, so a view needs a value attribute even for "current" and
  // "history", which do not use it.
  PyRef value(PyObject_GetAttrString(view, "value"));
  if (!value) return std::nullopt;

  // A placeholder, since the result type has no empty state. Each branch below either returns or
  // assigns it before it is tested.
  FfiResult<DbHandle> chosen = std::unexpected(vornix_ffi::FfiError::closed());
  if (*kind == "current") return h;
  if (*kind == "history") {
    chosen = h.history();
  } else if (*kind == "as_of" || *kind == "since") {
    auto t = args::u64("value", value.get());
    if (!t) return std::nullopt;
    chosen = *kind == "as_of" ? h.as_of(*t) : h.since(*t);
  } else if (*kind == "as_of_instant" || *kind == "since_instant") {
    // The instant views read a signed 64-bit number where as_of and since read an unsigned one.
    auto ms = args::i64("value", value.get());
    if (!ms) return std::nullopt;
    chosen = *kind == "as_of_instant" ? h.as_of_instant(*ms) : h.since_instant(*ms);
  } else {
    raise_text(PyExc_ValueError, "unknown database view: " + *kind);
    return std::nullopt;
  }
  if (!chosen) {
    raise_ffi_error(std::move(chosen.error()));
    return std::nullopt;
  }
  return std::move(*chosen);
}

// REQUIRES: a tuple, which callers establish with args::tuple. For another object PyTuple_Size
// gives -1, which would become a huge size in the reserve. The items are borrowed from the tuple
// and converted in order; the first that fails ends the work with its exception set, and the
// values converted so far are dropped.
std::optional<std::vector<CompositeValue>> convert_all(PyObject* tuple) {
  std::vector<CompositeValue> out;
  Py_ssize_t n = PyTuple_Size(tuple);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = python_to_composite(PyTuple_GetItem(tuple, i));
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// This and the operations below take the handle and values by value, so the coroutine frame owns
// them. The Python call that made them returns its awaitable while the read may still be running,
// and references to its locals would dangle.
Task<FfiResult<DbHandle::QueryResult>> query_op(DbHandle h, CompositeValue q, std::vector<CompositeValue> inputs,
                                                std::optional<std::uint64_t> fuel) {
  co_return co_await h.query(std::move(q), std::move(inputs), fuel);
}
Task<FfiResult<CompositeValue>> pull_op(DbHandle h, CompositeValue pattern, CompositeValue entity) {
  co_return co_await h.pull(std::move(pattern), std::move(entity));
}
Task<FfiResult<std::vector<vornix_ffi::Datom>>> datoms_op(DbHandle h, std::uint8_t index,
                                                          std::vector<CompositeValue> components,
                                                          std::uint64_t limit) {
  co_return co_await h.datoms(index, std::move(components), limit);
}
Task<FfiResult<vornix_client::ClientDbStats>> stats_op(DbHandle h) { co_return co_await h.stats(); }

// Moving the value picks the overload of composite_to_python that consumes it, which spares the
// encoding to bytes and pauses the cyclic collector. The result's other contents, if it has them,
// do not reach Python.
PyObject* query_result(DbHandle::QueryResult&& r) { return composite_to_python(std::move(r.value)); }
PyObject* pull_result(CompositeValue&& v) { return composite_to_python(std::move(v)); }

// Builds a list of datom objects. The elements are const here, so each value goes through the
// copying overload of composite_to_python. Any failure drops the partly filled list and leaves the
// exception set.
PyObject* datoms_result(std::vector<vornix_ffi::Datom>&& datoms) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& d : datoms) {
    PyRef v(composite_to_python(d.v));
    if (!v) return nullptr;
    // K reads an unsigned long long from the variable arguments, so the casts fix the width that
    // is passed. O takes a reference of its own, which leaves v and the two bool constants as they
    // were.
    PyRef datom(PyObject_CallFunction(rt->datom.get(), "KKOKO", static_cast<unsigned long long>(d.e),
                                      static_cast<unsigned long long>(d.a), v.get(),
                                      static_cast<unsigned long long>(d.tx), d.added ? Py_True : Py_False));
    if (!datom || PyList_Append(list.get(), datom.get()) < 0) return nullptr;
  }
  return list.release();
}

// The counts are passed by position, so their order here has to agree with the constructor of the
// db_stats class.
PyObject* stats_result(vornix_client::ClientDbStats&& s) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return nullptr;
  return PyObject_CallFunction(rt->db_stats.get(), "KKKK", static_cast<unsigned long long>(s.basis_t),
                               static_cast<unsigned long long>(s.datom_count),
                               static_cast<unsigned long long>(s.entity_count),
                               static_cast<unsigned long long>(s.attribute_count));
}

// Turns the arguments into C++ values while the interpreter lock is held, then bridges the read.
// The checks run in the order args, fuel, view, query, items of args, and the first failure is the
// one the caller sees.
PyObject* db_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"view", "query", "args", "fuel", nullptr};
  PyObject* view = nullptr;
  PyObject* query = nullptr;
  PyObject* inputs = nullptr;
  PyObject* fuel_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:query", const_cast<char**>(kKeywords), &view, &query,
                                   &inputs, &fuel_obj)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    if (!args::tuple("args", inputs)) return nullptr;
    // Two levels of optional: an empty outer one means the conversion failed with an exception
    // set, an empty inner one means no fuel was given. The inner one is what query_op receives.
    auto fuel = args::optional_u64("fuel", fuel_obj);
    if (!fuel) return nullptr;
    auto h = db_for_view(handle_of(self), view);
    if (!h) return nullptr;
    auto q = python_to_composite(query);
    if (!q) return nullptr;
    auto converted = convert_all(inputs);
    if (!converted) return nullptr;
    return bridge(query_op(std::move(*h), std::move(*q), std::move(*converted), *fuel), query_result);
  });
}

// The pattern and entity become composite values before bridge is called, so pull_op holds no
// Python object while it runs.
PyObject* db_pull(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"view", "pattern", "entity", nullptr};
  PyObject* view = nullptr;
  PyObject* pattern = nullptr;
  PyObject* entity = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:pull", const_cast<char**>(kKeywords), &view, &pattern,
                                   &entity)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto h = db_for_view(handle_of(self), view);
    if (!h) return nullptr;
    auto p = python_to_composite(pattern);
    if (!p) return nullptr;
    auto e = python_to_composite(entity);
    if (!e) return nullptr;
    return bridge(pull_op(std::move(*h), std::move(*p), std::move(*e)), pull_result);
  });
}

PyObject* db_datoms(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"view", "index", "components", "limit", nullptr};
  PyObject* view = nullptr;
  PyObject* index_obj = nullptr;
  PyObject* components = nullptr;
  PyObject* limit_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:datoms", const_cast<char**>(kKeywords), &view, &index_obj,
                                   &components, &limit_obj)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    if (!args::tuple("components", components)) return nullptr;
    auto limit = args::u64("limit", limit_obj);
    if (!limit) return nullptr;
    auto h = db_for_view(handle_of(self), view);
    if (!h) return nullptr;
    // An index may be an object with a value attribute, such as an enum member, or the text
    // itself. A plain str has no such attribute and is used directly.
    PyRef text_obj = PyObject_HasAttrString(index_obj, "value") ? PyRef(PyObject_GetAttrString(index_obj, "value"))
                                                                 : PyRef::borrow(index_obj);
    if (!text_obj) return nullptr;
    auto text = text_of(text_obj.get());
    if (!text) return nullptr;
    // The position in this array is the number given to the handle, so "avet" is sent as 2.
    // Reordering the names would silently read another index.
    static constexpr std::string_view kIndexes[] = {"eavt", "aevt", "avet", "vaet"};
    // 4 is one past the last position and stands for no match.
    std::uint8_t index = 4;
    for (std::uint8_t i = 0; i < 4; ++i) {
      if (*text == kIndexes[i]) index = i;
    }
    if (index == 4) {
      return raise_text(PyExc_ValueError, "unknown datom index: " + *text);
    }
    // Left until the index is known to be good, so an unknown index is reported before a component
    // that does not convert.
    auto converted = convert_all(components);
    if (!converted) return nullptr;
    return bridge(datoms_op(std::move(*h), index, std::move(*converted), *limit), datoms_result);
  });
}

PyObject* db_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"view", nullptr};
  PyObject* view = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:stats", const_cast<char**>(kKeywords), &view)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto h = db_for_view(handle_of(self), view);
    if (!h) return nullptr;
    return bridge(stats_op(std::move(*h)), stats_result);
  });
}

// Deleting a database handle closes nothing.
void db_dealloc(PyObject* self) { free_handle_object<DbHandle>(self); }

// These functions take three parameters where PyCFunction has two. METH_KEYWORDS makes the
// interpreter call them with three, and the step through void (*)() keeps the compiler from
// warning about the differing types.
#define VORNIX_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
// The table must outlive the class, whose method descriptors point into it. The part of each text
// before the "--" line is what Python shows as the method's signature. The null entry ends the
// table.
PyMethodDef kDbMethods[] = {
    {"query", VORNIX_KW(db_query), METH_VARARGS | METH_KEYWORDS, "query($self, view, query, args, fuel=None)\n--\n\n"},
    {"pull", VORNIX_KW(db_pull), METH_VARARGS | METH_KEYWORDS, "pull($self, view, pattern, entity)\n--\n\n"},
    {"datoms", VORNIX_KW(db_datoms), METH_VARARGS | METH_KEYWORDS,
     "datoms($self, view, index, components, limit)\n--\n\n"},
    {"stats", VORNIX_KW(db_stats), METH_VARARGS | METH_KEYWORDS, "stats($self, view)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
#undef VORNIX_KW

// The dealloc slot is what frees the handle when the Python object goes. The zero entry ends the
// table.
PyType_Slot kDbSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_methods, kDbMethods},
    {Py_tp_getset, kDatabaseNameGetSet<DbHandle>},
    {0, nullptr},
};

PyType_Spec kDbSpec = handle_class_spec<DbHandle>("vornix._vornix._DbBackend", kDbSlots);

}  // namespace

int add_db_class(PyObject* module) { return add_class(module, kDbSpec, "_DbBackend", g_db_type); }

// REQUIRES: add_db_class has succeeded, since g_db_type is null until then.
PyObject* new_db_object(DbHandle handle) { return new_handle_object(g_db_type, handle); }

}  // namespace vornix_python
