#include "query/aggregate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "query/builtins.h"

namespace vornix_query::aggregate {

using vornix_core::Sealed;
using vornix_core::TotalF64;
using vornix_core::Value;

namespace {

enum class Agg { Min, Max, Sum, Avg, Median, Variance, Stddev, Count, CountDistinct, Distinct, Sample };
enum class CountRule { None, Optional, Required };

struct AggregateRow {
  std::string_view name;
  Agg agg;
  CountRule count;
  bool rejects_sealed;
};

constexpr std::array<AggregateRow, 11> kAggregates = {{
    {"min", Agg::Min, CountRule::Optional, true},
    {"max", Agg::Max, CountRule::Optional, true},
    {"sum", Agg::Sum, CountRule::None, true},
    {"avg", Agg::Avg, CountRule::None, true},
    {"median", Agg::Median, CountRule::None, true},
    {"variance", Agg::Variance, CountRule::None, true},
    {"stddev", Agg::Stddev, CountRule::None, true},
    {"count", Agg::Count, CountRule::None, false},
    {"count-distinct", Agg::CountDistinct, CountRule::None, false},
    {"distinct", Agg::Distinct, CountRule::None, false},
    {"sample", Agg::Sample, CountRule::Required, false},
}};

QueryError unknown_aggregate(std::string_view name) {
  return QueryError::Unsupported{"unknown aggregate (" + std::string(name) + " \u2026)"};
}
QueryError no_values(std::string_view name) {
  return QueryError::Type{std::string(name) + " of no values"};
}

const Sealed* first_sealed(std::span<const Value> values) {
  for (const Value& v : values) {
    if (const Sealed* s = v.get_if<Sealed>()) return s;
  }
  return nullptr;
}

// Consistent with Value equality: texts and byte strings by content, doubles by bits.
struct ValueHash {
  std::size_t operator()(const Value* v) const noexcept {
    struct Visit {
      std::uint64_t operator()(bool b) const { return b; }
      std::uint64_t operator()(std::int64_t x) const { return static_cast<std::uint64_t>(x); }
      std::uint64_t operator()(TotalF64 d) const { return d.bits(); }
      std::uint64_t operator()(vornix_core::Instant t) const {
        return static_cast<std::uint64_t>(t.millis);
      }
      std::uint64_t operator()(vornix_core::Uuid u) const { return (u.hi * 0x9E3779B97F4A7C15ull) ^ u.lo; }
      std::uint64_t operator()(vornix_core::KeywordId k) const { return k.id; }
      std::uint64_t operator()(const vornix_core::Str& s) const { return text(s.view()); }
      std::uint64_t operator()(const vornix_core::Bytes& b) const { return text(b.bytes.view()); }
      std::uint64_t operator()(vornix_core::EntityId id) const { return id.value; }
      std::uint64_t operator()(const Sealed& s) const {
        return (((s.class_id.value * 31 + s.epoch) * 31) + static_cast<std::uint64_t>(s.vtype)) ^
               text(s.body.view());
      }
      static std::uint64_t text(std::string_view s) { return std::hash<std::string_view>{}(s); }
    };
    std::uint64_t h = std::visit(Visit{}, v->data) + v->data.index();
    // Finalizer of splitmix64: integer keys must not cluster in the table.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
};

// The positions of the first occurrence of each distinct value (by Value equality), in input
// order. Open addressing over a flat table of positions.
std::vector<std::size_t> first_occurrences(std::span<const Value> values) {
  std::vector<std::size_t> kept;
  if (values.empty()) return kept;
  std::size_t capacity = std::bit_ceil(values.size() * 2);
  std::size_t mask = capacity - 1;
  constexpr std::size_t kEmpty = ~std::size_t{0};
  std::vector<std::size_t> slots(capacity, kEmpty);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t s = ValueHash{}(&values[i]) & mask;
    while (slots[s] != kEmpty && !(values[slots[s]] == values[i])) s = (s + 1) & mask;
    if (slots[s] == kEmpty) {
      slots[s] = i;
      kept.push_back(i);
    }
  }
  return kept;
}

// The order of builtins::compare for values already known to be comparable.
bool compare_less(const Value& a, const Value& b) {
  auto c = builtins::compare(a, b);
  return c && *c < 0;
}

// --- lists that sort by one unsigned key --------------------------------------------------------
//
// When every value is an integer (Long, Instant, Ref below 2^63), every value a Double, every value
// a Bool or every value a Keyword, builtins::compare is the order of one unsigned 64-bit key, values
// with equal keys are equal exactly when they are of the same kind, and every pair is comparable.
// Such lists are sorted as (key, kind) items with a radix sort and rebuilt from the items, which
// gives the same result as the comparison sort without its comparisons or random reads.

enum class KeyClass { None, Integer, Double, Bool, Keyword };

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr std::size_t kLong = 1, kDouble = 2, kInstant = 3, kKeyword = 5, kRef = 8;

[[gnu::always_inline]] inline KeyClass key_class(const Value& v) {
  switch (v.data.index()) {
    case 0: return KeyClass::Bool;
    case kLong:
    case kInstant: return KeyClass::Integer;
    case kDouble: return KeyClass::Double;
    case kKeyword: return KeyClass::Keyword;
    case kRef: return v.get_if<vornix_core::EntityId>()->value >> 63 ? KeyClass::None : KeyClass::Integer;
    default: return KeyClass::None;
  }
}

[[gnu::always_inline]] inline std::uint64_t key_of(const Value& v) {
  switch (v.data.index()) {
    case 0: return *v.get_if<bool>();
    case kLong: return static_cast<std::uint64_t>(*v.get_if<std::int64_t>()) ^ kSignBit;
    case kDouble: return v.get_if<TotalF64>()->order_key();
    case kInstant: return static_cast<std::uint64_t>(v.get_if<vornix_core::Instant>()->millis) ^ kSignBit;
    case kKeyword: return v.get_if<vornix_core::KeywordId>()->id;
    default: return v.get_if<vornix_core::EntityId>()->value ^ kSignBit;
  }
}

// Allocates without value-initialising: the sort buffers are written in full before they are read,
// and a zeroing pass over a large group costs as much as a sorting pass.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using Buffer = std::vector<T, UninitAllocator<T>>;

struct Keyed {
  std::uint64_t key;
  std::uint64_t tag;  // position << 8 | variant index
  std::size_t kind() const { return tag & 0xFF; }
  friend bool operator<(const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.tag < b.tag;
  }
};

Value from_key(const Keyed& k) {
  switch (k.kind()) {
    case 0: return Value::make_bool(k.key != 0);
    case kLong: return Value::make_long(static_cast<std::int64_t>(k.key ^ kSignBit));
    case kDouble: return Value::make_double(TotalF64::from_order_key(k.key).value);
    case kInstant: return Value::make_instant(static_cast<std::int64_t>(k.key ^ kSignBit));
    case kKeyword: return Value::make_keyword(k.key);
    default: return Value::make_ref(vornix_core::EntityId(k.key ^ kSignBit));
  }
}

[[gnu::always_inline]] inline Keyed keyed_item(const Value& v, std::size_t pos) {
  return Keyed{key_of(v), (std::uint64_t{pos} << 8) | v.data.index()};
}

// The items of a list whose values all sort by one key, unsorted; nothing otherwise.
std::optional<Buffer<Keyed>> keyed(std::span<const Value> values) {
  if (values.empty()) return Buffer<Keyed>{};
  KeyClass c = key_class(values.front());
  if (c == KeyClass::None) return std::nullopt;
  Buffer<Keyed> items(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (key_class(values[i]) != c) return std::nullopt;
    items[i] = keyed_item(values[i], i);
  }
  return items;
}

[[gnu::always_inline]] inline std::uint64_t key_bits(std::uint64_t key) { return key; }
[[gnu::always_inline]] inline std::uint64_t key_bits(const Keyed& item) { return item.key; }

// Buckets up to this size are sorted by insertion, in place.
constexpr std::size_t kInsertionMaxSize = 48;

template <class T>
void insertion_sort(std::span<T> items) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = items[i];
    std::size_t j = i;
    for (; j > 0 && key_bits(item) < key_bits(items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

// The shift of the 8-bit digit whose top bit is the highest bit in which keys differ.
int digit_shift(std::uint64_t differ) { return std::max(0, 63 - std::countl_zero(differ) - 7); }

// Bucket ends of a stable counting pass on the digit at `shift`, given each digit's count.
std::array<std::size_t, 256> bucket_starts(std::array<std::size_t, 256> count) {
  std::size_t offset = 0;
  for (std::size_t& c : count) offset += std::exchange(c, offset);
  return count;
}

// Stable by key: a counting pass on the most significant digit in which keys differ, then each
// bucket the same way, down to buckets small enough for insertion. Each level after the first
// works within the CPU caches. REQUIRES: scratch.size() >= items.size().
template <class T>
void msd_sort(std::span<T> items, std::span<T> scratch) {
  if (items.size() <= kInsertionMaxSize) return insertion_sort(items);
  std::uint64_t differ = 0;
  for (const T& item : items) differ |= key_bits(item) ^ key_bits(items.front());
  if (differ == 0) return;
  int shift = digit_shift(differ);
  std::array<std::size_t, 256> count{};
  for (const T& item : items) ++count[(key_bits(item) >> shift) & 0xFF];
  std::array<std::size_t, 256> next = bucket_starts(count);
  for (const T& item : items) scratch[next[(key_bits(item) >> shift) & 0xFF]++] = item;
  std::copy_n(scratch.begin(), items.size(), items.begin());
  std::size_t begin = 0;
  for (std::size_t end : next) {  // each bucket's end
    msd_sort(items.subspan(begin, end - begin), scratch.subspan(begin, end - begin));
    begin = end;
  }
}

// Lists from this size on are sorted least significant digit first: a fixed number of passes,
// set by the bits in which keys differ, beats the branchy small buckets of the MSD sort.
constexpr std::size_t kLsdMinSize = std::size_t{1} << 10;
constexpr int kLsdDigitBits = 11;
constexpr std::size_t kLsdRadix = std::size_t{1} << kLsdDigitBits;
constexpr int kLsdDigits = (64 + kLsdDigitBits - 1) / kLsdDigitBits;

// Stable by key: the counts of every digit in one read, then one counting pass per digit that is
// not the same in every key. REQUIRES: scratch.size() == items.size(), below 2^32.
template <class T>
void lsd_sort(std::span<T> items, std::span<T> scratch) {
  std::array<std::array<std::uint32_t, kLsdRadix>, kLsdDigits> counts{};
  for (const T& item : items) {
    std::uint64_t key = key_bits(item);
    for (int d = 0; d < kLsdDigits; ++d) ++counts[d][(key >> (d * kLsdDigitBits)) & (kLsdRadix - 1)];
  }
  std::span<T> from = items, to = scratch;
  for (int d = 0; d < kLsdDigits; ++d) {
    int shift = d * kLsdDigitBits;
    const auto& count = counts[d];
    if (count[(key_bits(items.front()) >> shift) & (kLsdRadix - 1)] == items.size()) continue;
    std::array<std::uint32_t, kLsdRadix> next;
    std::uint32_t offset = 0;
    for (std::size_t b = 0; b < kLsdRadix; ++b) next[b] = std::exchange(offset, offset + count[b]);
    for (const T& item : from) to[next[(key_bits(item) >> shift) & (kLsdRadix - 1)]++] = item;
    std::swap(from, to);
  }
  if (from.data() != items.data()) std::copy(from.begin(), from.end(), items.begin());
}

// Stable by key, given the bits in which keys differ.
template <class T>
void sort_list(Buffer<T>& list, std::uint64_t differ) {
  if (differ == 0) return;
  Buffer<T> scratch(list.size());
  if (list.size() < kLsdMinSize || list.size() > std::numeric_limits<std::uint32_t>::max()) {
    return msd_sort(std::span<T>(list), std::span<T>(scratch));
  }
  lsd_sort(std::span<T>(list), std::span<T>(scratch));
}

// A list whose values all sort by one key, sorted stably by key. Values all of one kind are kept
// as bare keys, which halves the memory a sort moves.
struct SortedKeys {
  bool one_kind = true;
  std::size_t kind = 0;             // of every value, when one_kind
  Buffer<std::uint64_t> keys;  // when one_kind
  Buffer<Keyed> items;         // otherwise

  std::size_t size() const { return one_kind ? keys.size() : items.size(); }
  Value at(std::size_t i) const { return from_key(one_kind ? Keyed{keys[i], kind} : items[i]); }
};

// Reads the keys of values that all sort by one key into `keys`; false when they do not.
bool read_keys(std::span<const Value> values, Buffer<std::uint64_t>& keys, bool& one_kind,
               std::uint64_t& differ) {
  KeyClass c = key_class(values.front());
  if (c == KeyClass::None) return false;
  std::size_t kind = values.front().data.index();
  std::uint64_t first = key_of(values.front());
  bool same = true;
  std::uint64_t d = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    if (key_class(v) != c) return false;
    same &= v.data.index() == kind;
    std::uint64_t k = key_of(v);
    keys[i] = k;
    d |= k ^ first;
  }
  one_kind = same;
  differ = d;
  return true;
}

// The values sorted stably by key, when they all sort by one key; nothing otherwise.
std::optional<SortedKeys> sorted_keyed(std::span<const Value> values) {
  SortedKeys out;
  if (values.empty()) return out;
  Buffer<std::uint64_t> keys(values.size());
  std::uint64_t differ = 0;
  if (!read_keys(values, keys, out.one_kind, differ)) return std::nullopt;
  if (out.one_kind) {
    out.kind = values.front().data.index();
    out.keys = std::move(keys);
    sort_list(out.keys, differ);
    return out;
  }
  out.items.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.items[i] = Keyed{keys[i], (std::uint64_t{i} << 8) | values[i].data.index()};
  }
  keys = {};
  sort_list(out.items, differ);
  return out;
}

// Stable by builtins::compare. REQUIRES: the values are comparable with one another.
void sort_comparable(std::vector<Value>& values) {
  if (auto sorted = sorted_keyed(values)) {
    for (std::size_t i = 0; i < sorted->size(); ++i) values[i] = sorted->at(i);
    return;
  }
  std::stable_sort(values.begin(), values.end(), compare_less);
}

// Moves the distinct values of a sorted list to its front, keeping their order, and returns their
// number. Keeping the first item of each kind in every run of equal keys keeps the same values, in
// the same order, as de-duplicating in input order and then sorting stably.
std::size_t distinct_in_sorted(SortedKeys& sorted) {
  if (sorted.one_kind) {
    return static_cast<std::size_t>(std::unique(sorted.keys.begin(), sorted.keys.end()) - sorted.keys.begin());
  }
  Buffer<Keyed>& items = sorted.items;
  std::size_t out = 0;
  std::uint16_t kinds_seen = 0;  // in the current run of equal keys
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == 0 || items[i].key != items[i - 1].key) kinds_seen = 0;
    std::uint16_t bit = static_cast<std::uint16_t>(1u << items[i].kind());
    if (!(kinds_seen & bit)) items[out++] = items[i];
    kinds_seen |= bit;
  }
  return out;
}

