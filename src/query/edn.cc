/*
 * Implements the value tree: building, copying, destroying, comparing, hashing and printing it.
 * The walks use explicit stacks or work lists instead of recursion, so a deeply nested value does
 * not exhaust the call stack. EdnAccess gives the comparing, hashing and printing walks one view
 * of a node's children and splits each step into work on the node alone and work on its children.
 * The numbers passed to get_if, emplace and make are positions in the variant, and they must stay
 * in step with Kind and with the name table used for diagnostics.
 */
#include "query/edn.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/text.h"

namespace vornix_query {

using vornix_core::Keyword;
using vornix_core::TotalF64;

namespace {

// A stack whose first kInline entries live in the frame, so that walking a shallow value does not
// allocate; deeper values spill to the heap.
template <class T, std::size_t kInline = 16>
class WorkStack {
 public:
  bool empty() const noexcept { return size_ == 0; }
  // The stack must not be empty. The reference may dangle after a push, because a growing spill
  // vector moves its entries; callers finish with the frame before they push.
  T& top() noexcept { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(T t) {
    if (size_ < kInline) {
      inline_[size_] = t;
    } else {
      spill_.push_back(t);
    }
    ++size_;
  }
  void pop() noexcept {
    // size_ still counts the entry being removed, so with 16 inline places the 17th entry is the
    // first that comes off the spill vector.
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  std::array<T, kInline> inline_;  // entries above size_ are never read
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

std::strong_ordering compare_text(std::string_view a, std::string_view b) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp must not be given a null pointer, which an empty view may hold, so a zero length skips
  // it. Bytes compare as unsigned, and on a shared prefix the shorter text comes first: "ab"
  // before "abc".
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

std::strong_ordering compare_keyword(const Keyword& a, const Keyword& b) noexcept {
  // A keyword without a namespace sorts before one with a namespace, whatever the names: :z comes
  // before :a/b. Past this test both have a namespace or neither has.
  if (a.ns.has_value() != b.ns.has_value()) {
    return a.ns.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.ns) {
    if (auto c = compare_text(*a.ns, *b.ns); c != 0) return c;
  }
  return compare_text(a.name, b.name);
}

// The result depends on the order of the calls, because h is rotated before x is folded in.
// Hashing a then b therefore generally differs from b then a.
std::uint64_t mix(std::uint64_t h, std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return (std::rotl(h, 5) ^ x) * 0x9E3779B97F4A7C15ull;
}

// The standard promises the same std::hash result only within one run of a program, so hashes
// built on it are not fit for storing.
std::uint64_t hash_text(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

}  // namespace

// The tree walks below see a value's children as one flat sequence: the members of a List, Vector
// or Set; k0 v0 k1 v1 ... of a Map; the one value of a Tagged.
struct EdnAccess {
  // A node's children, looked up once per node rather than once per child.
  struct Children {
    const Edn* items = nullptr;        // sequences, and the value of a Tagged
    const Edn::Pair* pairs = nullptr;  // maps
    std::size_t count = 0;
    const Edn& operator[](std::size_t i) const noexcept {
      // Even positions are keys and odd ones values: for {:a 1, :b 2} the count is 4, child 2 is
      // pairs[1].first (:b) and child 3 is pairs[1].second (2).
      if (pairs) return (i & 1) ? pairs[i / 2].second : pairs[i / 2].first;
      return items[i];
    }
  };

  static Children children(const Edn& e) noexcept {
    switch (e.kind()) {
      case Edn::Kind::Map: {
        const Edn::Pairs& p = *std::get_if<9>(&e.data_);
        return Children{nullptr, p.data(), 2 * p.size()};
      }
      case Edn::Kind::Tagged:
        return Children{std::get_if<11>(&e.data_)->value.get(), nullptr, 1};
      default:
        if (const Edn::Items* s = e.sequence()) return Children{s->data(), nullptr, s->size()};
        return Children{};
    }
  }

  // Relies on List and the kinds numbered after it being exactly those that can hold children; a
  // new scalar kind has to go before List.
  static bool is_branch(Edn::Kind k) noexcept { return k >= Edn::Kind::List; }

  // Everything but the children: the rank, a scalar payload, or the tag.
  static std::strong_ordering compare_node(const Edn& a, const Edn& b) noexcept {
    // Values of different kinds are ordered by kind alone, so Long 1 and Double 1.0 are never
    // equal here. Past this line both sides hold the same alternative, which makes each get_if on
    // b non-null.
    if (a.kind() != b.kind()) return a.kind() <=> b.kind();
    const Edn::Data& x = a.data_;
    const Edn::Data& y = b.data_;
    switch (a.kind()) {
      case Edn::Kind::Nil: return std::strong_ordering::equal;
      case Edn::Kind::Bool: return *std::get_if<1>(&x) <=> *std::get_if<1>(&y);
      case Edn::Kind::Long: return *std::get_if<2>(&x) <=> *std::get_if<2>(&y);
      case Edn::Kind::Double: return *std::get_if<3>(&x) <=> *std::get_if<3>(&y);
      case Edn::Kind::Str: return compare_text(*std::get_if<4>(&x), *std::get_if<4>(&y));
      case Edn::Kind::Keyword: return compare_keyword(*std::get_if<5>(&x), *std::get_if<5>(&y));
      case Edn::Kind::Symbol: return compare_text(*std::get_if<6>(&x), *std::get_if<6>(&y));
      case Edn::Kind::Tagged:
        return compare_text(std::get_if<11>(&x)->tag, std::get_if<11>(&y)->tag);
      // Containers tie at this level, and compare_trees decides between them by their children.
      default: return std::strong_ordering::equal;
    }
  }

  static std::uint64_t hash_node(const Edn& e) noexcept {
    const Edn::Data& d = e.data_;
    // Starting from the kind keeps equal payloads of different kinds apart, such as the string "a"
    // and the symbol a.
    std::uint64_t h = static_cast<std::uint64_t>(e.kind());
    switch (e.kind()) {
      case Edn::Kind::Nil: return h;
      case Edn::Kind::Bool: return mix(h, *std::get_if<1>(&d));
      case Edn::Kind::Long: return mix(h, static_cast<std::uint64_t>(*std::get_if<2>(&d)));
      case Edn::Kind::Double: return mix(h, std::get_if<3>(&d)->bits());
      case Edn::Kind::Str: return mix(h, hash_text(*std::get_if<4>(&d)));
      case Edn::Kind::Keyword: {
        const Keyword& k = *std::get_if<5>(&d);
        // An absent namespace must not hash like an empty one.
        h = mix(h, k.ns ? hash_text(*k.ns) + 1 : 0);
        return mix(h, hash_text(k.name));
      }
      case Edn::Kind::Symbol: return mix(h, hash_text(*std::get_if<6>(&d)));
      case Edn::Kind::Tagged: return mix(h, hash_text(std::get_if<11>(&d)->tag));
      default: return mix(h, children(e).count);
    }
  }

  // Moves every child that has children of its own into `out`, leaving Nil in its place.
  static bool is_leaf(const Edn& e) noexcept { return e.kind() < Edn::Kind::List; }

  // Whether every member of a branch is a leaf, so that destroying it in place recurses one level.
  static bool flat(const Edn& e) noexcept {
    // The argument must be a branch: a scalar would reach the sequence loop below with a null
    // pointer.
    if (e.kind() == Edn::Kind::Tagged) return is_leaf(*std::get_if<11>(&e.data_)->value);
    if (e.kind() == Edn::Kind::Map) {
      for (const auto& [k, v] : *std::get_if<9>(&e.data_)) {
        if (!is_leaf(k) || !is_leaf(v)) return false;
      }
      return true;
    }
    for (const Edn& c : *e.sequence()) {
      if (!is_leaf(c)) return false;
    }
    return true;
  }

  // Moves into the list the children that hold a branch themselves and leaves flat ones to be
  // destroyed in place. In [[1 2] [[3]]] the child [1 2] stays, while [[3]] is moved out and
  // becomes Nil here.
  static void detach_nested(Edn& e, std::vector<Edn>& out) {
    auto take = [&](Edn& c) {
      if (c.has_children() && !flat(c)) out.push_back(std::move(c));
    };
    switch (e.kind()) {
      case Edn::Kind::Map:
        for (auto& [k, v] : *std::get_if<9>(&e.data_)) {
          take(k);
          take(v);
        }
        break;
      case Edn::Kind::Tagged:
        take(*std::get_if<11>(&e.data_)->value);
        break;
      default:
        if (auto* s = e.sequence()) {
          for (Edn& c : *s) take(c);
        }
    }
  }

  // Walks both trees in step and stops at the first difference. Children are matched by stored
  // position, for sets and maps as well. For ordering, the first differing child decides and the
  // count only breaks a tie, so [1 9] comes before [2], and [1] before [1 0].
  template <bool kEqualityOnly>
  static std::strong_ordering compare_trees(const Edn& a, const Edn& b) {
    if (auto c = compare_node(a, b); c != 0) return c;
    if (!is_branch(a.kind())) return std::strong_ordering::equal;

    struct Frame {
      Children a;
      Children b;
      std::size_t next;
    };
    auto open = [](const Edn& x, const Edn& y, WorkStack<Frame>& stack) {
      Children ca = children(x), cb = children(y);
      // Unequal counts settle equality without a look at the children. The sign is then
      // meaningless: [1 9] against [2] gives greater in this mode although it orders as less, so
      // only a test against zero may use it.
      if (kEqualityOnly && ca.count != cb.count) return ca.count <=> cb.count;
      stack.push(Frame{ca, cb, 0});
      return std::strong_ordering::equal;
    };
    WorkStack<Frame> stack;
    if (auto c = open(a, b, stack); c != 0) return c;
    while (!stack.empty()) {
      Frame& f = stack.top();
      // One side has run out with no difference so far. Equal counts finish this pair of branches
      // and return to the parent's next child.
      if (f.next == f.a.count || f.next == f.b.count) {
        auto c = f.a.count <=> f.b.count;
        if (c != 0) return c;
        stack.pop();
        continue;
      }
      const Edn& ca = f.a[f.next];
      const Edn& cb = f.b[f.next];
      // The frame is advanced before open can push, since a push may move it. The child references
      // point into the trees, not into the stack, and stay good.
      ++f.next;
      if (auto c = compare_node(ca, cb); c != 0) return c;
      if (is_branch(ca.kind())) {
        if (auto c = open(ca, cb, stack); c != 0) return c;
      }
    }
    return std::strong_ordering::equal;
  }

  // A text form is a layout: the text of a leaf, and the texts written when a branch opens, before
  // its child i, and when it closes.
  template <class Layout>
  static void write(std::string& out, const Edn& root, const Layout& layout) {
    if (!is_branch(root.kind())) {
      layout.leaf(out, root);
      return;
    }
    struct Frame {
      const Edn* node;
      Children children;
      std::size_t next;
    };
    WorkStack<Frame> stack;
    layout.open(out, root);
    stack.push(Frame{&root, children(root), 0});
    while (!stack.empty()) {
      Frame& f = stack.top();
      // A branch is closed only when its frame is on top again, after all its children have been
      // written, so closing texts come out innermost first.
      if (f.next == f.children.count) {
        layout.close(out, *f.node);
        stack.pop();
        continue;
      }
      const Edn& node = *f.node;
      std::size_t i = f.next++;
      // Called for child 0 too, because the diagnostic layout opens a map's first pair there.
      layout.separator(out, node, i);
      const Edn& c = f.children[i];
      if (is_branch(c.kind())) {
        layout.open(out, c);
        stack.push(Frame{&c, children(c), 0});
      } else {
        layout.leaf(out, c);
      }
    }
  }

  struct EdnText {
    void leaf(std::string& out, const Edn& e) const {
      const Edn::Data& d = e.data_;
      switch (e.kind()) {
        case Edn::Kind::Nil: out += "nil"; break;
        case Edn::Kind::Bool: out += *std::get_if<1>(&d) ? "true" : "false"; break;
        case Edn::Kind::Long: {
          char buf[24];
          // The longest Long, the minimum, takes 20 characters, so the buffer always suffices.
          // to_chars writes no terminating zero, hence the append up to r.ptr.
          auto r = std::to_chars(buf, buf + sizeof buf, *std::get_if<2>(&d));
          out.append(buf, r.ptr);
          break;
        }
        case Edn::Kind::Double: vornix_core::append_double(out, std::get_if<3>(&d)->value); break;
        case Edn::Kind::Str: vornix_core::append_quoted(out, *std::get_if<4>(&d)); break;
        case Edn::Kind::Keyword: {
          const Keyword& k = *std::get_if<5>(&d);
          out += ':';
          if (k.ns) {
            out += *k.ns;
            out += '/';
          }
          out += k.name;
          break;
        }
        case Edn::Kind::Symbol: out += *std::get_if<6>(&d); break;
        default: break;
      }
    }
    void open(std::string& out, const Edn& e) const {
      switch (e.kind()) {
        case Edn::Kind::List: out += '('; break;
        case Edn::Kind::Vector: out += '['; break;
        case Edn::Kind::Map: out += '{'; break;
        case Edn::Kind::Set: out += "#{"; break;
        default:
          // Tagged is the branch left over here. Tag t around 5 prints as "#t 5": the space is
          // written now and nothing is added on closing.
          out += '#';
          out += std::get_if<11>(&e.data_)->tag;
          out += ' ';
      }
    }
    void separator(std::string& out, const Edn& e, std::size_t i) const {
      if (i == 0) return;
      // A comma goes before each key but the first, and a plain space between a key and its value,
      // giving {:a 1, :b 2}.
      if (e.kind() == Edn::Kind::Map && (i & 1) == 0) {
        out += ", ";
      } else {
        out += ' ';
      }
    }
    void close(std::string& out, const Edn& e) const {
      switch (e.kind()) {
        case Edn::Kind::List: out += ')'; break;
        case Edn::Kind::Vector: out += ']'; break;
        case Edn::Kind::Map:
        case Edn::Kind::Set: out += '}'; break;
        default: break;
      }
    }
  };

  struct Diagnostic {
    // Indexed by the variant position of the value, so the names must follow the order of the
    // alternatives.
    static constexpr std::array<const char*, 12> kNames = {
        "Nil", "Bool",   "Long",   "Double", "Str", "Keyword",
        "Symbol", "List", "Vector", "Map",    "Set", "Tagged"};

    void leaf(std::string& out, const Edn& e) const {
      const Edn::Data& d = e.data_;
      out += kNames[d.index()];
      switch (e.kind()) {
        case Edn::Kind::Nil: return;
        case Edn::Kind::Double:
          out += "(TotalF64(";
          vornix_core::append_double(out, std::get_if<3>(&d)->value);
          out += "))";
          return;
        case Edn::Kind::Str:
        case Edn::Kind::Symbol:
          out += '(';
          vornix_core::append_quoted(out, e.kind() == Edn::Kind::Str ? *std::get_if<4>(&d)
                                                                      : *std::get_if<6>(&d));
          out += ')';
          return;
        case Edn::Kind::Keyword:
          out += '(';
          out += std::get_if<5>(&d)->debug();
          out += ')';
          return;
        default:
          out += '(';
          EdnText{}.leaf(out, e);  // Bool and Long print as in EDN
          out += ')';
      }
    }
    void open(std::string& out, const Edn& e) const {
      out += kNames[e.data_.index()];
      if (e.kind() == Edn::Kind::Tagged) {
        out += '(';
        vornix_core::append_quoted(out, std::get_if<11>(&e.data_)->tag);
        out += ", ";
      } else {
        out += "([";
      }
    }
    void separator(std::string& out, const Edn& e, std::size_t i) const {
      if (e.kind() == Edn::Kind::Map) {
        if (i == 0) {
          out += '(';
        } else {
          // An odd position separates a value from its key; an even one ends a pair and starts the
          // next. {1 2, 3 4} prints as Map([(Long(1), Long(2)), (Long(3), Long(4))]).
          out += (i & 1) ? ", " : "), (";
        }
      } else if (i > 0) {
        out += ", ";
      }
    }
    void close(std::string& out, const Edn& e) const {
      switch (e.kind()) {
        case Edn::Kind::Tagged: out += ')'; break;
        // The pair parenthesis is opened by the separator of child 0, so an empty map has none to
        // close and prints as Map([]).
        case Edn::Kind::Map: out += children(e).count ? ")])" : "])"; break;
        default: out += "])";
      }
    }
  };
};

Edn::Edn(const Edn& other) { copy_from(other); }

// A moved-from variant keeps its alternative, so a Tagged would be left with a null value pointer
// that the destructor's walk dereferences. Resetting the source to Nil prevents that.
Edn::Edn(Edn&& other) noexcept : data_(std::move(other.data_)) { other.data_.emplace<0>(); }

Edn& Edn::operator=(const Edn& other) {
  // The copy is complete before this value changes, so a failed copy leaves it as it was, and
  // assigning a value to itself or from one of its own members works.
  Edn copy(other);
  swap(copy);
  return *this;
}

Edn& Edn::operator=(Edn&& other) noexcept {
  // Through a temporary: `other` may live inside this value.
  Edn moved(std::move(other));
  swap(moved);
  return *this;
}

Edn::~Edn() {
  // Leaves and empty containers have nothing nested. This also ends the destruction of the Nil
  // values left behind by moves.
  if (EdnAccess::is_leaf(*this) || !has_children()) return;
  // Destroying nested members recursively would use stack in proportion to the depth; instead the
  // nested branches are detached into a work list and destroyed one level at a time.
  std::vector<Edn> work;
  EdnAccess::detach_nested(*this, work);
  while (!work.empty()) {
    // The entry is taken off the list before its own nested branches are added, as those pushes
    // may reallocate the list. When e is destroyed at the end of the pass, only leaves and flat
    // children remain in it.
    Edn e = std::move(work.back());
    work.pop_back();
    EdnAccess::detach_nested(e, work);
  }
}

void Edn::copy_from(const Edn& src) {
  // Every destination branch is sized before its children are pushed, so the pointers held in the
  // work list stay valid.
  std::vector<std::pair<const Edn*, Edn*>> work;
  work.emplace_back(&src, this);
  while (!work.empty()) {
    // The pair is copied out because pop_back destroys the entry.
    auto [s, d] = work.back();
    work.pop_back();
    const Data& x = s->data_;
    switch (s->kind()) {
      case Kind::Nil: d->data_.emplace<0>(); break;
      case Kind::Bool: d->data_.emplace<1>(*std::get_if<1>(&x)); break;
      case Kind::Long: d->data_.emplace<2>(*std::get_if<2>(&x)); break;
      case Kind::Double: d->data_.emplace<3>(*std::get_if<3>(&x)); break;
      case Kind::Str: d->data_.emplace<4>(*std::get_if<4>(&x)); break;
      case Kind::Keyword: d->data_.emplace<5>(*std::get_if<5>(&x)); break;
      case Kind::Symbol: d->data_.emplace<6>(*std::get_if<6>(&x)); break;
      case Kind::List:
      case Kind::Vector:
      case Kind::Set: {
        const Items& from = *s->sequence();
        // All members are created at once as Nil and overwritten when their entries come off the
        // list. Adding them one by one could move earlier members away from pointers already
        // queued.
        Items& to = s->kind() == Kind::List     ? d->data_.emplace<7>(from.size())
                    : s->kind() == Kind::Vector ? d->data_.emplace<8>(from.size())
                                                : d->data_.emplace<10>(from.size());
        for (std::size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
        break;
      }
      case Kind::Map: {
        const Pairs& from = *std::get_if<9>(&x);
        Pairs& to = d->data_.emplace<9>(from.size());
        for (std::size_t i = 0; i < from.size(); ++i) {
          work.emplace_back(&from[i].first, &to[i].first);
          work.emplace_back(&from[i].second, &to[i].second);
        }
        break;
      }
      case Kind::Tagged: {
        const TaggedData& from = *std::get_if<11>(&x);
        // The inner value starts as a Nil on the heap, so its address holds while it waits in the
        // work list to be filled.
        TaggedData& to = d->data_.emplace<11>(TaggedData{from.tag, std::make_unique<Edn>()});
        work.emplace_back(from.value.get(), to.value.get());
        break;
      }
    }
  }
}

// The factories choose the alternative by position, since List, Vector and Set all hold Items and
// the type alone could not tell them apart.
Edn Edn::make_bool(bool b) { return make<1>(b); }
Edn Edn::make_long(std::int64_t x) { return make<2>(x); }
Edn Edn::make_double(double d) { return make<3>(TotalF64(d)); }
Edn Edn::make_str(std::string text) { return make<4>(std::move(text)); }
Edn Edn::make_keyword(Keyword k) { return make<5>(std::move(k)); }
Edn Edn::keyword(std::string_view text) { return make<5>(Keyword::parse(text)); }
Edn Edn::make_symbol(std::string text) { return make<6>(std::move(text)); }
Edn Edn::make_list(Items items) { return make<7>(std::move(items)); }
Edn Edn::make_vector(Items items) { return make<8>(std::move(items)); }
Edn Edn::make_map(Pairs pairs) { return make<9>(std::move(pairs)); }
Edn Edn::make_set(Items items) { return make<10>(std::move(items)); }
Edn Edn::make_tagged(std::string tag, Edn value) {
  return make<11>(TaggedData{std::move(tag), std::make_unique<Edn>(std::move(value))});
}

const Edn::Items* Edn::sequence() const noexcept {
  switch (kind()) {
    case Kind::List: return std::get_if<7>(&data_);
    case Kind::Vector: return std::get_if<8>(&data_);
    case Kind::Set: return std::get_if<10>(&data_);
    default: return nullptr;
  }
}

Edn::Items* Edn::sequence() noexcept {
  return const_cast<Items*>(static_cast<const Edn*>(this)->sequence());
}

// Throws for any value that is not a List, Vector or Set, a Map included; use sequence where a
// null answer is wanted instead.
const Edn::Items& Edn::items() const {
  if (const Items* s = sequence()) return *s;
  throw std::bad_variant_access();
}

Edn::Items& Edn::items() {
  if (Items* s = sequence()) return *s;
  throw std::bad_variant_access();
}

bool Edn::has_children() const noexcept {
  // A Tagged always owns one value, even a Nil, so it counts as having children, whereas an empty
  // container does not.
  if (kind() == Kind::Tagged) return true;
  return EdnAccess::children(*this).count != 0;
}

// Searches the pairs in stored order, so the cost grows with the map, and with duplicate keys the
// first one wins. Null means an absent key or a value that is not a Map. The pointer leads into
// the map and is good only while the map is neither changed nor destroyed.
const Edn* Edn::get(const Edn& key) const {
  if (kind() != Kind::Map) return nullptr;
  for (const auto& [k, v] : *std::get_if<9>(&data_)) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::strong_ordering operator<=>(const Edn& a, const Edn& b) {
  return EdnAccess::compare_trees<false>(a, b);
}

bool operator==(const Edn& a, const Edn& b) { return EdnAccess::compare_trees<true>(a, b) == 0; }

std::size_t Edn::hash() const {
  std::uint64_t h = 0x243F6A8885A308D3ull;
  WorkStack<const Edn*> stack;
  stack.push(this);
  while (!stack.empty()) {
    const Edn* e = stack.top();
    stack.pop();
    h = mix(h, EdnAccess::hash_node(*e));
    // Pre-order: children are pushed last to first. Each branch's hash includes its child count,
    // so the flattened sequence identifies the tree.
    EdnAccess::Children c = EdnAccess::children(*e);
    // Pushing the last child first makes child 0 the next one popped. The flat order of [[1] 2] is
    // vector of 2, vector of 1, 1, 2, while [[1 2]] starts with vector of 1, vector of 2, so the
    // counts keep them apart. With no children the test fails at once and i is not used.
    for (std::size_t i = c.count; i-- > 0;) stack.push(&c[i]);
  }
  return static_cast<std::size_t>(h);
}

std::string Edn::to_string() const {
  std::string out;
  EdnAccess::write(out, *this, EdnAccess::EdnText{});
  return out;
}

std::string Edn::diagnostic() const {
  std::string out;
  EdnAccess::write(out, *this, EdnAccess::Diagnostic{});
  return out;
}

}  // namespace vornix_query
