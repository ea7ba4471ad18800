/*
 * Builds the query syntax tree from EDN values: whole queries, rule definitions, and single
 * clauses or bindings. A query comes as a map or a flat vector; both are reduced to an array of
 * section references, which parse_sections reads in a fixed order before passing the result to
 * validate. A Parser turns the forms into nodes and interns variables in the VarNames it was
 * given, so the sections of one query share their variables, while each rule has names of its own.
 * The first failure ends the parse and is returned as a value.
 */
#include "query/query_parser.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "query/query_validate.h"

namespace vornix_query::ast {

namespace {

using Items = std::span<const Edn>;

// Returns a bare std::unexpected, which converts to the QueryResult<T> of whichever function
// returns it.
std::unexpected<QueryError> fail(std::string message) {
  return std::unexpected(QueryError(QueryError::Parse{std::move(message)}));
}

bool is_symbol(const Edn& v, std::string_view text) {
  return v.is(Edn::Kind::Symbol) && v.as_symbol() == text;
}
// Also right for an empty symbol, where starts_with is false.
bool symbol_starts_with(const Edn& v, char c) {
  return v.is(Edn::Kind::Symbol) && v.as_symbol().starts_with(c);
}
bool is_seq(const Edn& v) { return v.is(Edn::Kind::List) || v.is(Edn::Kind::Vector); }
// A keyword without namespace: the key of a query section.
bool is_section_key(const Edn& v) { return v.is(Edn::Kind::Keyword) && !v.as_keyword().ns; }

// The elements of a List or Vector. REQUIRES: is_seq(v).
Items elems(const Edn& v) { return v.items(); }

// The four sections parse_query reads, in reading order.
enum Section : std::size_t { kFind, kWith, kIn, kWhere, kSections };
// Indexed by Section, so the order must match the enum; section_of casts the index back.
constexpr std::array<std::string_view, kSections> kSectionNames = {"find", "with", "in", "where"};

// Other keys, such as `:limit`, give nullopt, and both query forms then leave that section out
// without an error.
std::optional<Section> section_of(const Edn& key) {
  if (!is_section_key(key)) return std::nullopt;
  for (std::size_t i = 0; i < kSections; ++i) {
    if (key.as_keyword().name == kSectionNames[i]) return static_cast<Section>(i);
  }
  return std::nullopt;
}

// The first occurrence of each section: a map value to be checked, or the elements of a vector-form
// section, which are a vector by construction.
struct SectionRef {
  bool present = false;
  // Set for the map form only. Null tells parse_sections that `items` already holds the elements.
  const Edn* value = nullptr;
  // Views the caller's query without copying. It may be empty in a section that is present, as for
  // `:find` in `[:find :where]`.
  Items items;
};

// Recursive reader whose methods each take one form, or a run of forms, and return a node or the
// first error. Variables are interned as they are met, so a failed parse can leave names behind in
// the caller's VarNames. That VarNames is held by reference and must outlive the parser.
class Parser {
 public:
  explicit Parser(VarNames& names) : names_(names) {}

  QueryResult<VarId> var(const Edn& v) {
    // The whole symbol is interned, with its leading `?`.
    if (symbol_starts_with(v, '?')) return names_.intern(v.as_symbol());
    return fail("expected variable, got " + v.to_string());
  }

  QueryResult<std::vector<VarId>> vars(Items items) {
    std::vector<VarId> out;
    out.reserve(items.size());
    for (const Edn& e : items) {
      auto v = var(e);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(*v);
    }
    return out;
  }

  // Gives a Term and no QueryResult, so term and terms have no error to pass on, unlike var and
  // vars.
  Term term(const Edn& v) { return Term::parse(v, names_); }

  std::vector<Term> terms(Items items) {
    std::vector<Term> out;
    out.reserve(items.size());
    for (const Edn& e : items) out.push_back(term(e));
    return out;
  }