// Counts up to this size are taken in one pass that keeps the best keys seen so far in a sorted
// array; a value that beats the worst kept key costs a shift of up to this many keys.
constexpr std::size_t kTopMaxCount = 32;

// The key of a value of variant index `Kind`, or nothing when the value is of another kind or its
// key does not give the order of builtins::compare.
template <std::size_t Kind>
[[gnu::always_inline]] inline std::optional<std::uint64_t> kind_key(const Value& v) {
  if (v.data.index() != Kind) return std::nullopt;
  if constexpr (Kind == kRef) {
    if (v.get_if<vornix_core::EntityId>()->value >> 63) return std::nullopt;
  }
  return key_of(v);
}

// The n least distinct values (the n greatest when `greatest`), ascending, of values all of variant
// index `Kind`; nothing when they are not. Distinct keys are distinct values within one kind.
// REQUIRES: 0 < n <= kTopMaxCount.
template <std::size_t Kind>
std::optional<std::vector<Value>> top_of_kind(std::span<const Value> values, std::size_t n,
                                              bool greatest) {
  // Complemented keys turn the greatest into the least.
  const std::uint64_t flip = greatest ? ~std::uint64_t{0} : 0;
  std::array<std::uint64_t, kTopMaxCount> best;
  std::size_t size = 0;
  std::uint64_t worst = 0;  // best[size - 1] once size == n
  for (const Value& v : values) {
    std::optional<std::uint64_t> key = kind_key<Kind>(v);
    if (!key) return std::nullopt;
    std::uint64_t k = *key ^ flip;
    if (size == n && k >= worst) continue;
    std::uint64_t* at = std::lower_bound(best.data(), best.data() + size, k);
    if (at != best.data() + size && *at == k) continue;
    if (size < n) ++size;
    std::copy_backward(at, best.data() + size - 1, best.data() + size);
    *at = k;
    worst = best[size - 1];
  }
  std::vector<Value> out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::uint64_t k = best[greatest ? size - 1 - i : i] ^ flip;
    out.push_back(from_key(Keyed{k, Kind}));
  }
  return out;
}

