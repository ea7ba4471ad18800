/*
 * Turns an EDN pull pattern into a tree of PullPattern values whose attribute keywords are
 * resolved to ids. parse_pattern drives the work with one stack frame per pattern still open:
 * keywords and vectors are handled at once, while a map value that is itself a pattern pushes a
 * frame, and its spec is built when that frame finishes. Each spec gets its attribute from
 * resolve_attr, so an unknown keyword ends the parse. The tree owns its nested patterns, which are
 * detached into a flat list before they are freed.
 */
#include "query/pull_pattern.h"

#include <string>
#include <utility>

namespace vornix_query::pull {

using vornix_core::Keyword;

namespace {

QueryError parse_error(std::string message) { return QueryError::Parse{std::move(message)}; }

// A keyword without a namespace has an empty `ns`, so it is tested before the dereference; `:id`
// does not match db/id.
bool is_keyword(const Edn& e, std::string_view ns, std::string_view name) {
  if (!e.is(Edn::Kind::Keyword)) return false;
  const Keyword& k = e.as_keyword();
  return k.ns && *k.ns == ns && k.name == name;
}

bool is_symbol(const Edn& e, std::string_view text) {
  return e.is(Edn::Kind::Symbol) && e.as_symbol() == text;
}

bool is_sequence(const Edn& e) { return e.is(Edn::Kind::Vector) || e.is(Edn::Kind::List); }

// Moves the nested patterns of `p` to `out`, leaving `p` with none.
void detach_nested(PullPattern& p, std::vector<std::unique_ptr<PullPattern>>& out) {
  for (PullSpec& s : p.specs) {
    // Null pointers are skipped, so free_nested can dereference each entry it pops.
    if (s.sub.pattern) out.push_back(std::move(s.sub.pattern));
  }
}

void free_nested(PullPattern& p) {
  std::vector<std::unique_ptr<PullPattern>> pending;
  detach_nested(p, pending);
  // For `{:a [{:b [:c]}]}` the list first holds the pattern under :a; popping that one queues the
  // pattern under :b before the first is freed.
  while (!pending.empty()) {
    std::unique_ptr<PullPattern> next = std::move(pending.back());
    pending.pop_back();
    detach_nested(*next, pending);
  }  // each `next` is freed holding no nested pattern, so its destructor does not recurse
}

// The sub-selection a map pair's value gives, unless the value is a nested pattern (nullopt with
// no error: the caller parses it).
QueryResult<std::optional<SubSelect>> map_value_sub(const Edn& v) {
  if (v.is(Edn::Kind::Long)) {
    // Refused before the cast, which would turn -1 into 2^64-1 levels. A depth of 0 is accepted.
    if (v.as_long() < 0) return std::unexpected(parse_error("bad recursion depth"));
    return SubSelect::recurse(static_cast<std::uint64_t>(v.as_long()));
  }
  if (is_symbol(v, "...")) return SubSelect::recurse(std::nullopt);
  if (!is_sequence(v)) return std::unexpected(parse_error("pull pattern must be a vector"));
  // Success holding an empty optional, which parse_pattern tells from an error by testing `sub`
  // first and `*sub` second.
  return std::optional<SubSelect>();
}

// One pattern being parsed: its elements and, while a map element is read, that map's pairs.
struct Frame {
  PullPattern pattern;
  // Borrowed from the input, like `pairs` and `key`, so the caller's Edn must stay unchanged and
  // alive during the parse.
  const Edn::Items* elems = nullptr;
  std::size_t next = 0;
  // Set only while a map element is being read; parse_pattern finishes these pairs before it goes
  // on with `elems`.
  const Edn::Pairs* pairs = nullptr;
  std::size_t next_pair = 0;
  // The map key in the enclosing pattern that this nested pattern is the value of.
  const Edn* key = nullptr;
};

}  // namespace

SubSelect SubSelect::nested(PullPattern pattern) {
  return {Kind::Pattern, std::nullopt, std::make_unique<PullPattern>(std::move(pattern))};
}

Edn PullSpec::key() const {
  return output_key ? *output_key : Edn::make_keyword(attr.keyword);
}

PullPattern& PullPattern::operator=(PullPattern&& other) noexcept {
  // Without this check, self-assignment would free the nested patterns and leave specs of kind
  // Pattern with a null pointer.
  if (this != &other) {
    free_nested(*this);
    specs = std::move(other.specs);
    wildcard = other.wildcard;
    include_id = other.include_id;
  }
  return *this;
}

PullPattern::~PullPattern() { free_nested(*this); }

QueryResult<PullAttr> resolve_attr(const vornix_db::Idents& idents, const Edn& keyword) {
  const Keyword& k = keyword.as_keyword();
  // One underscore is stripped: `:person/_friend` looks up `:person/friend`. The emptiness test
  // comes first because front() needs a character.
  if (!k.name.empty() && k.name.front() == '_') {
    Keyword forward{k.ns, k.name.substr(1)};
    // Stores `k`, not `forward`, so that PullSpec::key() gives back the underscore spelling.
    if (auto id = idents.entid(forward)) return PullAttr{PullAttr::Direction::Reverse, *id, k};
    return std::unexpected(QueryError::UnknownIdent{std::move(forward)});
  }
  if (auto id = idents.entid(k)) return PullAttr{PullAttr::Direction::Forward, *id, k};
  return std::unexpected(QueryError::UnknownIdent{k});
}

QueryResult<PullSpec> parse_attr_spec(const vornix_db::Idents& idents, const Edn& spec,
                                      SubSelect sub) {
  if (spec.is(Edn::Kind::Keyword)) {
    auto attr = resolve_attr(idents, spec);
    if (!attr) return std::unexpected(std::move(attr.error()));
    return PullSpec{std::move(*attr), std::nullopt, {}, std::nullopt, std::move(sub)};
  }
  if (!spec.is(Edn::Kind::Vector)) {
    return std::unexpected(parse_error("bad attribute spec " + spec.to_string()));
  }
  const Edn::Items& elems = spec.items();
  if (elems.empty()) return std::unexpected(parse_error("empty attribute spec"));
  // resolve_attr reads its argument as a keyword without checking, so the kind is tested here.
  if (!elems[0].is(Edn::Kind::Keyword)) {
    return std::unexpected(parse_error("bad attribute spec " + spec.to_string()));
  }
  auto attr = resolve_attr(idents, elems[0]);
  if (!attr) return std::unexpected(std::move(attr.error()));
  PullSpec out{std::move(*attr), std::nullopt, {}, std::nullopt, std::move(sub)};
  // Options come in pairs from index 1. In `[:a/b :limit 5 :as]` the pass at i = 1 sets the limit
  // and the pass at i = 3 finds no value. A repeated option overwrites the earlier one.
  for (std::size_t i = 1; i < elems.size(); i += 2) {
    if (i + 1 == elems.size()) return std::unexpected(parse_error("attribute option requires a value"));
    const Edn& option = elems[i];
    const Edn& value = elems[i + 1];
    const std::string* name = option.is(Edn::Kind::Keyword) ? &option.as_keyword().name : nullptr;
    if (name && *name == "as") {
      // Takes any value, nil included: `:as nil` makes key() return nil, not the attribute
      // keyword.
      out.output_key = value;
    } else if (name && *name == "limit") {
      if (value.is_nil()) {
        out.limit = {PullLimit::Kind::None, 0};
      } else if (value.is(Edn::Kind::Long) && value.as_long() >= 0) {
        out.limit = {PullLimit::Kind::Count, static_cast<std::uint64_t>(value.as_long())};
      } else {
        return std::unexpected(parse_error("bad :limit value"));
      }
    } else if (name && *name == "default") {
      out.default_value = value;
    } else {
      return std::unexpected(parse_error("unknown attribute option " + option.to_string()));
    }
  }
  return out;
}

QueryResult<PullPattern> parse_pattern(const vornix_db::Db& db, const Edn& pattern) {
  if (!is_sequence(pattern)) return std::unexpected(parse_error("pull pattern must be a vector"));
  // Stands in when the database has no ident table; being static, it outlives the reference bound
  // to it.
  static const vornix_db::Idents kNoIdents;
  const vornix_db::Idents& idents = db.idents ? *db.idents : kNoIdents;

  std::vector<Frame> stack;
  stack.push_back(Frame{{}, &pattern.items()});
  while (true) {
    // Taken anew on each pass, because pushing a frame may move the stack's storage and leave this
    // reference dangling.
    Frame& f = stack.back();
    if (f.pairs) {
      if (f.next_pair == f.pairs->size()) {
        f.pairs = nullptr;
        continue;
      }
      // The index moves on before a nested frame is pushed, so this frame resumes with the
      // following pair.
      const auto& [key, value] = (*f.pairs)[f.next_pair++];
      auto sub = map_value_sub(value);
      if (!sub) return std::unexpected(std::move(sub.error()));
      if (!*sub) {  // a nested pattern: parsed first, then the key with it
        stack.push_back(Frame{{}, &value.items(), 0, nullptr, 0, &key});
        continue;
      }
      auto spec = parse_attr_spec(idents, key, std::move(**sub));
      if (!spec) return std::unexpected(std::move(spec.error()));
      f.pattern.specs.push_back(std::move(*spec));
      continue;
    }
    if (f.next < f.elems->size()) {
      const Edn& e = (*f.elems)[f.next++];
      switch (e.kind()) {
        case Edn::Kind::Keyword:
          // Caught before resolve_attr, so no ident is needed for it. Inside a vector or as a map
          // key, :db/id is resolved like other keywords.
          if (is_keyword(e, "db", "id")) {
            f.pattern.include_id = true;
          } else {
            auto attr = resolve_attr(idents, e);
            if (!attr) return std::unexpected(std::move(attr.error()));
            f.pattern.specs.push_back(PullSpec{std::move(*attr), std::nullopt, {}, std::nullopt, {}});
          }
          continue;
        case Edn::Kind::Vector: {
          auto spec = parse_attr_spec(idents, e, SubSelect::plain());
          if (!spec) return std::unexpected(std::move(spec.error()));
          f.pattern.specs.push_back(std::move(*spec));
          continue;
        }
        case Edn::Kind::Map:
          f.pairs = &e.pairs();
          f.next_pair = 0;
          continue;
        default:
          if (is_symbol(e, "*")) {
            f.pattern.wildcard = true;
            continue;
          }
          return std::unexpected(parse_error("bad pull spec " + e.to_string()));
      }
    }
    if (stack.size() == 1) return std::move(f.pattern);
    // Moved out before pop_back destroys the frame. The enclosing frame is then on top and
    // receives the spec before it reads its next pair, which keeps specs in pair order.
    Frame done = std::move(f);
    stack.pop_back();
    auto spec = parse_attr_spec(idents, *done.key, SubSelect::nested(std::move(done.pattern)));
    if (!spec) return std::unexpected(std::move(spec.error()));
    stack.back().pattern.specs.push_back(std::move(*spec));
  }
}

}  // namespace vornix_query::pull