  // Tells four shapes apart: `?e .` is a Scalar, `[?e ...]` a Coll, `[?a ?b]` a Tuple, and
  // elements without an inner vector a Rel.
  QueryResult<FindSpec> find_spec(Items items) {
    // Tested first, since find_elems would refuse the `.` as a bad find element.
    if (items.size() == 2 && is_symbol(items[1], ".")) {
      auto e = find_elem(items[0]);
      if (!e) return std::unexpected(std::move(e.error()));
      return FindSpec{FindSpec::Scalar{std::move(*e)}};
    }
    if (items.empty()) return fail(":find requires at least one element");
    if (items.size() == 1 && items[0].is(Edn::Kind::Vector)) {
      Items inner = items[0].items();
      // Tested before the Tuple case. `[?a ?b ...]` has three items and fails here, as does a lone
      // `[...]` with one.
      if (!inner.empty() && is_symbol(inner.back(), "...")) {
        if (inner.size() != 2) return fail("collection find takes one element");
        auto e = find_elem(inner[0]);
        if (!e) return std::unexpected(std::move(e.error()));
        return FindSpec{FindSpec::Coll{std::move(*e)}};
      }
      auto es = find_elems(inner);
      if (!es) return std::unexpected(std::move(es.error()));
      return FindSpec{FindSpec::Tuple{std::move(*es)}};
    }
    auto es = find_elems(items);
    if (!es) return std::unexpected(std::move(es.error()));
    return FindSpec{FindSpec::Rel{std::move(*es)}};
  }

  QueryResult<std::vector<FindElem>> find_elems(Items items) {
    std::vector<FindElem> out;
    out.reserve(items.size());
    for (const Edn& e : items) {
      auto elem = find_elem(e);
      if (!elem) return std::unexpected(std::move(elem.error()));
      out.push_back(std::move(*elem));
    }
    return out;
  }

  QueryResult<FindElem> find_elem(const Edn& v) {
    if (symbol_starts_with(v, '?')) return FindElem{FindElem::Var{names_.intern(v.as_symbol())}};
    if (!v.is(Edn::Kind::List)) return fail("bad find element " + v.to_string());
    Items call = v.items();
    if (call.empty()) return fail("empty find call");
    if (!call[0].is(Edn::Kind::Symbol)) return fail("find call must start with a symbol");
    const std::string& name = call[0].as_symbol();
    // Matched by name ahead of the aggregate shapes; otherwise `(pull ?e)` would pass as an
    // aggregate called pull.
    if (name == "pull") {
      if (call.size() != 3) return fail("pull takes an entity variable and a pattern");
      auto e = var(call[1]);
      if (!e) return std::unexpected(std::move(e.error()));
      // The pattern is kept as raw EDN; its shape is not examined at this point.
      return FindElem{FindElem::Pull{*e, call[2]}};
    }
    // `(count ?x)` gives an Agg without a number and `(min 3 ?x)` one with 3. The function name is
    // taken as written, without checking that such an aggregate exists.
    if (call.size() == 2) {
      auto x = var(call[1]);
      if (!x) return std::unexpected(std::move(x.error()));
      return FindElem{FindElem::Agg{name, std::nullopt, *x}};
    }
    if (call.size() == 3 && call[1].is(Edn::Kind::Long)) {
      auto x = var(call[2]);
      if (!x) return std::unexpected(std::move(x.error()));
      return FindElem{FindElem::Agg{name, call[1].as_long(), *x}};
    }
    return fail("malformed aggregate (" + name + " \u2026)");
  }

  QueryResult<InSpec> in_spec(const Edn& v) {
    // A symbol that fits none of the three prefixes falls through to the error at the end.
    if (v.is(Edn::Kind::Symbol) && !v.as_symbol().empty()) {
      const std::string& text = v.as_symbol();
      if (text.starts_with('$')) return InSpec{InSpec::Db{text}};
      if (text == "%") return InSpec{InSpec::Rules{}};
      if (text.starts_with('?')) return InSpec{InSpec::Scalar{names_.intern(text)}};
    }
    if (v.is(Edn::Kind::Vector)) {
      Items items = v.items();
      if (!items.empty() && is_symbol(items.back(), "...")) {
        if (items.size() != 2) return fail("collection binding takes one variable");
        auto x = var(items[0]);
        if (!x) return std::unexpected(std::move(x.error()));
        return InSpec{InSpec::Coll{*x}};
      }
      // `[[?a ?b]]` is a Rel and `[?a ?b]` a Tuple. `[[?a] ?b]` has two items, so it goes to vars,
      // which refuses the inner vector.
      if (items.size() == 1 && items[0].is(Edn::Kind::Vector)) {
        auto xs = vars(items[0].items());
        if (!xs) return std::unexpected(std::move(xs.error()));
        return InSpec{InSpec::Rel{std::move(*xs)}};
      }
      auto xs = vars(items);
      if (!xs) return std::unexpected(std::move(xs.error()));
      return InSpec{InSpec::Tuple{std::move(*xs)}};
    }
    return fail("bad :in binding " + v.to_string());
  }