// The "min", "max" or "sample" result for a small count over values all of one kind that sorts by
// one key; nothing otherwise.
std::optional<std::vector<Value>> top_distinct(std::span<const Value> values, std::size_t n,
                                               bool greatest) {
  if (n == 0 || n > kTopMaxCount || values.empty()) return std::nullopt;
  switch (values.front().data.index()) {
    case 0: return top_of_kind<0>(values, n, greatest);
    case kLong: return top_of_kind<kLong>(values, n, greatest);
    case kDouble: return top_of_kind<kDouble>(values, n, greatest);
    case kInstant: return top_of_kind<kInstant>(values, n, greatest);
    case kKeyword: return top_of_kind<kKeyword>(values, n, greatest);
    case kRef: return top_of_kind<kRef>(values, n, greatest);
    default: return std::nullopt;
  }
}

// The value at `index` of the list sorted by sort_values, or the error of sort_values.
QueryResult<Value> nth_sorted(std::span<const Value> values, std::size_t index) {
  Buffer<std::uint64_t> keys(values.size());
  bool one_kind = false;
  std::uint64_t differ = 0;
  if (!values.empty() && read_keys(values, keys, one_kind, differ) && one_kind) {
    // Equal keys are equal values within one kind, so which of them lands there does not matter.
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(index), keys.end());
    return from_key(Keyed{keys[index], values.front().data.index()});
  }
  keys = {};
  if (auto items = keyed(values)) {
    // Ties by position: the element the stable sort would put there.
    std::nth_element(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(index), items->end());
    return from_key((*items)[index]);
  }
  std::vector<Value> sorted(values.begin(), values.end());
  auto ok = sort_values(sorted);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::move(sorted[index]);
}

