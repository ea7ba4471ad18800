#include "query/value_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/value_type.h"
#include "query/compare.h"

namespace vornix_query::aggregate {

using vornix_core::Sealed;
using vornix_core::TotalF64;
using vornix_core::Value;
using vornix_core::ValueType;

namespace {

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
// The kinds that sort by one key, as variant indexes, which are their value-type codes.
constexpr std::size_t code(ValueType t) { return static_cast<std::size_t>(t); }
constexpr std::size_t kBool = code(ValueType::Bool), kLong = code(ValueType::Long),
                      kDouble = code(ValueType::Double), kInstant = code(ValueType::Instant),
                      kKeyword = code(ValueType::Keyword), kRef = code(ValueType::Ref);

[[gnu::always_inline]] inline KeyClass key_class(const Value& v) {
  switch (v.data.index()) {
    case kBool: return KeyClass::Bool;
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
    case kBool: return *v.get_if<bool>();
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

// Sort keys and scratch of up to this many bytes are kept by each thread between calls, so
// sorting many small groups does not ask the allocator, and through it the kernel, for fresh pages
// each time. Larger requests are allocated for the call alone. This is all a thread retains.
constexpr std::size_t kRetainedWordBytes = std::size_t{1} << 20;

struct WordCache {
  std::unique_ptr<std::uint64_t[]> words;
  std::size_t size = 0;
  bool busy = false;
};
thread_local WordCache word_cache;

// Uninitialised words for one call, from this thread's cache when they fit in it and it is free.
class Words {
 public:
  Words() = default;
  explicit Words(std::size_t n) : size_(n) {
    constexpr std::size_t kMost = kRetainedWordBytes / sizeof(std::uint64_t);
    WordCache& c = word_cache;
    if (n <= kMost && !c.busy) {
      if (c.size < n) {
        c.size = std::min(std::max(n, 2 * c.size), kMost);
        c.words.reset(new std::uint64_t[c.size]);
      }
      c.busy = true;
      slot_ = &c;
      data_ = c.words.get();
      return;
    }
    own_.reset(new std::uint64_t[n]);
    data_ = own_.get();
  }
  Words(Words&& o) noexcept
      : slot_(std::exchange(o.slot_, nullptr)), own_(std::move(o.own_)), data_(o.data_), size_(o.size_) {}
  Words& operator=(Words&& o) noexcept {
    Words gone(std::move(*this));
    slot_ = std::exchange(o.slot_, nullptr);
    own_ = std::move(o.own_);
    data_ = o.data_;
    size_ = o.size_;
    return *this;
  }
  ~Words() {
    if (slot_) slot_->busy = false;
  }
  std::span<std::uint64_t> span() const { return {data_, size_}; }

 private:
  WordCache* slot_ = nullptr;
  std::unique_ptr<std::uint64_t[]> own_;
  std::uint64_t* data_ = nullptr;
  std::size_t size_ = 0;
};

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
    case kBool: return Value::make_bool(k.key != 0);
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

// Stable by key: the counts of the low `Digits` digits in one read, then one counting pass per
// digit that is not the same in every key, alternating between the two spans. Returns the one that
// holds the sorted items. REQUIRES: keys differ only in their low Digits digits; scratch.size() ==
// items.size(), below 2^32.
template <int Digits, class T>
std::span<T> lsd_passes(std::span<T> items, std::span<T> scratch) {
  std::array<std::array<std::uint32_t, kLsdRadix>, Digits> counts{};
  for (const T& item : items) {
    std::uint64_t key = key_bits(item);
    for (int d = 0; d < Digits; ++d) ++counts[d][(key >> (d * kLsdDigitBits)) & (kLsdRadix - 1)];
  }
  std::span<T> from = items, to = scratch;
  for (int d = 0; d < Digits; ++d) {
    int shift = d * kLsdDigitBits;
    const auto& count = counts[d];
    if (count[(key_bits(items.front()) >> shift) & (kLsdRadix - 1)] == items.size()) continue;
    std::array<std::uint32_t, kLsdRadix> next;
    std::uint32_t offset = 0;
    for (std::size_t b = 0; b < kLsdRadix; ++b) next[b] = std::exchange(offset, offset + count[b]);
    for (const T& item : from) to[next[(key_bits(item) >> shift) & (kLsdRadix - 1)]++] = item;
    std::swap(from, to);
  }
  return from;
}

// lsd_passes for keys that differ only below bit `high`, counting no digit above it.
template <class T>
std::span<T> lsd_passes(std::span<T> items, std::span<T> scratch, int high) {
  switch ((high + kLsdDigitBits - 1) / kLsdDigitBits) {
    case 0:
    case 1: return lsd_passes<1>(items, scratch);
    case 2: return lsd_passes<2>(items, scratch);
    case 3: return lsd_passes<3>(items, scratch);
    case 4: return lsd_passes<4>(items, scratch);
    case 5: return lsd_passes<5>(items, scratch);
    default: return lsd_passes<kLsdDigits>(items, scratch);
  }
}

template <class T>
void lsd_sort(std::span<T> items, std::span<T> scratch, int high) {
  std::span<T> sorted = lsd_passes(items, scratch, high);
  if (sorted.data() != items.data()) std::copy(sorted.begin(), sorted.end(), items.begin());
}

// Stable by key, given the bits in which keys differ.
template <class T>
void sort_list(Buffer<T>& list, std::uint64_t differ) {
  if (differ == 0) return;
  Buffer<T> scratch(list.size());
  if (list.size() < kLsdMinSize || list.size() > std::numeric_limits<std::uint32_t>::max()) {
    return msd_sort(std::span<T>(list), std::span<T>(scratch));
  }
  lsd_sort(std::span<T>(list), std::span<T>(scratch), static_cast<int>(std::bit_width(differ)));
}

// Lists of bare keys from this size on are first split on their top differing bits into buckets
// that sort within the CPU caches: the LSD passes over a list much larger than the caches write to
// thousands of places at once, and miss in the caches and the TLB at every one.
constexpr std::size_t kSplitMinSize = std::size_t{1} << 16;
// The split aims at buckets of about this many keys.
constexpr std::size_t kSplitBucketSize = std::size_t{1} << 13;
constexpr int kSplitMaxBits = 11;

// Sorts bare keys that differ only below bit `high`, using `scratch` of their size, and returns
// the one of the two that holds them sorted.
std::span<std::uint64_t> sort_keys(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch,
                                   int high) {
  if (keys.size() >= kLsdMinSize) return lsd_passes(keys, scratch, high);
  msd_sort(keys, scratch);
  return keys;
}

// Sorts bare keys, given the bits in which they differ, and hands them to `visit` as consecutive
// sorted runs in ascending order; a run lies in `keys`, in `scratch` or in the thread's cached
// words, wherever its sort left it. No key is in two runs, so each run can be de-duplicated while it
// is still in cache. REQUIRES: scratch.size() == keys.size(), below 2^32.
template <class Visit>
void sort_key_runs(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch,
                   std::uint64_t differ, Visit& visit) {
  int high = static_cast<int>(std::bit_width(differ));
  if (differ == 0) return visit(keys);
  if (keys.size() < kSplitMinSize) return visit(sort_keys(keys, scratch, high));
  int most = std::min(kSplitMaxBits, high);
  int bits = std::min(static_cast<int>(std::bit_width(keys.size() / kSplitBucketSize)), most);
  // More buckets when that lets their LSD passes cover the bits below the split exactly.
  while (bits < most && (high - bits) % kLsdDigitBits != 0) ++bits;
  int shift = high - bits;
  std::size_t radix = std::size_t{1} << bits;
  std::uint64_t mask = radix - 1;
  std::array<std::size_t, std::size_t{1} << kSplitMaxBits> next, end;
  std::fill_n(end.begin(), radix, 0);
  for (std::uint64_t k : keys) ++end[(k >> shift) & mask];
  std::size_t largest = 0;  // of the buckets sorted without a further split
  for (std::size_t b = 0, offset = 0; b < radix; ++b) {
    if (end[b] < kSplitMinSize) largest = std::max(largest, end[b]);
    next[b] = offset;
    end[b] = offset += end[b];
  }
  for (std::uint64_t k : keys) scratch[next[(k >> shift) & mask]++] = k;
  // Sorting each bucket back and forth between it and words that stay in cache from one bucket to
  // the next reads and writes the list's own memory only once more.
  Words hot(largest);
  std::size_t begin = 0;
  for (std::size_t b = 0; b < radix; ++b) {
    std::span<std::uint64_t> bucket = scratch.subspan(begin, end[b] - begin);
    std::span<std::uint64_t> spare = keys.subspan(begin, end[b] - begin);
    begin = end[b];
    if (bucket.empty()) continue;
    if (bucket.size() < kSplitMinSize) {
      visit(sort_keys(bucket, hot.span().first(bucket.size()), shift));
      continue;
    }
    std::uint64_t bucket_differ = 0;
    for (std::uint64_t k : bucket) bucket_differ |= k ^ bucket.front();
    sort_key_runs(bucket, spare, bucket_differ, visit);
  }
}

// A list whose values all sort by one key, sorted stably by key, and de-duplicated when asked.
// Values all of one kind are kept as bare keys, which halves the memory a sort moves.
struct SortedKeys {
  bool one_kind = true;
  std::size_t kind = 0;            // of every value, when one_kind
  Words key_words;                 // holds `keys`
  std::span<std::uint64_t> keys;   // when one_kind
  Buffer<Keyed> items;             // otherwise

  std::size_t size() const { return one_kind ? keys.size() : items.size(); }
  Value at(std::size_t i) const { return from_key(one_kind ? Keyed{keys[i], kind} : items[i]); }
};

// Reads the keys of values that all sort by one key into `keys`; false when they do not.
bool read_keys(std::span<const Value> values, std::span<std::uint64_t> keys, bool& one_kind,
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

// Keeps the first item of each kind in every run of equal keys of a sorted list, which keeps the
// same values, in the same order, as de-duplicating in input order and then sorting stably.
void keep_distinct(Buffer<Keyed>& items) {
  std::size_t out = 0;
  std::uint16_t kinds_seen = 0;  // in the current run of equal keys
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == 0 || items[i].key != items[i - 1].key) kinds_seen = 0;
    std::uint16_t bit = static_cast<std::uint16_t>(1u << items[i].kind());
    if (!(kinds_seen & bit)) items[out++] = items[i];
    kinds_seen |= bit;
  }
  items.resize(out);
}

// Keep::Count sorts and counts the distinct values without moving them together: only size() is
// meaningful afterwards for one kind.
enum class Keep { All, Distinct, Count };

// The values sorted stably by key, when they all sort by one key; nothing otherwise.
std::optional<SortedKeys> sorted_keyed(std::span<const Value> values, Keep keep) {
  SortedKeys out;
  if (values.empty()) return out;
  // The keys and their sort scratch in one block: the allocator then keeps or returns it whole.
  Words words(2 * values.size());
  std::span<std::uint64_t> keys = words.span().first(values.size());
  std::uint64_t differ = 0;
  if (!read_keys(values, keys, out.one_kind, differ)) return std::nullopt;
  if (out.one_kind) {
    out.kind = values.front().data.index();
    std::size_t kept = 0;
    std::uint64_t last = 0;
    // Each run's distinct keys move down to follow the previous run's, while the run is in cache.
    auto visit = [&](std::span<std::uint64_t> run) {
      if (keep == Keep::All) {
        if (run.data() != keys.data() + kept) std::copy(run.begin(), run.end(), keys.begin() + kept);
        kept += run.size();
        return;
      }
      if (run.empty()) return;
      // In locals: the keys are of the counter's type, so writes through them could alias it.
      std::size_t n = kept;
      std::uint64_t previous = n == 0 ? ~run.front() : last;
      if (keep == Keep::Count) {
        for (std::uint64_t k : run) n += std::exchange(previous, k) != k;
      } else {
        std::uint64_t* to = keys.data();
        for (std::uint64_t k : run) {
          if (k != previous) to[n++] = k;
          previous = k;
        }
      }
      kept = n;
      last = previous;
    };
    sort_key_runs(keys, words.span().last(values.size()), differ, visit);
    out.keys = keys.first(kept);
    out.key_words = std::move(words);
    return out;
  }
  out.items.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.items[i] = Keyed{keys[i], (std::uint64_t{i} << 8) | values[i].data.index()};
  }
  words = Words();
  sort_list(out.items, differ);
  if (keep != Keep::All) keep_distinct(out.items);
  return out;
}

// Reads a key (of variant index Kind) or a Keyed item as the value it stands for. Building the
// result vector from a range of these constructs each value in its place, where appending would
// check the capacity and move a temporary for each one.
template <class T, std::size_t Kind>
struct ValueReader {
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = Value;