  QueryResult<BindTarget> target(const Edn& v) {
    // A blank interns nothing, so it adds no variable to the query.
    if (is_symbol(v, "_")) return BindTarget{BindTarget::Blank{}};
    if (symbol_starts_with(v, '?')) return BindTarget{BindTarget::Var{names_.intern(v.as_symbol())}};
    return fail("bad binding target " + v.to_string());
  }

  QueryResult<std::vector<BindTarget>> targets(Items items) {
    std::vector<BindTarget> out;
    out.reserve(items.size());
    for (const Edn& e : items) {
      auto t = target(e);
      if (!t) return std::unexpected(std::move(t.error()));
      out.push_back(*t);
    }
    return out;
  }

  // Reads the same shapes as in_spec, but the parts are targets, so `_` may stand inside a vector.
  // A bare `_` as the whole form is an error.
  QueryResult<Binding> binding(const Edn& v) {
    if (symbol_starts_with(v, '?')) return Binding{Binding::Scalar{names_.intern(v.as_symbol())}};
    if (!v.is(Edn::Kind::Vector)) return fail("bad binding form " + v.to_string());
    Items items = v.items();
    if (!items.empty() && is_symbol(items.back(), "...")) {
      if (items.size() != 2) return fail("collection binding takes one target");
      auto t = target(items[0]);
      if (!t) return std::unexpected(std::move(t.error()));
      return Binding{Binding::Coll{*t}};
    }
    if (items.size() == 1 && items[0].is(Edn::Kind::Vector)) {
      auto ts = targets(items[0].items());
      if (!ts) return std::unexpected(std::move(ts.error()));
      return Binding{Binding::Rel{std::move(*ts)}};
    }
    auto ts = targets(items);
    if (!ts) return std::unexpected(std::move(ts.error()));
    return Binding{Binding::Tuple{std::move(*ts)}};
  }

  QueryResult<Clause> clause(const Edn& v) {
    // Counts the levels of clause nesting on the way down; the guard keeps every later recursive
    // walk of the tree within a fixed depth.
    struct Level {
      std::size_t& depth;
      // `++d` yields the counter itself, so the reference binds to depth_ and the destructor
      // lowers it on each way out, errors included. Sibling clauses therefore do not add up.
      explicit Level(std::size_t& d) : depth(++d) {}
      ~Level() { --depth; }
    } level(depth_);
    // The clause has already been counted, so a depth of exactly kMaxClauseDepth passes. In `(not
    // (or (and [?e :a])))` the not is level 1, the or 2 and the pattern 3; `and` adds none,
    // because branches unwraps it without calling clause.
    if (depth_ > kMaxClauseDepth) {
      return fail("clauses nested deeper than " + std::to_string(kMaxClauseDepth));
    }
    if (v.is(Edn::Kind::List)) return list_clause(v.items());
    if (v.is(Edn::Kind::Vector)) return vector_clause(v.items());
    return fail("bad clause " + v.to_string());
  }

  QueryResult<Clauses> clauses(Items items) {
    Clauses out;
    out.reserve(items.size());
    for (const Edn& e : items) {
      auto c = clause(e);
      if (!c) return std::unexpected(std::move(c.error()));
      out.push_back(std::move(*c));
    }
    return out;
  }