// Sum of as_f64 of every value, in list order, starting from negative zero.
QueryResult<double> sum_f64(std::span<const Value> values) {
  double sum = -0.0;
  for (const Value& v : values) {
    auto x = as_f64(v);
    if (!x) return x;
    sum += *x;
  }
  return sum;
}

// REQUIRES: values is not empty.
QueryResult<double> population_variance(std::span<const Value> values) {
  auto total = sum_f64(values);
  if (!total) return total;
  double count = static_cast<double>(values.size());
  double mean = *total / count;
  double squares = -0.0;
  for (const Value& v : values) {
    double d = *as_f64(v) - mean;
    squares += d * d;
  }
  return squares / count;
}

QueryResult<AggregateValue> sum(std::span<const Value> values) {
  std::int64_t whole = 0;
  double fraction = 0.0;
  bool any_double = false;
  for (const Value& v : values) {
    if (const std::int64_t* x = v.get_if<std::int64_t>()) {
      if (__builtin_add_overflow(whole, *x, &whole)) {
        return std::unexpected(QueryError::Type{"sum overflowed"});
      }
    } else if (const TotalF64* d = v.get_if<TotalF64>()) {
      fraction += d->value;
      any_double = true;
    } else {
      return std::unexpected(QueryError::Type{"sum requires numbers"});
    }
  }
  if (!any_double) return AggregateValue{AggregateValue::One{Value::make_long(whole)}};
  return AggregateValue{
      AggregateValue::One{Value::make_double(static_cast<double>(whole) + fraction)}};
}

