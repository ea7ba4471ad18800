#include "python/to_edn.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// Maps of at most this many pairs are sorted by insertion.
constexpr std::size_t kSmallMap = 16;

std::optional<std::string> utf8(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) return std::nullopt;
  return std::string(s, static_cast<std::size_t>(n));
}

// The attribute names the conversion reads, as str objects made once: a lookup by a C string would
// build a new str for every object converted.
struct AttrNames {
  PyObject* value;
  PyObject* items;
  PyObject* tag;
  PyObject* hex;
};

// Nullptr with a Python exception set when a name cannot be made. REQUIRES: the interpreter lock.
const AttrNames* attr_names() {
  static const AttrNames* names = [] () -> const AttrNames* {
    PyObject* value = PyUnicode_InternFromString("value");
    PyObject* items = PyUnicode_InternFromString("items");
    PyObject* tag = PyUnicode_InternFromString("tag");
    PyObject* hex = PyUnicode_InternFromString("hex");
    if (!value || !items || !tag || !hex) {
      Py_XDECREF(value);
      Py_XDECREF(items);
      Py_XDECREF(tag);
      Py_XDECREF(hex);
      return nullptr;
    }
    return new AttrNames{value, items, tag, hex};  // kept for the process, as the interpreter keeps them
  }();
  if (!names && !PyErr_Occurred()) PyErr_NoMemory();
  return names;
}

PyObject* get_attr(PyObject* obj, PyObject* AttrNames::*name) {
  const AttrNames* names = attr_names();
  if (!names) return nullptr;
  return PyObject_GetAttr(obj, names->*name);
}

// The str held in attribute `name`; a non-str is the host's type error.
std::optional<std::string> str_attr(PyObject* obj, PyObject* AttrNames::*name) {
  PyRef v(get_attr(obj, name));
  if (!v) return std::nullopt;
  return utf8(v.get());
}

// 1 instance, 0 not, -1 error (the class's own check may raise).
int instance(PyObject* obj, const PyRef& cls) { return PyObject_IsInstance(obj, cls.get()); }

class Converter {
 public:
  // A boundary value (tagged eid, inst, uuid or bytes) one level below the deepest container the
  // conversion allows: the codec reads its tag as a level of its own and refuses the value.
  bool beyond_codec_depth() const { return beyond_codec_depth_; }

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
      boundary();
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
      return keyword(obj);
    }
    if ((is = instance(obj, rt->symbol)) != 0) {
      if (is < 0) return std::nullopt;
      auto text = str_attr(obj, &AttrNames::value);
      if (!text) return std::nullopt;
      return Edn::make_symbol(std::move(*text));
    }
    if ((is = instance(obj, rt->entity_id)) != 0) {
      if (is < 0) return std::nullopt;
      PyRef v(get_attr(obj, &AttrNames::value));
      if (!v) return std::nullopt;
      unsigned long long id = PyLong_AsUnsignedLongLong(v.get());
      if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
      if (id > static_cast<unsigned long long>(INT64_MAX)) return fail(BindingError::EntityIdRange);
      boundary();
      return Edn::make_tagged("eid", Edn::make_long(static_cast<std::int64_t>(id)));
    }
    if ((is = instance(obj, rt->edn_list)) != 0) {
      if (is < 0) return std::nullopt;
      Level level(depth_);
      if (level.too_deep()) return fail(BindingError::TooDeep);
      PyRef items(get_attr(obj, &AttrNames::items));
      if (!items) return std::nullopt;
      auto xs = iterate(items.get());
      if (!xs) return std::nullopt;
      return Edn::make_list(std::move(*xs));
    }
    if ((is = instance(obj, rt->tagged)) != 0) {
      if (is < 0) return std::nullopt;
      auto tag = str_attr(obj, &AttrNames::tag);
      if (!tag) return std::nullopt;
      if (std::find(std::begin(kReservedTags), std::end(kReservedTags), *tag) != std::end(kReservedTags)) {
        return fail(BindingError::ReservedTag, *tag);
      }
      Level level(depth_);
      if (level.too_deep()) return fail(BindingError::TooDeep);
      PyRef value(get_attr(obj, &AttrNames::value));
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
      boundary();
      return Edn::make_tagged("inst", Edn::make_long(v));
    }
    if ((is = instance(obj, rt->uuid)) != 0) {
      if (is < 0) return std::nullopt;
      auto hex = str_attr(obj, &AttrNames::hex);
      if (!hex) return std::nullopt;
      boundary();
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

  // Forms repeat a few keywords many times, mostly around the very same str objects: each text is
  // parsed once per conversion. The str is held, so its address names it for the whole conversion.
  std::optional<Edn> keyword(PyObject* obj) {
    PyRef text(get_attr(obj, &AttrNames::value));
    if (!text) return std::nullopt;
    if (auto it = keywords_.find(text.get()); it != keywords_.end()) return it->second.second;
    auto utf = utf8(text.get());
    if (!utf) return std::nullopt;
    Edn k = Edn::keyword(*utf);
    PyObject* key = text.get();
    keywords_.emplace(key, std::pair(std::move(text), k));
    return k;
  }

  void boundary() {
    if (depth_ >= kMaxNesting) beyond_codec_depth_ = true;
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
    const auto key_less = [](const Edn::Pair& a, const Edn::Pair& b) { return a.first < b.first; };
    if (pairs.size() <= kSmallMap) {
      // A form's few pairs: a stable insertion sort in place, without the merge sort's buffer.
      for (std::size_t i = 1; i < pairs.size(); ++i) {
        for (std::size_t j = i; j > 0 && key_less(pairs[j], pairs[j - 1]); --j) std::swap(pairs[j], pairs[j - 1]);
      }
    } else {
      std::stable_sort(pairs.begin(), pairs.end(), key_less);
    }
    return Edn::make_map(std::move(pairs));
  }

  std::size_t depth_ = 0;
  bool beyond_codec_depth_ = false;
  std::unordered_map<PyObject*, std::pair<PyRef, Edn>> keywords_;
};

}  // namespace

std::optional<Edn> python_to_edn(PyObject* obj) { return Converter().convert(obj); }

// The conversion sorts maps by key (stably) and sets without repeats, so decoding its encoding gives
// the same value back, unless a boundary tag lies deeper than the codec reads, which the codec
// refuses: the round trip is skipped and the value is encoded once, where it is sent.
std::optional<CompositeValue> python_to_composite(PyObject* obj) {
  Converter converter;
  auto edn = converter.convert(obj);
  if (!edn) return std::nullopt;
  if (converter.beyond_codec_depth()) {
    raise_ffi_error(
        FfiError{vornix_protocol::CodecError::length_out_of_range().to_string(), std::nullopt, FfiErrorKind::Decode});
    return std::nullopt;
  }
  return CompositeValue::from_canonical(std::move(*edn));
}

}  // namespace vornix_python