  QueryResult<Clause> list_clause(Items items) {
    std::string src = "$";
    // An optional leading source replaces the default `$`: `($h not [?e :a])` is a Not on `$h`.
    // The span then starts at the head symbol.
    if (!items.empty() && symbol_starts_with(items[0], '$')) {
      src = items[0].as_symbol();
      items = items.subspan(1);
    }
    if (items.empty()) return fail("empty list clause");
    if (!items[0].is(Edn::Kind::Symbol)) return fail("list clause must start with a symbol");
    const std::string& head = items[0].as_symbol();
    Items rest = items.subspan(1);
    if (head == "or" || head == "or-join") {
      // Stays empty for a plain `or`, which keeps it distinct from `(or-join [] ...)`, where the
      // list is present but has no variables.
      std::optional<std::vector<VarId>> join;
      if (head == "or-join") {
        // The emptiness test must come before rest[0], and the is_seq test before elems, which
        // requires a list or vector.
        if (rest.empty() || !is_seq(rest[0])) return fail("or-join requires a variable vector");
        auto xs = vars(elems(rest[0]));
        if (!xs) return std::unexpected(std::move(xs.error()));
        join = std::move(*xs);
        rest = rest.subspan(1);
      }
      auto bs = branches(rest);
      if (!bs) return std::unexpected(std::move(bs.error()));
      return Clause{Clause::Or{std::move(src), std::move(join), std::move(*bs)}};
    }
    if (head == "not" || head == "not-join") {
      std::optional<std::vector<VarId>> join;
      if (head == "not-join") {
        if (rest.empty() || !is_seq(rest[0])) return fail(head + " requires a variable vector");
        auto xs = vars(elems(rest[0]));
        if (!xs) return std::unexpected(std::move(xs.error()));
        join = std::move(*xs);
        rest = rest.subspan(1);
      }
      // The remaining forms are one list of clauses here, whereas `or` makes each form a branch.
      auto cs = clauses(rest);
      if (!cs) return std::unexpected(std::move(cs.error()));
      return Clause{Clause::Not{std::move(src), std::move(join), std::move(*cs)}};
    }
    // branches strips `and` before clause sees it, so one that gets here stands outside an `or` or
    // directly inside another `and`.
    if (head == "and") return fail("(and \u2026) is only valid inside or");
    // Any other head is taken as a rule call, such as `(ancestor ?a ?b)`, without looking for a
    // rule of that name.
    return Clause{Clause::Rule{head, terms(rest)}};
  }

  // Gives one clause list per branch: `[?e :a] (and [?e :b] [?e :c])` becomes a list of one clause
  // and a list of two.
  QueryResult<std::vector<Clauses>> branches(Items items) {
    std::vector<Clauses> out;
    out.reserve(items.size());
    for (const Edn& e : items) {
      if (e.is(Edn::Kind::List) && !e.items().empty() && is_symbol(e.items()[0], "and")) {
        auto cs = clauses(Items(e.items()).subspan(1));
        if (!cs) return std::unexpected(std::move(cs.error()));
        out.push_back(std::move(*cs));
        continue;
      }
      auto c = clause(e);
      if (!c) return std::unexpected(std::move(c.error()));
      Clauses one;
      one.push_back(std::move(*c));
      out.push_back(std::move(one));
    }
    return out;
  }

  QueryResult<Clause> vector_clause(Items items) {
    // A list in first place makes this a call, so a data pattern cannot begin with a list.
    if (!items.empty() && items[0].is(Edn::Kind::List)) {
      Items call = items[0].items();
      if (call.empty()) return fail("empty call clause");
      if (!call[0].is(Edn::Kind::Symbol)) return fail("call must start with a symbol");
      std::string name = call[0].as_symbol();
      std::vector<Term> args = terms(call.subspan(1));
      // `[(> ?x 3)]` has no binding form and is a Pred; `[(+ ?x 1) ?y]` binds its result and is a
      // Fn.
      if (items.size() == 1) return Clause{Clause::Pred{std::move(name), std::move(args)}};
      if (items.size() > 2) return fail("function clause takes one binding form");
      auto b = binding(items[1]);
      if (!b) return std::unexpected(std::move(b.error()));
      return Clause{Clause::Fn{std::move(name), std::move(args), std::move(*b)}};
    }
    std::string src = "$";
    if (!items.empty() && symbol_starts_with(items[0], '$')) {
      src = items[0].as_symbol();
      items = items.subspan(1);
    }
    // Counted after the source is taken off, so `[$ ?e :a ?v ?t ?o]` with six items passes and
    // `[$]` alone fails.
    if (items.empty() || items.size() > 5) return fail("data pattern takes one to five positions");
    std::array<Term, 5> pos;
    // Positions left out at the end become blanks: `[?e :name]` fills two and blanks three.
    for (std::size_t i = 0; i < 5; ++i) pos[i] = i < items.size() ? term(items[i]) : Term{Term::Blank{}};
    return Clause{Clause::Pattern{std::move(src), std::move(pos[0]), std::move(pos[1]),
                                  std::move(pos[2]), std::move(pos[3]), std::move(pos[4])}};
  }

