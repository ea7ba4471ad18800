#include "python/to_edn.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/text.h"
#include "protocol/codec.h"
#include "python/binding_error.h"
#include "python/error_mapping.h"
#include "python/python_runtime.h"

namespace vornix_python {

using vornix_query::Edn;

namespace {

// The boundary types own these tags; a Tagged object may not use them.
constexpr std::string_view kReservedTags[] = {"eid", "inst", "uuid", "bytes"};

// Python containers nest no deeper than the codec reads, so the recursion below stays bounded.
constexpr std::size_t kMaxNesting = vornix_protocol::kMaxDepth;

std::optional<std::string> utf8(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) return std::nullopt;
  return std::string(s, static_cast<std::size_t>(n));
}

// The str held in attribute `name`; a non-str is the host's type error.
std::optional<std::string> str_attr(PyObject* obj, const char* name) {
  PyRef v(PyObject_GetAttrString(obj, name));
  if (!v) return std::nullopt;
  return utf8(v.get());
}

// 1 instance, 0 not, -1 error (the class's own check may raise).
int instance(PyObject* obj, const PyRef& cls) { return PyObject_IsInstance(obj, cls.get()); }

class Converter {
 public:
  std::optional<Edn> convert(PyObject* obj) {
    if (obj == Py_None) return Edn();
    if (Py_TYPE(obj) == &PyBool_Type) return Edn::make_bool(obj == Py_True);
    if (PyLong_Check(obj) || PyIndex_Check(obj)) {
      long long v = PyLong_AsLongLong(obj);
      if (!(v == -1 && PyErr_Occurred())) return Edn::make_long(v);
      PyErr_Clear();  // out of range or refused: the later tests decide
    }
    if (PyFloat_Check(obj)) return Edn::make_double(PyFloat_AsDouble(obj));
    if (PyUnicode_Check(obj)) {
      auto s = utf8(obj);
      if (!s) return std::nullopt;
      return Edn::make_str(std::move(*s));
    }
    if (PyBytes_Check(obj)) {
      char* data = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return std::nullopt;
      return Edn::make_tagged(
          "bytes", Edn::make_str(vornix_core::hex_bytes({reinterpret_cast<const std::uint8_t*>(data),
                                             static_cast<std::size_t>(n)})));
    }
    return host_or_container(obj);
  }

 private:
  std::optional<Edn> host_or_container(PyObject* obj) {
    const PythonRuntime* rt = python_runtime();
    if (!rt) return std::nullopt;
    int is;
    if ((is = instance(obj, rt->keyword)) != 0) {
      if (is < 0) return std::nullopt;
      auto text = str_attr(obj, "value");
      if (!text) return std::nullopt;
      return Edn::keyword(*text);
    }
    if ((is = instance(obj, rt->symbol)) != 0) {
      if (is < 0) return std::nullopt;
      auto text = str_attr(obj, "value");
      if (!text) return std::nullopt;
      return Edn::make_symbol(std::move(*text));
    }
    if ((is = instance(obj, rt->entity_id)) != 0) {
      if (is < 0) return std::nullopt;
      PyRef v(PyObject_GetAttrString(obj, "value"));
      if (!v) return std::nullopt;
      unsigned long long id = PyLong_AsUnsignedLongLong(v.get());
      if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
      if (id > static_cast<unsigned long long>(INT64_MAX)) return fail(BindingError::EntityIdRange);
      return Edn::make_tagged("eid", Edn::make_long(static_cast<std::int64_t>(id)));
    }
    if ((is = instance(obj, rt->edn_list)) != 0) {
      if (is < 0) return std::nullopt;
      Level level(depth_);
      if (level.too_deep()) return fail(BindingError::TooDeep);
      PyRef items(PyObject_GetAttrString(obj, "items"));
      if (!items) return std::nullopt;
      auto xs = iterate(items.get());
      if (!xs) return std::nullopt;
      return Edn::make_list(std::move(*xs));
    }
    if ((is = instance(obj, rt->tagged)) != 0) {
      if (is < 0) return std::nullopt;
      auto tag = str_attr(obj, "tag");
      if (!tag) return std::nullopt;
      if (std::find(std::begin(kReservedTags), std::end(kReservedTags), *tag) != std::end(kReservedTags)) {
        return fail(BindingError::ReservedTag, *tag);
      }
      Level level(depth_);
      if (level.too_deep()) return fail(BindingError::TooDeep);
      PyRef value(PyObject_GetAttrString(obj, "value"));
      if (!value) return std::nullopt;
      auto inner = convert(value.get());
      if (!inner) return std::nullopt;
      return Edn::make_tagged(std::move(*tag), std::move(*inner));
    }
    if ((is = instance(obj, rt->datetime)) != 0) {
      if (is < 0) return std::nullopt;
      PyRef ms(PyObject_CallFunctionObjArgs(rt->unix_millis.get(), obj, nullptr));
      if (!ms) return std::nullopt;
      long long v = PyLong_AsLongLong(ms.get());
      if (v == -1 && PyErr_Occurred()) return std::nullopt;
      return Edn::make_tagged("inst", Edn::make_long(v));
    }
    if ((is = instance(obj, rt->uuid)) != 0) {
      if (is < 0) return std::nullopt;
      auto hex = str_attr(obj, "hex");
      if (!hex) return std::nullopt;
      return Edn::make_tagged("uuid", Edn::make_str(std::move(*hex)));
    }
    const bool is_dict = PyDict_Check(obj);
    const bool is_sequence = PyList_Check(obj) || PyTuple_Check(obj);
    const bool is_set = PySet_Check(obj) || PyFrozenSet_Check(obj);
    Level level(depth_);
    if ((is_dict || is_sequence || is_set) && level.too_deep()) return fail(BindingError::TooDeep);
    if (is_dict) return dict(obj);
    if (is_sequence) {
      auto xs = iterate(obj);
      if (!xs) return std::nullopt;
      return Edn::make_vector(std::move(*xs));
    }
    if (is_set) {
      auto xs = iterate(obj);
      if (!xs) return std::nullopt;
      std::stable_sort(xs->begin(), xs->end());
      xs->erase(std::unique(xs->begin(), xs->end()), xs->end());
      return Edn::make_set(std::move(*xs));
    }
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    if (!name) return std::nullopt;
    auto text = utf8(name.get());
    if (!text) return std::nullopt;
    return fail(BindingError::Unsupported, *text);
  }

