/*
 * Encodes EDN values to bytes, decodes them, and normalizes a value in memory to its decoded form.
 * Writer and Reader each build a table of texts as they go, and ids stay valid only because both
 * number new texts in the same order. Writer walks a value with its own stack, while Reader
 * recurses through edn, composite and items under a depth limit. decoded_form repeats the Reader's
 * checks and reordering on an existing value, so a change to one must be made in the other.
 */
#include "protocol/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text.h"

namespace vornix_protocol {

using Kind = Edn::Kind;

// ---- Writer ----

void Writer::u64(std::uint64_t v) {
  // Seven bits go out per byte, lowest first, with the high bit set while more follow. 300 becomes
  // 0xAC 0x02: the low seven bits 0x2C with the high bit, then 300 >> 7 = 2. A full 64-bit value
  // takes ten bytes.
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::intern(std::string_view text) {
  auto it = ids_.find(text);
  if (it != ids_.end()) {
    u64(it->second);
    return;
  }
  // Ids start at 1 because 0 announces a new text. Writing "a" twice as the first text gives 0, 1,
  // 0x61 and later just 1. The empty text takes an id as well, as it does in the Reader.
  ids_.emplace(std::string(text), ids_.size() + 1);
  out_.push_back(0);
  u64(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::keyword(const vornix_core::Keyword& keyword) {
  out_.push_back(tag::kKeyword);
  if (!keyword.ns) {
    intern(keyword.name);
    return;
  }
  // The joined text goes through the same table as strings and symbols, so the keyword a/b and the
  // string "a/b" share one id. The scratch buffer is reused to spare an allocation per keyword.
  scratch_.assign(*keyword.ns);
  scratch_ += '/';
  scratch_ += keyword.name;
  intern(scratch_);
}

void Writer::scalar(const Edn& value) {
  switch (value.kind()) {
    case Kind::Nil:
      out_.push_back(tag::kNil);
      break;
    case Kind::Bool:
      out_.push_back(tag::kBool);
      out_.push_back(value.as_bool() ? 1 : 0);
      break;
    case Kind::Long:
      out_.push_back(tag::kLong);
      // Zigzag keeps small negative numbers short: -1 becomes 1 and 1 becomes 2, each a single
      // byte, where a plain cast of -1 would take ten.
      u64(zigzag(value.as_long()));
      break;
    case Kind::Double: {
      out_.push_back(tag::kDouble);
      // The order key is written as eight fixed bytes, highest first, and Reader::edn rebuilds it
      // in that order.
      std::uint64_t key = vornix_core::TotalF64(value.as_double()).order_key();
      for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(key >> shift));
      break;
    }
    case Kind::Str:
      out_.push_back(tag::kStr);
      intern(value.as_str());
      break;
    case Kind::Keyword:
      keyword(value.as_keyword());
      break;
    case Kind::Symbol:
      out_.push_back(tag::kSymbol);
      intern(value.as_symbol());
      break;
    // Containers and tagged values never get here, since edn() handles them itself.
    default:
      break;
  }
}

// Iterative, so that encoding a deeply nested value built in memory cannot exhaust the stack.
void Writer::edn(const Edn& root) {
  // One container whose members are still being written. The pointer refers into the value being
  // encoded, which must not change meanwhile.
  struct Frame {
    const Edn* container;
    std::size_t next;  // for a map, counts keys and values: 2 per pair
    std::size_t end;
  };
  std::vector<Frame> stack;
  const Edn* cur = &root;
  for (;;) {
    while (cur) {
      switch (cur->kind()) {
        case Kind::Tagged:
          out_.push_back(tag::kTagged);
          intern(cur->tag());
          // A tagged value has a single child, so the walk steps straight into it and needs no
          // frame to return to.
          cur = &cur->tagged_value();
          continue;
        case Kind::List:
        case Kind::Vector:
        case Kind::Set: {
          out_.push_back(cur->kind() == Kind::List     ? tag::kList
                         : cur->kind() == Kind::Vector ? tag::kVector
                                                       : tag::kSet);
          std::size_t n = cur->items().size();
          u64(n);
          if (n) stack.push_back({cur, 0, n});
          break;
        }
        case Kind::Map: {
          out_.push_back(tag::kMap);
          std::size_t n = cur->pairs().size();
          u64(n);
          // The wire count is the number of pairs, but the frame counts keys and values
          // separately: three pairs write 3 and give an end of 6.
          if (n) stack.push_back({cur, 0, 2 * n});
          break;
        }
        default:
          scalar(*cur);
      }
      cur = nullptr;
    }
    while (!stack.empty() && stack.back().next == stack.back().end) stack.pop_back();
    // Finished frames were popped just before, so an empty stack means the root is complete.
    if (stack.empty()) return;
    Frame& f = stack.back();
    // Advances the frame before descending, because a push for a nested container may move the
    // stack and invalidate f. In a map, i = 2 is the key of pair 1 and i = 3 its value.
    std::size_t i = f.next++;
    if (f.container->kind() == Kind::Map) {
      const auto& pair = f.container->pairs()[i / 2];
      cur = (i % 2 == 0) ? &pair.first : &pair.second;
    } else {
      cur = &f.container->items()[i];
    }
  }
}

std::vector<std::uint8_t> encode_edn(const Edn& value) {
  Writer w;
  w.edn(value);
  return std::move(w).take();
}

// ---- Reader ----

std::expected<std::uint8_t, CodecError> Reader::byte() {
  if (left_ == 0) return std::unexpected(CodecError::truncated());
  --left_;
  return *pos_++;
}

std::expected<std::span<const std::uint8_t>, CodecError> Reader::take(std::size_t n) {
  // Checked before moving, so a failed take consumes nothing.
  if (left_ < n) return std::unexpected(CodecError::truncated());
  std::span<const std::uint8_t> out(pos_, n);
  pos_ += n;
  left_ -= n;
  return out;
}

std::expected<std::uint64_t, CodecError> Reader::u64() {
  if (left_ == 0) return std::unexpected(CodecError::truncated());
  std::uint64_t v = 0;
  // Undoes Writer::u64: 0xAC 0x02 gives 0x2C | (2 << 7) = 300. Longer forms than needed are
  // accepted too, so 0x80 0x00 reads as 0.
  for (int i = 0; i < 10; ++i) {
    if (left_ == 0) return std::unexpected(CodecError::truncated());
    std::uint8_t b = *pos_++;
    --left_;
    if (i == 9) {
      // The tenth byte holds bit 63 only; its other value bits are surplus and ignored.
      if (b & 0x80) return std::unexpected(CodecError::length_out_of_range());
      return v | (static_cast<std::uint64_t>(b & 1) << 63);
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached
}

std::expected<std::span<const std::uint8_t>, CodecError> Reader::length_prefixed() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // Compared as 64 bits before the cast to size_t, so that a huge length cannot shrink to a small
  // one where size_t is narrower.
  if (*n > left_) return std::unexpected(CodecError::truncated());
  return take(static_cast<std::size_t>(*n));
}

std::expected<std::string_view, CodecError> Reader::intern_view() {
  auto id = u64();
  if (!id) return std::unexpected(id.error());
  if (*id != 0) {
    // Ids are 1-based, so the highest valid one equals the table size. A text can be referred to
    // only after it has appeared.
    if (*id > strings_.size()) return std::unexpected(CodecError::invalid_intern_reference(*id));
    return strings_[*id - 1];
  }
  auto bytes = length_prefixed();
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!vornix_core::is_valid_utf8(text)) return std::unexpected(CodecError::invalid_utf8());
  // Added only after the UTF-8 check, so later references need no check of their own.
  strings_.push_back(text);
  return text;
}

std::expected<Edn::Items, CodecError> Reader::items() {
  auto count = u64();
  if (!count) return std::unexpected(count.error());
  Edn::Items out;
  out.reserve(std::min<std::uint64_t>(*count, kMaxReserve));
  // An overstated count ends in Truncated when the input runs out, because each value takes at
  // least its tag byte.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = edn();
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::expected<Edn, CodecError> Reader::edn() {
  auto t = byte();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case tag::kNil:
      return Edn();
    case tag::kBool: {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      // Any nonzero byte reads as true, though the Writer emits only 1.
      return Edn::make_bool(*b != 0);
    }
    case tag::kLong: {
      auto u = u64();
      if (!u) return std::unexpected(u.error());
      return Edn::make_long(unzigzag(*u));
    }
    case tag::kDouble: {
      auto b = take(8);
      if (!b) return std::unexpected(b.error());
      std::uint64_t key = 0;
      for (std::uint8_t x : *b) key = (key << 8) | x;
      return Edn::make_double(vornix_core::TotalF64::from_order_key(key).value);
    }
    case tag::kKeyword:
    case tag::kStr:
    case tag::kSymbol: {
      auto text = intern_view();
      if (!text) return std::unexpected(text.error());
      if (*t == tag::kKeyword) return Edn::keyword(*text);
      if (*t == tag::kStr) return Edn::make_str(std::string(*text));
      return Edn::make_symbol(std::string(*text));
    }
    case tag::kList:
    case tag::kVector:
    case tag::kMap:
    case tag::kSet:
    case tag::kTagged:
      return composite(*t);
    default:
      return std::unexpected(CodecError::unknown_tag(*t));
  }
}

std::expected<Edn, CodecError> Reader::composite(std::uint8_t t) {
  // depth_ counts the composites already open, so 512 nested ones are read and the 513th is
  // refused. Scalars do not count.
  if (depth_ >= kMaxDepth) return std::unexpected(CodecError::length_out_of_range());
  ++depth_;
  // Lowers the depth on every return, errors included. Without it, siblings would add up and a
  // long flat list of small lists would hit the limit.
  struct Leave {
    std::size_t& depth;
    ~Leave() { --depth; }
  } leave{depth_};

  switch (t) {
    case tag::kList:
    case tag::kVector: {
      auto xs = items();
      if (!xs) return std::unexpected(xs.error());
      return t == tag::kList ? Edn::make_list(std::move(*xs)) : Edn::make_vector(std::move(*xs));
    }
    case tag::kSet: {
      auto xs = items();
      if (!xs) return std::unexpected(xs.error());
      // std::unique drops only adjacent repeats, so the sort must come first. Being stable, it
      // leaves the member that came first on the wire at the head of its equals, and that one is
      // kept.
      std::stable_sort(xs->begin(), xs->end(), [](const Edn& a, const Edn& b) { return a < b; });
      xs->erase(std::unique(xs->begin(), xs->end()), xs->end());
      return Edn::make_set(std::move(*xs));
    }
    case tag::kMap: {
      auto count = u64();
      if (!count) return std::unexpected(count.error());
      Edn::Pairs pairs;
      pairs.reserve(std::min<std::uint64_t>(*count, kMaxReserve));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto k = edn();
        if (!k) return std::unexpected(k.error());
        auto v = edn();
        if (!v) return std::unexpected(v.error());
        pairs.emplace_back(std::move(*k), std::move(*v));
      }
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const Edn::Pair& a, const Edn::Pair& b) { return a.first < b.first; });
      return Edn::make_map(std::move(pairs));
    }
    // Reached for the tagged case alone, since edn() passes only the five composite tags. The name
    // precedes the value, as Writer::edn writes them, which also keeps the text ids in step.
    default: {  // tag::kTagged
      auto name = intern_view();
      if (!name) return std::unexpected(name.error());
      auto v = edn();
      if (!v) return std::unexpected(v.error());
      return Edn::make_tagged(std::string(*name), std::move(*v));
    }
  }
}

