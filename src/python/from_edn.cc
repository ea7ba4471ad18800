/*
 * Converts EDN values to Python objects by walking them recursively, with edn_to_python choosing a
 * conversion for each kind. Composite values are first brought to the form the codec's reader
 * would give, and a codec refusal is raised as a decode error. The classes for keywords, tags,
 * entity ids and the like come from the shared PythonRuntime. Throughout, a null result means a
 * Python exception is set, and callers pass it on at once. The interpreter lock must be held.
 */
#include "python/from_edn.h"

#include <string>

#include "protocol/codec.h"
#include "python/binding_error.h"
#include "python/error_mapping.h"
#include "python/python_runtime.h"

namespace vornix_python {

using vornix_query::Edn;
using Kind = Edn::Kind;

namespace {

PyObject* str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Takes over the reference to owned_arg. A null one means that making it failed with an exception
// set, so a conversion can be nested straight into the call.
PyObject* call1(const PyRef& callable, PyObject* owned_arg) {
  PyRef arg(owned_arg);
  if (!arg) return nullptr;
  return PyObject_CallFunctionObjArgs(callable.get(), arg.get(), nullptr);
}

// The list starts with empty slots that are filled in order. If an item fails, dropping the list
// releases the ones already stored.
PyObject* list_of(const Edn::Items& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* x = edn_to_python(items[i]);
    if (!x) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), x);  // steals x
  }
  return list.release();
}

PyObject* dict_of(const Edn::Pairs& pairs) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : pairs) {
    PyRef key(edn_to_python(k));
    if (!key) return nullptr;
    PyRef value(edn_to_python(v));
    if (!value) return nullptr;
    // The dict takes references of its own. A key must be hashable in Python, so a map keyed by a
    // vector, which becomes a list, ends in a TypeError.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// A known tag counts only with the kind of value it expects: "inst" on a number becomes a
// datetime, while "inst" on a string falls through to the general tagged object, which keeps tag
// and value.
PyObject* tagged(const Edn& value) {
  const std::string& tag = value.tag();
  const Edn& inner = value.tagged_value();
  if (inner.is(Kind::Long)) {
    if (tag == "eid") {
      // Entity ids are unsigned in Python, so a negative one is refused before the cast could turn
      // it into a huge number.
      if (inner.as_long() < 0) return raise(BindingError::NegativeEntityId);
      const PythonRuntime* rt = python_runtime();
      if (!rt) return nullptr;
      return call1(rt->entity_id, PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(inner.as_long())));
    }
    if (tag == "inst") return datetime_from_millis(inner.as_long());
  }
  if (inner.is(Kind::Str)) {
    if (tag == "uuid") {
      const PythonRuntime* rt = python_runtime();
      if (!rt) return nullptr;
      PyRef args(PyTuple_New(0));
      PyRef kwargs(PyDict_New());
      PyRef hex(str(inner.as_str()));
      if (!args || !kwargs || !hex) return nullptr;
      if (PyDict_SetItemString(kwargs.get(), "hex", hex.get()) < 0) return nullptr;
      // Called with hex as a keyword and no positional arguments. Malformed text is left for that
      // constructor to refuse.
      return PyObject_Call(rt->uuid.get(), args.get(), kwargs.get());
    }
    if (tag == "bytes") return hex_decode(inner.as_str());
  }
  const PythonRuntime* rt = python_runtime();
  if (!rt) return nullptr;
  PyRef py_tag(str(tag));
  if (!py_tag) return nullptr;
  PyRef py_value(edn_to_python(inner));
  if (!py_value) return nullptr;
  return PyObject_CallFunctionObjArgs(rt->tagged.get(), py_tag.get(), py_value.get(), nullptr);
}

// Gives 0 to 15 for a digit of either case, so 'b' and 'B' are 11, and -1 for any other character.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Recursion is bounded: every value here has come out of the codec's reader, which refuses nesting
// deeper than kMaxDepth.
PyObject* edn_to_python(const Edn& value) {
  switch (value.kind()) {
    case Kind::Nil:
      Py_RETURN_NONE;
    case Kind::Bool:
      return PyBool_FromLong(value.as_bool());
    case Kind::Long:
      return PyLong_FromLongLong(value.as_long());
    case Kind::Double:
      return PyFloat_FromDouble(value.as_double());
    case Kind::Str:
      return str(value.as_str());
    case Kind::Keyword: {
      const PythonRuntime* rt = python_runtime();
      if (!rt) return nullptr;
      const auto& k = value.as_keyword();
      // A namespace "a" with the name "b" gives the text "a/b"; without a namespace the name
      // stands alone.
      return call1(rt->keyword, str(k.ns ? *k.ns + "/" + k.name : k.name));
    }
    case Kind::Symbol: {
      const PythonRuntime* rt = python_runtime();
      if (!rt) return nullptr;
      return call1(rt->symbol, str(value.as_symbol()));
    }
    case Kind::List: {
      const PythonRuntime* rt = python_runtime();
      if (!rt) return nullptr;
      // Wrapped in a class of its own, so that Python can tell an EDN list from a vector, which
      // becomes a plain list.
      return call1(rt->edn_list, list_of(value.items()));
    }
    case Kind::Vector:
      return list_of(value.items());
    case Kind::Map:
      return dict_of(value.pairs());
    case Kind::Set: {
      PyRef list(list_of(value.items()));
      if (!list) return nullptr;
      // Elements must be hashable, as with dict keys.
      return PyFrozenSet_New(list.get());
    }
    case Kind::Tagged:
      return tagged(value);
  }
  return nullptr;
}