  static std::optional<Edn> fail(BindingError e, const std::string& detail = {}) {
    raise(e, detail);
    return std::nullopt;
  }

  // Entered by each container; refuses nesting the codec could not read back.
  struct Level {
    std::size_t& depth;
    explicit Level(std::size_t& d) : depth(d) { ++depth; }
    ~Level() { --depth; }
    bool too_deep() const { return depth > kMaxNesting; }
  };

  // Elements by the iteration protocol, which also reports a container changed while iterated.
  std::optional<Edn::Items> iterate(PyObject* iterable) {
    PyRef it(PyObject_GetIter(iterable));
    if (!it) return std::nullopt;
    Edn::Items xs;
    Py_ssize_t hint = PyObject_Length(iterable);
    if (hint < 0) {
      PyErr_Clear();
    } else {
      xs.reserve(static_cast<std::size_t>(hint));
    }
    while (PyRef item{PyIter_Next(it.get())}) {
      auto v = convert(item.get());
      if (!v) return std::nullopt;
      xs.push_back(std::move(*v));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return xs;
  }

  std::optional<Edn> dict(PyObject* obj) {
    Edn::Pairs pairs;
    const Py_ssize_t size = PyDict_Size(obj);
    pairs.reserve(static_cast<std::size_t>(size));
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(obj, &pos, &k, &v)) {
      // Converting may run Python code; hold the pair while it does.
      PyRef key = PyRef::borrow(k);
      PyRef value = PyRef::borrow(v);
      auto ek = convert(key.get());
      if (!ek) return std::nullopt;
      auto ev = convert(value.get());
      if (!ev) return std::nullopt;
      if (PyDict_Size(obj) != size) return fail(BindingError::DictChanged);
      pairs.emplace_back(std::move(*ek), std::move(*ev));
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Edn::Pair& a, const Edn::Pair& b) { return a.first < b.first; });
    return Edn::make_map(std::move(pairs));
  }

  std::size_t depth_ = 0;
};

}  // namespace

std::optional<Edn> python_to_edn(PyObject* obj) { return Converter().convert(obj); }

std::optional<CompositeValue> python_to_composite(PyObject* obj) {
  auto edn = python_to_edn(obj);
  if (!edn) return std::nullopt;
  auto composite = CompositeValue::from_bytes(vornix_protocol::encode_edn(*edn));
  if (!composite) {
    raise_ffi_error(std::move(composite.error()));
    return std::nullopt;
  }
  return std::move(*composite);
}

}  // namespace vornix_python
