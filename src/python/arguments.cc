/*
 * Converts Python arguments to C++ values. A converter returns an empty outer optional, or
 * nullptr, exactly when it leaves a Python exception set, so callers only have to return at once.
 * Where optionals are nested, the inner one tells whether a value was given. connection_args runs
 * the converters in a fixed order, which decides the error reported when several arguments are
 * bad; connection_options then checks the converted values.
 */
#include "python/arguments.h"

#include <string_view>
#include <type_traits>

#include "ffi/connection_texts.h"

namespace vornix_python::args {

namespace {

// Gives the class name for error texts, such as "list". Its own failures are cleared and become
// "?", so they cannot replace the TypeError being built.
std::string type_name(PyObject* obj) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return s;
}

// Returns nullptr so that a function returning a pointer can return the call itself; the others
// drop it with a comma and return std::nullopt.
std::nullptr_t wrong_type(const char* name, const char* expected, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected, type_name(obj).c_str());
  return nullptr;
}

// Prefixes the pending error's message with the parameter, keeping its class.
void name_pending(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching also clears the error indicator, which lets PyObject_Str run below without a pending
  // exception. From here the three references belong to this function.
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may be missing or not yet an exception object; normalizing makes its text the
  // real message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef text(value ? PyObject_Str(value) : nullptr);
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    // With no readable message the original error goes back unchanged. Restore takes over the
    // three references, so this path must not release them.
    PyErr_Restore(type, value, traceback);
    return;
  }
  // The new error has to be raised before the releases below, since it still uses `type`; `s`
  // points into `text`, which lives until the function returns.
  PyErr_Format(type, "argument '%s': %s", name, s);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// Copies with the explicit length, so NUL characters inside the string are kept. A string with
// lone surrogates has no UTF-8 form and leaves Python's encoding error set.
std::optional<std::string> utf8(PyObject* obj) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return std::nullopt;
  return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace

bool given(PyObject* obj) { return obj && obj != Py_None; }

std::optional<std::string> str(const char* name, PyObject* obj) {
  // Tested first because utf8 expects a str object. The object itself must not be null;
  // optional_str filters that case out.
  if (!PyUnicode_Check(obj)) return wrong_type(name, "str", obj), std::nullopt;
  return utf8(obj);
}

std::optional<std::optional<std::string>> optional_str(const char* name, PyObject* obj) {
  if (!given(obj)) return std::optional<std::string>();
  auto s = str(name, obj);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

std::optional<bool> flag(const char* name, PyObject* obj, bool fallback) {
  if (!obj) return fallback;
  // Compared by identity, so truthy values such as 1 or "yes" are refused and not converted.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  return wrong_type(name, "bool", obj), std::nullopt;
}

std::optional<std::optional<std::vector<std::uint8_t>>> optional_bytes(const char* name, PyObject* obj) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (!given(obj)) return Out();
  // Refused up front, which gives a str the same message as other wrong types.
  if (PyUnicode_Check(obj)) return wrong_type(name, "bytes", obj), std::nullopt;
  PyRef bytes(PyBytes_FromObject(obj));
  if (!bytes) {
    // A TypeError means the object cannot become bytes and gets the usual wording. Other errors,
    // such as the ValueError for an item of 256, keep their class and text and gain the parameter
    // name.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return wrong_type(name, "bytes", obj), std::nullopt;
    }
    name_pending(name);
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) return std::nullopt;
  // Copied out, because `data` points into the temporary bytes object that `bytes` releases on
  // return.
  return Out(std::vector<std::uint8_t>(data, data + n));
}

std::optional<std::vector<std::string>> str_list(const char* name, PyObject* obj) {
  // A str is itself a sequence of one-character strings, so "ab" would otherwise pass as the two
  // items "a" and "b".
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return wrong_type(name, "a sequence of str", obj), std::nullopt;
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(obj, i));
    if (!item) return std::nullopt;
    // The message names the container's type, not the item's: [1] is reported as "expected a
    // sequence of str, got list".
    if (!PyUnicode_Check(item.get())) return wrong_type(name, "a sequence of str", obj), std::nullopt;
    auto s = utf8(item.get());
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::uint64_t> u64(const char* name, PyObject* obj) {
  // bool is a subclass of int in Python, so True passes here and gives 1.
  if (!PyLong_Check(obj)) return wrong_type(name, "int", obj), std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The failure result equals 2^64 - 1, which is also a valid argument, so only a pending
  // exception tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative ints land here as well as ints of 2^64 and above. The error is raised again with
    // the parameter's name.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for an unsigned 64-bit value", name);
    }
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

std::optional<std::optional<std::uint64_t>> optional_u64(const char* name, PyObject* obj) {
  if (!given(obj)) return std::optional<std::uint64_t>();
  auto v = u64(name, obj);
  if (!v) return std::nullopt;
  return std::optional<std::uint64_t>(*v);
}