std::expected<Edn, CodecError> decode_edn(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto v = r.edn();
  if (!v) return v;
  // Without this check, extra bytes after a complete value would go unnoticed.
  if (!r.at_end()) return std::unexpected(CodecError::trailing_bytes());
  return v;
}

namespace {

std::expected<void, CodecError> text_checked(std::string_view text) {
  if (!vornix_core::is_valid_utf8(text)) return std::unexpected(CodecError::invalid_utf8());
  return {};
}

// The reader's checks in its order (a node, then its members in stored order), then its changes.
std::expected<void, CodecError> decoded_form(Edn& value, std::size_t depth) {
  switch (value.kind()) {
    case Kind::Double: {
      const double d = vornix_core::TotalF64::from_order_key(vornix_core::TotalF64(value.as_double()).order_key()).value;
      // Compares bits, not values: == would treat 0.0 and -0.0 as the same and a NaN as different
      // from itself.
      if (std::bit_cast<std::uint64_t>(d) != std::bit_cast<std::uint64_t>(value.as_double())) {
        value = Edn::make_double(d);
      }
      return {};
    }
    case Kind::Str: return text_checked(value.as_str());
    case Kind::Symbol: return text_checked(value.as_symbol());
    case Kind::Keyword: {
      const vornix_core::Keyword& k = value.as_keyword();
      if (auto ok = text_checked(k.name); !ok) return ok;
      if (k.ns) {
        if (auto ok = text_checked(*k.ns); !ok) return ok;
      }
      // The text splits back into the same parts unless a part is empty or holds the split.
      const bool same = k.ns ? !k.ns->empty() && k.ns->find('/') == std::string::npos && !k.name.empty()
                             : vornix_core::Keyword::parse(k.name).ns == std::nullopt;
      // For example, namespace "a/b" with name "c" is joined to "a/b/c" and parsed again. The new
      // value is complete before the assignment replaces the keyword that k refers to.
      if (!same) value = Edn::keyword(k.ns ? *k.ns + "/" + k.name : k.name);
      return {};
    }
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
    case Kind::Map:
    case Kind::Tagged:
      break;
    default:
      return {};
  }
  // depth is the number of enclosing composites, matching depth_ in the Reader. Checking before
  // visiting members gives the same first error and also bounds this function's own recursion.
  if (depth >= kMaxDepth) return std::unexpected(CodecError::length_out_of_range());
  switch (value.kind()) {
    case Kind::Map: {
      Edn::Pairs& pairs = value.pairs();
      // Members are brought to their decoded form before the order is examined, since changing a
      // key can change where it sorts.
      for (Edn::Pair& p : pairs) {
        if (auto ok = decoded_form(p.first, depth + 1); !ok) return ok;
        if (auto ok = decoded_form(p.second, depth + 1); !ok) return ok;
      }
      auto by_key = [](const Edn::Pair& a, const Edn::Pair& b) { return a.first < b.first; };
      // A stable sort would leave sorted pairs as they are, so skipping it changes nothing but the
      // cost. Repeated keys stay, in their stored order.
      if (!std::is_sorted(pairs.begin(), pairs.end(), by_key)) std::stable_sort(pairs.begin(), pairs.end(), by_key);
      return {};
    }
    case Kind::Tagged:
      if (auto ok = text_checked(value.tag()); !ok) return ok;
      return decoded_form(value.tagged_value(), depth + 1);
    default: {
      Edn::Items& items = value.items();
      for (Edn& x : items) {
        if (auto ok = decoded_form(x, depth + 1); !ok) return ok;
      }
      if (value.is(Kind::Set)) {
        // Strict order rules out both misplaced and repeated members in one pass; std::is_sorted
        // would let equal neighbours through.
        auto strictly_ascending = [&] {
          for (std::size_t i = 1; i < items.size(); ++i) {
            if (!(items[i - 1] < items[i])) return false;
          }
          return true;
        };
        if (!strictly_ascending()) {
          std::stable_sort(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return a < b; });
          items.erase(std::unique(items.begin(), items.end()), items.end());
        }
      }
      return {};
    }
  }
}

}  // namespace

// Starts at depth 0, like a fresh Reader, so both refuse the same nesting.
std::expected<void, CodecError> to_decoded_form(Edn& value) { return decoded_form(value, 0); }

}  // namespace vornix_protocol