// Goes through the codec's bytes and back, which leaves the caller's value untouched at the cost
// of a full copy.
PyObject* composite_to_python(const CompositeValue& value) {
  auto edn = vornix_protocol::decode_edn(value.to_bytes());
  if (!edn) {
    // The class of a refusal on the way in, so a caller catches codec failures with one type.
    raise_ffi_error(FfiError{edn.error().to_string(), std::nullopt, FfiErrorKind::Decode});
    return nullptr;
  }
  return edn_to_python(*edn);
}

namespace detail {
// Null in normal running. The consuming composite_to_python calls it once the collector is paused,
// so a fault thrown from it also tests that the collector comes back on.
void (*conversion_fault)() = nullptr;
}  // namespace detail

// Takes the value out of its wrapper and settles it in place, without the byte copy the other
// overload makes. The wrapper is not to be used afterwards.
PyObject* composite_to_python(CompositeValue&& value) {
  Edn edn = std::move(value).take();
  if (auto settled = vornix_protocol::to_decoded_form(edn); !settled) {
    raise_ffi_error(FfiError{settled.error().to_string(), std::nullopt, FfiErrorKind::Decode});
    return nullptr;
  }
  // A large result is many new lists at once; the cyclic collector would walk them again and
  // again while they are made, and none of them can be garbage yet. It is on again however the
  // conversion ends, a C++ exception included.
  struct CollectorPaused {
    // PyGC_Disable returns whether the collector was on, so one that the host had switched off
    // stays off.
    const int was_on = PyGC_Disable();
    ~CollectorPaused() {
      if (was_on) PyGC_Enable();
    }
  } paused;
  if (detail::conversion_fault) detail::conversion_fault();
  return edn_to_python(edn);
}

// Splits the time into whole seconds and a remainder, builds an aware UTC datetime from the
// seconds, and then sets the microseconds with replace. The fraction never passes through a
// floating-point timestamp, so no rounding can shift it.
PyObject* datetime_from_millis(std::int64_t ms) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return nullptr;
  // Floor division, so that the remainder is 0 to 999 also before the epoch.
  std::int64_t seconds = ms / 1000;
  // Division in C++ rounds toward zero: -1 gives 0 seconds and a remainder of -1, which the step
  // below turns into -1 seconds and 999.
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    seconds -= 1;
    rem += 1000;
  }
  PyRef from_timestamp(PyObject_GetAttrString(rt->datetime.get(), "fromtimestamp"));
  PyRef args(Py_BuildValue("(L)", static_cast<long long>(seconds)));
  PyRef kwargs(PyDict_New());
  if (!from_timestamp || !args || !kwargs) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "tz", rt->utc.get()) < 0) return nullptr;
  PyRef at(PyObject_Call(from_timestamp.get(), args.get(), kwargs.get()));
  if (!at) return nullptr;
  PyRef replace(PyObject_GetAttrString(at.get(), "replace"));
  PyRef no_args(PyTuple_New(0));
  // At most 999000, within the range replace accepts.
  PyRef micro(PyLong_FromLongLong(rem * 1000));
  PyRef replace_kwargs(PyDict_New());
  if (!replace || !no_args || !micro || !replace_kwargs) return nullptr;
  if (PyDict_SetItemString(replace_kwargs.get(), "microsecond", micro.get()) < 0) return nullptr;
  return PyObject_Call(replace.get(), no_args.get(), replace_kwargs.get());
}

// Two digits make one byte, so "0aFF" gives the bytes 10 and 255, and empty text gives empty
// bytes. The length is checked first, which keeps the index 2 * i + 1 inside the text.
PyObject* hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return raise(BindingError::OddLengthHex);
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(static_cast<unsigned char>(text[2 * i]));
    int lo = hex_digit(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return raise(BindingError::InvalidHex);
    // The first digit is the high half: "fa" is 15 shifted left by 4, or 240, plus 10, which makes
    // 250.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace vornix_python