std::optional<std::int64_t> i64(const char* name, PyObject* obj) {
  if (!PyLong_Check(obj)) return wrong_type(name, "int", obj), std::nullopt;
  long long v = PyLong_AsLongLong(obj);
  // As in u64, -1 is both a legal value and the failure mark.
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for a signed 64-bit value", name);
    }
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

PyObject* tuple(const char* name, PyObject* obj) {
  if (!PyTuple_Check(obj)) return wrong_type(name, "tuple", obj);
  return obj;
}

std::nullptr_t missing_keyword(const char* function, const char* name) {
  PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", function, name);
  return nullptr;
}

// An empty outer optional means ValueError was raised; an empty inner one means a connection
// without TLS.
std::optional<std::optional<vornix_ffi::ClientTlsOptions>> client_tls_options(
    bool tls, std::optional<std::vector<std::uint8_t>> tls_ca, std::optional<std::string> tls_domain) {
  using Out = std::optional<vornix_ffi::ClientTlsOptions>;
  if (tls) {
    // The domain is checked only when TLS is on. Without TLS its mere presence is the error,
    // whatever its text.
    if (tls_domain) {
      if (auto fault = vornix_ffi::tls_domain_fault(*tls_domain)) {
        PyErr_SetString(PyExc_ValueError, fault->c_str());
        return std::nullopt;
      }
    }
    // With neither setting given this still returns options, with both fields empty, so the caller
    // can tell plain TLS from no TLS.
    return Out(vornix_ffi::ClientTlsOptions{std::move(tls_ca), std::move(tls_domain)});
  }
  // Presence counts, not content: empty bytes or an empty domain are still custom settings.
  if (!tls_ca && !tls_domain) return Out();
  PyErr_SetString(PyExc_ValueError, "custom TLS options require an https:// endpoint");
  return std::nullopt;
}

// Converts the six objects into locals and fills `out` with the later ones only after the last
// conversion succeeded. objects[0] must be bound, since its type is read without a test for null.
template <class Endpoints>
std::optional<ConnectionArgs<Endpoints>> connection_args(const char* function, PyObject* const (&objects)[6]) {
  ConnectionArgs<Endpoints> out;
  // The choice is made at compile time, because `endpoints` is a string in one form and a vector
  // in the other, and neither branch would compile for both.
  if constexpr (std::is_same_v<Endpoints, std::string>) {
    auto endpoint = str("endpoint", objects[0]);
    if (!endpoint) return std::nullopt;
    out.endpoints = std::move(*endpoint);
  } else {
    auto endpoints = str_list("endpoints", objects[0]);
    if (!endpoints) return std::nullopt;
    out.endpoints = std::move(*endpoints);
  }
  // Tested after the endpoints, so a call with a bad endpoint and no database reports the
  // endpoint.
  if (!objects[1]) return missing_keyword(function, "database"), std::nullopt;
  auto database = str("database", objects[1]);
  if (!database) return std::nullopt;
  auto token = optional_str("token", objects[2]);
  if (!token) return std::nullopt;
  auto tls = flag("tls", objects[3], false);
  if (!tls) return std::nullopt;
  auto tls_ca = optional_bytes("tls_ca", objects[4]);
  if (!tls_ca) return std::nullopt;
  auto tls_domain = optional_str("tls_domain", objects[5]);
  if (!tls_domain) return std::nullopt;
  out.database = std::move(*database);
  out.token = std::move(*token);
  out.tls = *tls;
  out.tls_ca = std::move(*tls_ca);
  out.tls_domain = std::move(*tls_domain);
  return out;
}

template <class Endpoints>
std::optional<std::optional<vornix_ffi::ClientTlsOptions>> connection_options(ConnectionArgs<Endpoints>& conn) {
  // Runs before the TLS settings are moved, so they are still in `conn` when this check fails.
  if (auto fault = vornix_ffi::connection_text_fault(conn.database, conn.token)) {
    PyErr_SetString(PyExc_ValueError, fault->c_str());
    return std::nullopt;
  }
  return client_tls_options(conn.tls, std::move(conn.tls_ca), std::move(conn.tls_domain));
}

// The template bodies exist only in this source, so these instantiations are what other sources
// link against. Another Endpoints type needs its own lines here and matching extern declarations
// in the header.
template std::optional<ConnectionArgs<std::string>> connection_args(const char*, PyObject* const (&)[6]);
template std::optional<ConnectionArgs<std::vector<std::string>>> connection_args(const char*, PyObject* const (&)[6]);
template std::optional<std::optional<vornix_ffi::ClientTlsOptions>> connection_options(ConnectionArgs<std::string>&);
template std::optional<std::optional<vornix_ffi::ClientTlsOptions>> connection_options(
    ConnectionArgs<std::vector<std::string>>&);

}  // namespace vornix_python::args