// The first of equal values wins.
QueryResult<AggregateValue> extreme(std::string_view name, std::span<const Value> values,
                                    std::strong_ordering wanted) {
  if (values.empty()) return std::unexpected(no_values(name));
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = builtins::compare(values[i], values[best]);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == wanted) best = i;
  }
  return AggregateValue{AggregateValue::One{values[best]}};
}

// g++ 12 at -O2 reports the inactive vector alternatives of the result as maybe uninitialised
// when it inlines their destructors here; they are never destroyed while inactive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
QueryResult<AggregateValue> one_double(QueryResult<double> d) {
  if (!d) return std::unexpected(std::move(d.error()));
  return AggregateValue{AggregateValue::One{Value::make_double(*d)}};
}
#pragma GCC diagnostic pop

}  // namespace

QueryResult<double> as_f64(const Value& v) {
  if (const std::int64_t* x = v.get_if<std::int64_t>()) return static_cast<double>(*x);
  if (const TotalF64* d = v.get_if<TotalF64>()) return d->value;
  return std::unexpected(QueryError::Type{"aggregate requires numbers"});
}

QueryResult<void> sort_values(std::vector<Value>& values) {
  if (first_sealed(values)) {
    std::stable_sort(values.begin(), values.end(),
                     [](const Value& a, const Value& b) { return a < b; });
    return {};
  }
  // Comparability links whole kinds, so checking adjacent pairs checks every pair.
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = builtins::compare(values[i - 1], values[i]);
    if (!c) return std::unexpected(std::move(c.error()));
  }
  sort_comparable(values);
  return {};
}