  const T* at = nullptr;
  Value operator*() const {
    if constexpr (std::is_same_v<T, Keyed>) {
      return from_key(*at);
    } else {
      return from_key(Keyed{*at, Kind});
    }
  }
  ValueReader& operator++() {
    ++at;
    return *this;
  }
  ValueReader operator++(int) { return {at++}; }
  bool operator==(const ValueReader&) const = default;
};

template <std::size_t Kind, class T>
std::vector<Value> read_values(std::span<const T> items) {
  using Reader = ValueReader<T, Kind>;
  return std::vector<Value>(Reader{items.data()}, Reader{items.data() + items.size()});
}

// The values at [first, first + count) of a sorted list, rebuilt from their keys.
std::vector<Value> values_of(const SortedKeys& sorted, std::size_t first, std::size_t count) {
  if (!sorted.one_kind) return read_values<kBool>(std::span<const Keyed>(sorted.items).subspan(first, count));
  std::span<const std::uint64_t> keys = sorted.keys.subspan(first, count);
  switch (sorted.kind) {
    case kBool: return read_values<kBool>(keys);
    case kLong: return read_values<kLong>(keys);
    case kDouble: return read_values<kDouble>(keys);
    case kInstant: return read_values<kInstant>(keys);
    case kKeyword: return read_values<kKeyword>(keys);
    default: return read_values<kRef>(keys);
  }
}

// Stable by builtins::compare. REQUIRES: the values are comparable with one another.
void sort_comparable(std::vector<Value>& values) {
  if (auto sorted = sorted_keyed(values, Keep::All)) {
    for (std::size_t i = 0; i < sorted->size(); ++i) values[i] = sorted->at(i);
    return;
  }
  std::stable_sort(values.begin(), values.end(), compare_less);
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
    case kBool: return top_of_kind<kBool>(values, n, greatest);
    case kLong: return top_of_kind<kLong>(values, n, greatest);
    case kDouble: return top_of_kind<kDouble>(values, n, greatest);
    case kInstant: return top_of_kind<kInstant>(values, n, greatest);
    case kKeyword: return top_of_kind<kKeyword>(values, n, greatest);
    case kRef: return top_of_kind<kRef>(values, n, greatest);
    default: return std::nullopt;
  }
}


}  // namespace