 private:
  VarNames& names_;
  // The number of clause calls now active, back to 0 once a top-level clause returns.
  std::size_t depth_ = 0;
};

// Reads `[(name [?req ...] ?var ...) clause ...]`, where the inner vector is optional.
QueryResult<RuleDef> parse_rule(const Edn& def) {
  if (!is_seq(def)) return fail("rule definition must be a vector");
  Items items = def.items();
  if (items.empty()) return fail("rule definition requires a head");
  if (!items[0].is(Edn::Kind::List)) return fail("rule head must be a list");
  Items head = items[0].items();
  if (head.empty()) return fail("rule head requires a name");
  if (!head[0].is(Edn::Kind::Symbol)) return fail("rule name must be a symbol");
  RuleDef rule;
  rule.name = head[0].as_symbol();
  // Bound to this rule's own names, so `?x` in one rule has nothing to do with `?x` in another or
  // in the query. The rule must exist before the parser that refers to it.
  Parser p(rule.names);
  Items further = head.subspan(1);
  // Only a vector directly after the name counts as the required variables: `(reach [?a] ?b)`
  // requires ?a and lists ?b in `vars`. A vector further on reaches p.vars and fails as a
  // non-variable.
  if (!further.empty() && further[0].is(Edn::Kind::Vector)) {
    auto req = p.vars(further[0].items());
    if (!req) return std::unexpected(std::move(req.error()));
    rule.required = std::move(*req);
    further = further.subspan(1);
  }
  auto vs = p.vars(further);
  if (!vs) return std::unexpected(std::move(vs.error()));
  rule.vars = std::move(*vs);
  auto body = p.clauses(items.subspan(1));
  if (!body) return std::unexpected(std::move(body.error()));
  rule.body = std::move(*body);
  return rule;
}

// Reads the sections in their fixed order; a section's value is checked only when its turn comes,
// so that the first fault in that order is the one reported.
QueryResult<Query> parse_sections(const std::array<SectionRef, kSections>& sections) {
  auto items_of = [&](Section s, const char* not_vector) -> QueryResult<Items> {
    const SectionRef& ref = sections[s];
    // In the vector form the elements are already a span; only a map value still needs its kind
    // checked.
    if (ref.value == nullptr) return ref.items;
    if (!is_seq(*ref.value)) return fail(not_vector);
    return elems(*ref.value);
  };

  Query q;
  // One parser serves all sections, so `?e` in :find and `?e` in :where are interned in the same
  // q.names.
  Parser p(q.names);
  if (!sections[kFind].present) return fail("query requires :find");
  auto find = items_of(kFind, ":find must be a vector");
  if (!find) return std::unexpected(std::move(find.error()));
  auto spec = p.find_spec(*find);
  if (!spec) return std::unexpected(std::move(spec.error()));
  q.find = std::move(*spec);

  if (sections[kWith].present) {
    auto with = items_of(kWith, ":with must be a vector");
    if (!with) return std::unexpected(std::move(with.error()));
    auto xs = p.vars(*with);
    if (!xs) return std::unexpected(std::move(xs.error()));
    q.with = std::move(*xs);
  }

  if (sections[kIn].present) {
    auto in = items_of(kIn, ":in must be a vector");
    if (!in) return std::unexpected(std::move(in.error()));
    q.in.reserve(in->size());
    for (const Edn& e : *in) {
      auto spec_in = p.in_spec(e);
      if (!spec_in) return std::unexpected(std::move(spec_in.error()));
      q.in.push_back(std::move(*spec_in));
    }
  } else {
    // Without :in the query has one input, the database `$`, which is also the source clauses
    // default to. A written :in replaces this, so `:in ?x` adds no `$` by itself.
    q.in.push_back(InSpec{InSpec::Db{"$"}});
  }

  if (sections[kWhere].present) {
    auto where = items_of(kWhere, ":where must be a vector");
    if (!where) return std::unexpected(std::move(where.error()));
    auto cs = p.clauses(*where);
    if (!cs) return std::unexpected(std::move(cs.error()));
    q.where = std::move(*cs);
  }

  // Runs last, when it can see the whole query, including a defaulted :in.
  auto valid = validate(q);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return q;
}

// Walks the elements of a vector query once and notes where each section read begins and ends.
// This is what sorting the regrouped map stably and taking the first pair of each key yields.
QueryResult<std::array<SectionRef, kSections>> vector_sections(Items items) {
  std::array<SectionRef, kSections> out;
  // No section is marked present, so parse_sections reports the missing :find.
  if (items.empty()) return out;
  if (!is_section_key(items[0])) return fail("vector query must start with a keyword");
  std::optional<Section> open;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    // Only the first occurrence is stored; the elements of a repeated section are dropped.
    if (open && !out[*open].present) {
      out[*open].present = true;
      out[*open].items = items.subspan(start, end - start);
    }
  };
  // In `[:find ?e :where [?e :a]]` the key at 2 closes :find as one element from index 1, and the
  // end at 4 closes :where as one element from index 3.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!is_section_key(items[i])) continue;
    close(i);
    // An unknown key leaves `open` empty, so the next close discards the elements after it and
    // they do not run into the section before.
    open = section_of(items[i]);
    start = i + 1;
  }
  // The last section has no key after it to close it.
  close(items.size());
  return out;
}

}  // namespace