QueryResult<std::vector<Value>> distinct_sorted(std::span<const Value> values) {
  std::vector<Value> kept;
  if (auto sorted = sorted_keyed(values)) {
    std::size_t n = distinct_in_sorted(*sorted);
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) kept.push_back(sorted->at(i));
    return kept;
  }
  for (std::size_t i : first_occurrences(values)) kept.push_back(values[i]);
  auto sorted = sort_values(kept);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  return kept;
}

QueryResult<AggregateValue> apply(std::string_view name, std::optional<std::int64_t> n,
                                  std::span<const Value> values) {
  auto row = std::find_if(kAggregates.begin(), kAggregates.end(),
                           [&](const AggregateRow& s) { return s.name == name; });
  if (row == kAggregates.end()) return std::unexpected(unknown_aggregate(name));
  // Before the count is examined.
  if (row->rejects_sealed) {
    if (const Sealed* s = first_sealed(values)) {
      return std::unexpected(QueryError::Unreadable{s->class_id});
    }
  }
  if ((row->count == CountRule::None && n) || (row->count == CountRule::Required && !n)) {
    return std::unexpected(unknown_aggregate(name));
  }
  if (n && *n < 0) {
    return std::unexpected(
        QueryError::Arity{"(" + std::string(name) + " n ?x) requires a positive count"});
  }

  if (n) {  // min, max or sample with a count
    std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), kTopMaxCount + 1));
    if (auto top = top_distinct(values, wanted, row->agg == Agg::Max)) {
      return AggregateValue{AggregateValue::List{std::move(*top)}};
    }
    if (auto sorted = sorted_keyed(values)) {
      // Only the values taken are rebuilt.
      std::size_t count = distinct_in_sorted(*sorted);
      std::size_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), count);
      std::size_t first = row->agg == Agg::Max ? count - take : 0;
      std::vector<Value> out;
      out.reserve(take);
      for (std::size_t i = first; i < first + take; ++i) out.push_back(sorted->at(i));
      return AggregateValue{AggregateValue::List{std::move(out)}};
    }
    auto distinct = distinct_sorted(values);
    if (!distinct) return std::unexpected(std::move(distinct.error()));
    std::vector<Value>& d = *distinct;
    std::size_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), d.size());
    auto first = row->agg == Agg::Max ? d.end() - static_cast<std::ptrdiff_t>(take) : d.begin();
    return AggregateValue{AggregateValue::List{
        std::vector<Value>(std::make_move_iterator(first),
                           std::make_move_iterator(first + static_cast<std::ptrdiff_t>(take)))}};
  }

  switch (row->agg) {
    case Agg::Count:
      return AggregateValue{
          AggregateValue::One{Value::make_long(static_cast<std::int64_t>(values.size()))}};
    case Agg::CountDistinct:
      if (auto sorted = sorted_keyed(values)) {
        return AggregateValue{AggregateValue::One{
            Value::make_long(static_cast<std::int64_t>(distinct_in_sorted(*sorted)))}};
      }
      [[fallthrough]];
    case Agg::Distinct: {
      auto distinct = distinct_sorted(values);
      if (!distinct) return std::unexpected(std::move(distinct.error()));
      if (row->agg == Agg::Distinct) return AggregateValue{AggregateValue::Set{std::move(*distinct)}};
      return AggregateValue{
          AggregateValue::One{Value::make_long(static_cast<std::int64_t>(distinct->size()))}};
    }
    case Agg::Sum:
      return sum(values);
    case Agg::Avg: {
      if (values.empty()) return std::unexpected(QueryError::Type{"avg of no values"});
      auto total = sum_f64(values);
      if (!total) return std::unexpected(std::move(total.error()));
      return one_double(*total / static_cast<double>(values.size()));
    }
    case Agg::Median: {
      if (values.empty()) return std::unexpected(QueryError::Type{"median of no values"});
      auto middle = nth_sorted(values, (values.size() - 1) / 2);
      if (!middle) return std::unexpected(std::move(middle.error()));
      return AggregateValue{AggregateValue::One{std::move(*middle)}};
    }
    case Agg::Variance:
    case Agg::Stddev: {
      if (values.empty()) return std::unexpected(no_values(name));
      auto variance = population_variance(values);
      if (variance && row->agg == Agg::Stddev) *variance = std::sqrt(*variance);
      return one_double(std::move(variance));
    }
    case Agg::Min:
      return extreme(name, values, std::strong_ordering::less);
    case Agg::Max:
      return extreme(name, values, std::strong_ordering::greater);
    case Agg::Sample:
      break;  // always has a count
  }
  return std::unexpected(unknown_aggregate(name));
}

}  // namespace vornix_query::aggregate