QueryResult<void> sort_values(std::vector<Value>& values) {
  if (builtins::first_sealed(values)) {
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
  if (auto sorted = sorted_keyed(values, Keep::Distinct)) return values_of(*sorted, 0, sorted->size());
  std::vector<Value> kept;
  for (std::size_t i : first_occurrences(values)) kept.push_back(values[i]);
  auto sorted = sort_values(kept);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  return kept;
}

QueryResult<Value> nth_sorted(std::span<const Value> values, std::size_t index) {
  Buffer<std::uint64_t> keys(values.size());
  bool one_kind = false;
  std::uint64_t differ = 0;
  if (!values.empty() && read_keys(values, std::span<std::uint64_t>(keys), one_kind, differ) && one_kind) {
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

std::optional<std::size_t> count_distinct_keyed(std::span<const Value> values) {
  if (auto sorted = sorted_keyed(values, Keep::Count)) return sorted->size();
  return std::nullopt;
}

std::optional<std::vector<Value>> extreme_distinct_keyed(std::span<const Value> values,
                                                         std::uint64_t n, bool greatest) {
  if (auto top = top_distinct(values, static_cast<std::size_t>(std::min<std::uint64_t>(n, kTopMaxCount + 1)),
                              greatest)) {
    return top;
  }
  auto sorted = sorted_keyed(values, Keep::Distinct);
  if (!sorted) return std::nullopt;
  // Only the values taken are rebuilt.
  std::size_t count = sorted->size();
  std::size_t take = std::min<std::uint64_t>(n, count);
  return values_of(*sorted, greatest ? count - take : 0, take);
}

}  // namespace vornix_query::aggregate