QueryResult<Query> parse_query(const Edn& query) {
  if (query.is(Edn::Kind::Map)) {
    std::array<SectionRef, kSections> sections;
    for (const auto& [key, value] : query.pairs()) {
      auto s = section_of(key);
      // The first pair of a section wins, as in the vector form. `value` refers into the query, so
      // its address stays good while the query lives, and its kind is left to parse_sections.
      if (s && !sections[*s].present) sections[*s] = SectionRef{true, &value, {}};
    }
    return parse_sections(sections);
  }
  if (query.is(Edn::Kind::Vector)) {
    auto sections = vector_sections(query.items());
    if (!sections) return std::unexpected(std::move(sections.error()));
    return parse_sections(*sections);
  }
  return fail("query must be a map or vector");
}

QueryResult<std::vector<RuleDef>> parse_rules(std::span<const Edn> definitions) {
  std::vector<RuleDef> out;
  out.reserve(definitions.size());
  for (const Edn& def : definitions) {
    // Each definition is read on its own; one failure discards the rules already parsed.
    auto rule = parse_rule(def);
    if (!rule) return std::unexpected(std::move(rule.error()));
    out.push_back(std::move(*rule));
  }
  return out;
}

QueryResult<Clause> parse_clause(const Edn& clause, VarNames& names) {
  // A fresh parser starts its depth count at 0, while interned variables stay in the caller's
  // `names`.
  return Parser(names).clause(clause);
}
QueryResult<FindElem> parse_find_elem(const Edn& elem, VarNames& names) {
  return Parser(names).find_elem(elem);
}
QueryResult<InSpec> parse_in_spec(const Edn& binding, VarNames& names) {
  return Parser(names).in_spec(binding);
}
QueryResult<Binding> parse_binding(const Edn& binding, VarNames& names) {
  return Parser(names).binding(binding);
}
QueryResult<VarId> expect_var(const Edn& value, VarNames& names) { return Parser(names).var(value); }

QueryResult<Edn> normalize_to_map(const Edn& vector_query) {
  if (!vector_query.is(Edn::Kind::Vector)) return fail("query must be a map or vector");
  Items items = vector_query.items();
  // Besides rejecting the form, this ensures that the loop has a pair before it calls
  // pairs.back().
  if (!items.empty() && !is_section_key(items[0])) {
    return fail("vector query must start with a keyword");
  }
  Edn::Pairs pairs;
  for (const Edn& e : items) {
    if (is_section_key(e)) {
      // Each key opens a new vector: `[:find ?e :in $ ?x]` gives `:find [?e]` and `:in [$ ?x]`.
      // Unknown section keys are kept here, unlike in vector_sections.
      pairs.emplace_back(e, Edn::make_vector({}));
    } else {
      pairs.back().second.items().push_back(e);
    }
  }
  // Stability keeps repeated keys in the order they were written, so the first occurrence comes
  // first among its equals.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Edn::Pair& a, const Edn::Pair& b) { return a.first < b.first; });
  return Edn::make_map(std::move(pairs));
}

}  // namespace vornix_query::ast
