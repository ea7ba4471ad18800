// Rule evaluation against a literal evaluator written here: naive passes at the top level, every
// nested call evaluated again wherever it is reached, recursion cut only by the calls in progress,
// and a call under not run to its own fixpoint before the not reads it. The engine skips work that
// cannot change a result, so it must give the same rows, or fail with the same error, and visit
// no more datoms and need no larger budget, whether it walks closures or not. Graphs and rules are
// small and random, with negation over recursive rules and calls of the wrong arity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

using Edges = std::set<std::pair<int, int>>;

// A call's argument: a variable, "_" the blank, or digits naming a node.
bool is_node(const std::string& arg) {
  return !arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]));
}

std::string arg_text(const std::string& arg) {
  return is_node(arg) ? "#eid " + std::to_string(user_id(std::stoul(arg)).value) : arg;
}

// [?x :g/edge ?y], a call (name ?x ?y), not over a clause list, or [(!= ?x ?y)].
struct Clause {
  enum class Kind { Edge, Call, Not, Neq } kind;
  std::string name;               // of the rule called
  std::vector<std::string> args;  // variables, or "_"; a call may have other than two
  std::vector<Clause> body;       // of a not

  std::string text() const {
    switch (kind) {
      case Kind::Edge: return "[" + args[0] + " :g/edge " + args[1] + "]";  // no constants
      case Kind::Call: {
        std::string s = "(" + name;
        for (const std::string& a : args) s += " " + arg_text(a);
        return s + ")";
      }
      case Kind::Not: {
        std::string s = "(not";
        for (const Clause& c : body) s += " " + c.text();
        return s + ")";
      }
      case Kind::Neq: return "[(!= " + args[0] + " " + args[1] + ")]";
    }
    return {};
  }
};

struct Def {
  std::string name;
  std::vector<Clause> body;
  std::vector<std::string> head = {"?a", "?b"};  // distinct variables
};

std::string clauses_text(const std::vector<Clause>& cs) {
  std::string s;
  for (const Clause& c : cs) s += " " + c.text();
  return s;
}

std::string rules_text(const std::vector<Def>& defs) {
  std::string s = "[";
  for (const Def& d : defs) {
    s += "[(" + d.name;
    for (const std::string& v : d.head) s += " " + v;
    s += ")" + clauses_text(d.body) + "]";
  }
  return s + "]";
}

vornix_db::Db graph_db(const Edges& edges) {
  TinyDb t;
  t.attr("g/edge", ValueType::Ref, false, true);
  for (auto [u, v] : edges) t.add(user_id(u), "g/edge", Value::make_ref(user_id(v)));
  return t.build();
}

// The rule evaluation of the query engine's definition, taken literally. Every clause list is
// ordered as the planner does: repeatedly the cheapest clause left, by class (a comparison of
// bound variables, then patterns by the database's estimate, then calls, then nots and comparisons
// with an unbound variable), the earliest of equal costs. Nodes are numbers that order as their
// entities do.
class Literal {
 public:
  // Naive evaluation is exponential in the paths of a cyclic graph; cases past this are skipped.
  static constexpr std::uint64_t kMaxVisited = 20'000;

  using Row = std::map<std::string, int>;
  using Rows = std::vector<Row>;
  using Key = std::pair<std::string, std::vector<std::optional<int>>>;
  // The error that ended the evaluation.
  struct Failure {
    std::string text;
  };

  Literal(Edges edges, const std::vector<Def>& defs) : edges_(std::move(edges)) {
    for (const Def& d : defs) rules_[d.name].push_back(&d);
    std::set<int> from, to;
    for (auto [u, v] : edges_) {
      from.insert(u);
      to.insert(v);
    }
    const auto per = [&](std::size_t distinct) {
      return std::max<std::size_t>(edges_.size() / std::max<std::size_t>(distinct, 1), 1);
    };
    by_entity_ = per(from.size());
    by_value_ = per(to.size());
  }

  std::uint64_t visited = 0;
  // Calls made at the top level.
  std::uint64_t top_calls = 0;
  // Top-level passes that added tuples: each costs a unit of fuel.
  std::uint64_t units = 0;
  // Set when the evaluation visited more datoms than it may; what it returns then means nothing.
  bool gave_up = false;

  Rows eval(const std::vector<Clause>& clauses, Rows rows) {
    if (clauses.empty()) return rows;
    std::vector<const Clause*> order;
    std::set<std::string> bound;
    for (const auto& [var, value] : rows.front()) {
      if (std::all_of(rows.begin(), rows.end(), [&](const Row& r) { return r.contains(var); })) bound.insert(var);
    }
    std::vector<const Clause*> left;
    for (const Clause& c : clauses) left.push_back(&c);
    while (!left.empty()) {
      auto cheapest = std::min_element(left.begin(), left.end(), [&](const Clause* x, const Clause* y) {
        return cost(*x, bound) < cost(*y, bound);
      });
      if ((*cheapest)->kind != Clause::Kind::Not) {
        for (const std::string& a : (*cheapest)->args) bound.insert(a);
      }
      order.push_back(*cheapest);
      left.erase(cheapest);
    }
    for (const Clause* c : order) {
      Rows out;
      switch (c->kind) {
        case Clause::Kind::Edge: out = edge(*c, rows); break;
        case Clause::Kind::Call: out = call(*c, rows); break;
        case Clause::Kind::Neq:
          for (const Row& r : rows) {
            if (r.at(c->args[0]) != r.at(c->args[1])) out.push_back(r);
          }
          break;
        case Clause::Kind::Not:
          for (const Row& r : rows) {
            const bool outer = std::exchange(not_body_, true);
            const bool holds = eval(c->body, {r}).empty();
            not_body_ = outer;
            if (holds) out.push_back(r);
          }
          break;
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      rows = std::move(out);
      if (rows.empty()) break;
    }
    return rows;
  }

 private:
  // The planner's cost: a class, then for an edge pattern the estimate of the datoms it matches.
  std::pair<int, std::size_t> cost(const Clause& c, const std::set<std::string>& bound) const {
    const auto is_bound = [&](const std::string& a) { return is_node(a) || bound.contains(a); };
    switch (c.kind) {
      case Clause::Kind::Edge:
        if (edges_.empty()) return {1, is_bound(c.args[0]) ? 0 : 1};
        return {1, is_bound(c.args[0]) ? by_entity_ : is_bound(c.args[1]) ? by_value_ : edges_.size()};
      case Clause::Kind::Call: return {2, 0};
      case Clause::Kind::Neq: return {is_bound(c.args[0]) && is_bound(c.args[1]) ? 0 : 3, 0};
      case Clause::Kind::Not: return {3, 0};
    }
    return {};
  }

  static std::optional<int> get(const Row& r, const std::string& var) {
    if (is_node(var)) return std::stoi(var);
    auto it = r.find(var);
    if (it == r.end()) return std::nullopt;
    return it->second;
  }

  // Joins the row with a tuple at the clause's variables; false when a bound one differs.
  static bool join(Row& r, const std::vector<std::string>& vars, const std::vector<int>& values) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (vars[k] == "_" || is_node(vars[k])) continue;
      auto [it, fresh] = r.emplace(vars[k], values[k]);
      if (!fresh && it->second != values[k]) return false;
    }
    return true;
  }

  Rows edge(const Clause& c, const Rows& rows) {
    Rows out;
    if (visited > kMaxVisited) gave_up = true;
    if (gave_up) return out;
    for (const Row& r : rows) {
      const auto e = c.args[0] == "_" ? std::nullopt : get(r, c.args[0]);
      const auto v = c.args[1] == "_" ? std::nullopt : get(r, c.args[1]);
      for (auto [x, y] : edges_) {
        if ((e && *e != x) || (v && *v != y)) continue;
        ++visited;  // the scan's prefix fixes every bound position
        Row copy = r;
        if (join(copy, c.args, {x, y})) out.push_back(std::move(copy));
      }
    }
    return out;
  }

  Rows call(const Clause& c, const Rows& rows) {
    Rows out;
    // A call at the top level runs passes to its fixpoint; so does one that a not reads, with the
    // calls in progress further out cut as anywhere.
    const bool under_not = std::exchange(not_body_, false);
    for (const Row& r : rows) {
      Key key{c.name, {}};
      for (const std::string& a : c.args) key.second.push_back(a == "_" ? std::nullopt : get(r, a));
      if (gave_up) break;
      if (stack_.empty()) {
        ++top_calls;
        for (;;) {
          changed_ = false;
          once(key);
          if (!changed_) break;
          ++units;
        }
      } else if (under_not) {
        const bool outer = changed_;
        bool any = false;
        for (;;) {
          changed_ = false;
          once(key);
          any = any || changed_;
          if (!changed_ || gave_up) break;
        }
        changed_ = outer || any;
      } else {
        once(key);
      }
      const std::set<std::vector<int>> tuples = table_[key];
      for (const std::vector<int>& t : tuples) {
        Row copy = r;
        if (join(copy, c.args, t)) out.push_back(std::move(copy));
      }
    }
    not_body_ = under_not;
    return out;
  }

  void once(const Key& key) {
    if (std::find(stack_.begin(), stack_.end(), key) != stack_.end()) return;
    stack_.push_back(key);
    for (const Def* d : rules_.at(key.first)) {
      const std::size_t n = d->head.size();
      if (key.second.size() != n) {
        throw Failure{"arity error: rule " + key.first + " expects " + std::to_string(n) + " arguments"};
      }
      Row head;
      for (std::size_t k = 0; k < n; ++k) {
        if (key.second[k]) head[d->head[k]] = *key.second[k];
      }
      for (const Row& r : eval(d->body, {head})) {
        std::vector<int> tuple;
        for (const std::string& v : d->head) {
          auto it = r.find(v);
          if (it == r.end()) throw Failure{"unbound variable " + v};
          tuple.push_back(it->second);
        }
        if (table_[key].insert(std::move(tuple)).second) changed_ = true;
      }
    }
    stack_.pop_back();
  }

  Edges edges_;
  std::size_t by_entity_ = 1;  // edges per distinct source
  std::size_t by_value_ = 1;   // edges per distinct target
  std::map<std::string, std::vector<const Def*>> rules_;
  std::map<Key, std::set<std::vector<int>>> table_;
  std::vector<Key> stack_;
  bool changed_ = false;
  bool not_body_ = false;
};

struct Outcome {
  std::set<std::vector<std::int64_t>> rows;
  std::string error;  // the text of the error that ended the query, if one did
  std::uint64_t visited = 0;
  std::uint64_t fuel = 0;  // the least budget that completes the query
  bool gave_up = false;
  exec::PathCounts paths;  // the engine's
  std::uint64_t top_calls = 0;  // the literal evaluation's
};

// The rows of [:find ?a ?b :in $ % :where ...] by the engine, as entity ids.
QueryResult<QueryOutput> run_engine(const Edges& edges, const std::vector<Def>& defs,
                                    const std::vector<Clause>& where, ExecOptions options = {}) {
  const vornix_db::Db db = graph_db(edges);
  return run_on(db, "[:find ?a ?b :in $ % :where" + clauses_text(where) + "]", {rules_text(defs)},
                std::move(options));
}

ExecOptions walking(bool walk) {
  ExecOptions o;
  o.closure_walk = walk;
  return o;
}

Outcome engine_rows(const Edges& edges, const std::vector<Def>& defs,
                    const std::vector<Clause>& where, bool walk = true) {
  auto r = run_engine(edges, defs, where, walking(walk));
  if (!r) return {{}, r.error().to_string()};
  Outcome out{{}, {}, r->visited};
  out.paths = r->paths;
  for (const Edn& row : r->result.items()) {
    out.rows.insert({row.items()[0].as_long(), row.items()[1].as_long()});
  }
  return out;
}

Outcome literal_rows(const Edges& edges, const std::vector<Def>& defs,
                     const std::vector<Clause>& where) {
  Literal lit(edges, defs);
  Outcome out;
  try {
    for (const Literal::Row& r : lit.eval(where, {Literal::Row{}})) {
      out.rows.insert({static_cast<std::int64_t>(user_id(r.at("?a")).value),
                       static_cast<std::int64_t>(user_id(r.at("?b")).value)});
    }
  } catch (const Literal::Failure& f) {
    out.error = f.text;
  }
  out.visited = lit.visited;
  out.fuel = lit.visited + lit.units;
  out.gave_up = lit.gave_up;
  out.top_calls = lit.top_calls;
  return out;
}

Clause edge(std::string x, std::string y) {
  return {Clause::Kind::Edge, "", {std::move(x), std::move(y)}, {}};
}
Clause call(std::string rule, std::string x, std::string y) {
  return {Clause::Kind::Call, std::move(rule), {std::move(x), std::move(y)}, {}};
}
Clause negate(std::vector<Clause> body) { return {Clause::Kind::Not, "", {}, std::move(body)}; }

// The engine, walking closures or not, against the literal evaluation: the same rows or the same
// error, no more datoms visited, and the literal evaluation's least budget enough. Returns the
// literal outcome with the paths the walking engine took.
Outcome expect_no_worse(const Edges& edges, const std::vector<Def>& defs,
                        const std::vector<Clause>& where) {
  Outcome literal = literal_rows(edges, defs, where);
  if (literal.gave_up) return literal;
  for (bool walk : {true, false}) {
    SCOPED_TRACE(walk ? "walked" : "by definitions");
    const Outcome ours = engine_rows(edges, defs, where, walk);
    EXPECT_EQ(ours.error, literal.error);
    EXPECT_EQ(ours.rows, literal.rows);
    if (walk) {
      literal.paths = ours.paths;
    } else {
      EXPECT_EQ(ours.paths.walk_forward + ours.paths.walk_backward, 0u);
    }
    if (!literal.error.empty()) continue;
    EXPECT_LE(ours.visited, literal.visited);
    ExecOptions enough = walking(walk);
    enough.fuel = literal.fuel;
    auto run = run_engine(edges, defs, where, std::move(enough));
    EXPECT_TRUE(run) << show(run);
  }
  return literal;
}

// Every edge of the graph 1->2, 1->3, 2->4, 3->2, 4->1 lies on a cycle, so no edge is unreachable
// backwards, whatever the nodes are called: the call order, and so which calls are in progress
// when another is reached, changes with the labels. Written left-recursively, the closure under
// the not is complete only after passes of its own.
TEST(RuleFixpoint, NegatedReachabilityHoldsUnderEveryLabeling) {
  const std::vector<Clause> where = {call("unreach", "?a", "?b")};
  const Def unreach = {"unreach", {edge("?a", "?b"), negate({call("reach", "?b", "?a")})}};
  const std::vector<Def> right = {
      {"reach", {edge("?a", "?b")}}, {"reach", {edge("?a", "?c"), call("reach", "?c", "?b")}}, unreach};
  const std::vector<Def> left = {
      {"reach", {edge("?a", "?b")}}, {"reach", {call("reach", "?a", "?c"), edge("?c", "?b")}}, unreach};
  std::array<int, 4> label = {1, 2, 3, 4};
  int labelings = 0;
  do {
    Edges edges;
    for (auto [u, v] : {std::pair{1, 2}, {1, 3}, {2, 4}, {3, 2}, {4, 1}}) {
      edges.insert({label[u - 1], label[v - 1]});
    }
    for (const std::vector<Def>* defs : {&right, &left}) {
      SCOPED_TRACE(::testing::Message() << "labels " << label[0] << label[1] << label[2]
                                        << label[3] << " " << rules_text(*defs));
      EXPECT_TRUE(expect_no_worse(edges, *defs, where).rows.empty());
    }
    ++labelings;
  } while (std::next_permutation(label.begin(), label.end()));
  EXPECT_EQ(labelings, 24);
}

// Calls repeated at the top level, each row its own key, and closures under not, over a chain, a
// ring and diamonds, in rule sets with and without negation.
TEST(RuleFixpoint, RepeatedAndLinearCallsChargeNoMoreThanThePasses) {
  const Edges chain = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
  const Edges ring = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 1}};
  const Edges diamonds = {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
  const std::vector<Def> reach = {{"reach", {edge("?a", "?b")}},
                                  {"reach", {edge("?a", "?c"), call("reach", "?c", "?b")}}};
  std::vector<Def> with_negation = reach;
  with_negation.push_back({"one-way", {edge("?a", "?b"), negate({edge("?b", "?a")})}});
  const std::vector<std::vector<Clause>> wheres = {
      // every row calls the same key
      {edge("?a", "?y"), call("reach", "1", "?b")},
      {edge("?a", "_"), call("reach", "2", "?b")},
      // each row its own key, the calls further down shared
      {edge("?a", "?y"), call("reach", "?y", "?b")},
      {edge("?a", "?b"), negate({call("reach", "?b", "1")})},
      {edge("?a", "?b"), negate({call("reach", "?b", "?a")}), call("reach", "?a", "_")},
  };
  for (const Edges& edges : {chain, ring, diamonds}) {
    for (const std::vector<Def>* defs : {&std::as_const(with_negation), &reach}) {
      for (const std::vector<Clause>& where : wheres) {
        SCOPED_TRACE(rules_text(*defs) + " over " + std::to_string(edges.size()) + " edges, where" +
                     clauses_text(where));
        EXPECT_FALSE(expect_no_worse(edges, *defs, where).gave_up);
      }
    }
  }
}

class Generator {
 public:
  // Every other seed writes no negation.
  explicit Generator(std::uint64_t seed) : rng_(seed), negation_(seed % 2 == 0) {}

  Edges graph() {
    const int nodes = 3 + below(2);
    Edges edges;
    for (int u = 1; u <= nodes; ++u) {
      for (int v = 1; v <= nodes; ++v) {
        if (below(100) < (u == v ? 8 : 35)) edges.insert({u, v});
      }
    }
    return edges;
  }

  std::vector<Def> rules() {
    std::vector<Def> defs;
    const int names = 1 + below(3);
    for (int n = 0; n < names; ++n) {
      const int alternatives = 1 + below(2);
      // Each rule's first definition is a base case over edges, so most rules find something.
      defs.push_back({name(n), {edge(var(), var())}});
      fix_head(defs.back().body);
      for (int k = 0; k < alternatives; ++k) defs.push_back({name(n), body(names, true)});
    }
    return defs;
  }

  std::vector<Clause> where(int names) { return body(names, false); }

 private:
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  static std::string name(int n) { return "r" + std::to_string(n); }
  std::string var() {
    static const std::array<const char*, 7> vars = {"?a", "?a", "?b", "?b", "?c", "?c", "_"};
    return vars[below(7)];
  }

  // A pattern or not, calls and nots over ?a ?b ?c, with ?a and ?b bound by a positive clause.
  std::vector<Clause> body(int names, bool wrong_arity) {
    std::vector<Clause> cs;
    if (below(3) > 0) cs.push_back(edge(var(), var()));
    const int calls = 1 + below(2);
    for (int k = 0; k < calls; ++k) cs.push_back(call(name(below(names)), var(), var()));
    if (negation_ && below(2) == 0) {
      std::vector<Clause> inner = {call(name(below(names)), var(), var())};
      if (below(3) == 0) inner.push_back(edge(var(), var()));
      cs.push_back(negate(std::move(inner)));
    }
    fix_head(cs);
    // Now and then, in a rule, a call of the wrong arity, which fails wherever a row reaches it.
    // (The query's :find needs its ?a and ?b, which such a call may no longer bind.)
    if (wrong_arity && below(8) == 0) {
      for (Clause& c : cs) {
        if (c.kind != Clause::Kind::Call) continue;
        if (below(2) == 0) {
          c.args.pop_back();
        } else {
          c.args.push_back(var());
        }
        break;
      }
    }
    return cs;
  }

  // Binds ?a and ?b in a positive clause when none does: a head variable left unbound is an
  // error, which this test does not compare.
  void fix_head(std::vector<Clause>& cs) {
    for (const char* v : {"?a", "?b"}) {
      bool bound = false;
      for (const Clause& c : cs) {
        const bool positive = c.kind != Clause::Kind::Not;
        if (positive && std::find(c.args.begin(), c.args.end(), v) != c.args.end()) bound = true;
      }
      if (bound) continue;
      Clause& target = cs[static_cast<std::size_t>(below(static_cast<int>(cs.size())))];
      Clause& positive = target.kind == Clause::Kind::Not ? cs.front() : target;
      std::string& slot = positive.args[static_cast<std::size_t>(below(2))];
      if (slot == "?a" || slot == "?b") {
        positive.args[slot == positive.args[0] ? 1 : 0] = v;
      } else {
        slot = v;
      }
    }
  }

  std::mt19937_64 rng_;
  bool negation_;
};

TEST(RuleFixpoint, EngineMatchesTheLiteralEvaluation) {
  int with_rows = 0, failing = 0, skipped = 0;
  for (std::uint64_t seed = 1; seed <= 500; ++seed) {
    Generator g(seed);
    const Edges edges = g.graph();
    const std::vector<Def> defs = g.rules();
    int names = 0;
    for (const Def& d : defs) names = std::max(names, std::stoi(d.name.substr(1)) + 1);
    const std::vector<Clause> where = g.where(names);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << rules_text(defs) << " where"
                                      << clauses_text(where));
    const Outcome literal = expect_no_worse(edges, defs, where);
    if (literal.gave_up) {
      ++skipped;
    } else if (!literal.error.empty()) {
      ++failing;
    } else if (!literal.rows.empty()) {
      ++with_rows;
    }
  }
  // The cases exercise something: most finish and find rows, and some fail on their arity.
  EXPECT_LT(skipped, 150);
  EXPECT_GT(with_rows, 100);
  EXPECT_GT(failing, 10);
}

// Rules of the closure's shape, r(a, b) <- step(a, c), r(c, b), with two or three arguments, some
// kept and the others moved, base definitions and steps of one to three patterns, calls of a
// helper rule (edges either way), comparisons and nots, and calls of every argument kind: walked
// where the shape allows it, evaluated by definitions elsewhere.
class WalkGenerator {
 public:
  // How the recursive calls depart from the plain shape.
  enum class Variant {
    Plain,
    Repeated,    // one variable at two moving positions
    Constant,    // a node at a moving position
    Blank,       // _ at a moving position
    KeptInStep,  // a kept argument's variable read by the step's patterns
  };

  explicit WalkGenerator(std::uint64_t seed) : rng_(seed) {}

  Edges graph() {
    const int nodes = 3 + below(3);
    Edges edges;
    for (int u = 1; u <= nodes; ++u) {
      for (int v = 1; v <= nodes; ++v) {
        if (below(100) < (u == v ? 8 : 30)) edges.insert({u, v});
      }
    }
    return edges;
  }

  // The rule "w" and the clause list that calls it.
  void next() {
    const std::size_t n = 2 + static_cast<std::size_t>(below(2));
    head_ = {"?a", "?b", "?e"};
    head_.resize(n);
    moving_.clear();
    while (moving_.empty()) {
      for (std::size_t k = 0; k < n; ++k) {
        if (below(2) == 0) moving_.push_back(k);
      }
    }
    const std::size_t kept = n - moving_.size();
    variant = static_cast<Variant>(below(7) < 3 ? 0 : below(5));
    if ((variant == Variant::Repeated && moving_.size() < 2) || (variant == Variant::KeptInStep && kept == 0)) {
      variant = Variant::Plain;
    }
    defs.clear();
    step_not = false;
    helper_ = below(3) == 0;
    for (int d = 0, bases = 1 + below(2); d < bases; ++d) defs.push_back({"w", base(), head_});
    for (int d = 0, steps = 1 + below(2); d < steps; ++d) defs.push_back({"w", step(), head_});
    if (below(2) == 0) std::swap(defs.front(), defs.back());
    if (helper_) {
      defs.push_back({"h", {edge("?a", "?b")}});
      defs.push_back({"h", {edge("?b", "?a")}});
    }
    call_query();
  }

  Variant variant = Variant::Plain;
  std::vector<Def> defs;
  std::vector<Clause> where;
  // Whether the query's call binds every moving argument, or none: only then can it be walked.
  bool moving_all_bound = false;
  bool moving_all_free = false;
  // A step holds a not: walked only backwards.
  bool step_not = false;

 private:
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  std::string node() { return std::to_string(1 + below(4)); }

  // Links two variables by an edge either way, by two edges through a fresh variable, or by the
  // helper; now and then also compares them or asks for no edge between them.
  void link(std::vector<Clause>& cs, const std::string& x, const std::string& y, bool in_step = false) {
    if (below(5) == 0) cs.push_back({Clause::Kind::Neq, "", {x, y}, {}});
    if (below(5) == 0) {
      cs.push_back(negate({edge(y, x)}));
      step_not = step_not || in_step;
    }
    if (helper_ && below(2) == 0) {
      cs.push_back(call("h", x, y));
    } else if (below(3) == 0) {
      const std::string via = "?v" + std::to_string(fresh_++);
      cs.push_back(below(2) == 0 ? edge(x, via) : edge(via, x));
      cs.push_back(below(2) == 0 ? edge(via, y) : edge(y, via));
    } else {
      cs.push_back(below(2) == 0 ? edge(x, y) : edge(y, x));
    }
  }

  // Patterns that bind every head variable.
  std::vector<Clause> base() {
    std::vector<Clause> cs;
    for (std::size_t k = 1; k < head_.size(); ++k) link(cs, head_[static_cast<std::size_t>(below(static_cast<int>(k)))], head_[k]);
    return cs;
  }

  // Patterns from each moving head variable to the call's variable there, then the call.
  std::vector<Clause> step() {
    std::vector<Clause> cs;
    std::vector<std::string> args = head_;
    for (std::size_t j = 0; j < moving_.size(); ++j) args[moving_[j]] = "?m" + std::to_string(j);
    switch (variant) {
      case Variant::Plain:
      case Variant::KeptInStep: break;
      case Variant::Repeated: args[moving_[1]] = args[moving_[0]]; break;
      case Variant::Constant: args[moving_.back()] = node(); break;
      case Variant::Blank: args[moving_.back()] = "_"; break;
    }
    for (std::size_t k : moving_) {
      if (args[k].starts_with("?")) link(cs, head_[k], args[k], true);
    }
    if (variant == Variant::Constant || variant == Variant::Blank) link(cs, head_[moving_.back()], "?m9", true);
    if (variant == Variant::KeptInStep) {
      for (std::size_t k = 0; k < head_.size(); ++k) {
        if (std::find(moving_.begin(), moving_.end(), k) == moving_.end()) {
          link(cs, head_[k], head_[moving_.front()], true);
          break;
        }
      }
    }
    cs.push_back({Clause::Kind::Call, "w", std::move(args), {}});
    return cs;
  }

  // (w ...) with ?a and ?b among its arguments or bound by a pattern before it; each moving
  // argument bound (a node, or a variable the pattern binds) or free.
  void call_query() {
    where.clear();
    std::vector<std::string> args(head_.size());
    const bool bind_moving = below(2) == 0;
    const bool pattern = below(2) == 0;
    std::vector<std::string> pool = {"?a", "?b"};
    for (std::size_t k = 0; k < args.size(); ++k) {
      const bool moving = std::find(moving_.begin(), moving_.end(), k) != moving_.end();
      const bool bound = moving ? bind_moving : below(3) == 0;
      if (bound) {
        args[k] = pattern && below(2) == 0 ? "?x" : node();
      } else if (!pool.empty()) {
        args[k] = pool.front();
        pool.erase(pool.begin());
      } else {
        args[k] = below(2) == 0 ? "_" : "?a";
      }
    }
    for (const std::string& v : pool) where.push_back(edge(v, "?x"));
    if (pattern && where.empty()) where.push_back(edge("?x", "?y"));
    where.push_back({Clause::Kind::Call, "w", args, {}});
    moving_all_bound = bind_moving;
    moving_all_free = !bind_moving;
    // ?x is bound only where a pattern binds it.
    for (std::string& a : where.back().args) {
      if (a == "?x" && !pattern && pool.empty()) a = node();
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> head_;
  std::vector<std::size_t> moving_;
  int fresh_ = 0;
  bool helper_ = false;
};

// Where the shape allows a walk, the call is walked (forwards when its moving arguments are
// bound, backwards when they are free); where it does not, it is evaluated by definitions. Either
// way the rows are those of the literal evaluation.
TEST(RuleFixpoint, WalkedShapesMatchTheLiteralEvaluation) {
  using Variant = WalkGenerator::Variant;
  std::map<Variant, std::array<int, 2>> walked;  // forwards, backwards
  for (std::uint64_t seed = 1; seed <= 600; ++seed) {
    WalkGenerator g(seed);
    const Edges edges = g.graph();
    g.next();
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << rules_text(g.defs) << " where"
                                      << clauses_text(g.where));
    const Outcome literal = expect_no_worse(edges, g.defs, g.where);
    if (literal.gave_up || !literal.error.empty() || literal.top_calls == 0) continue;
    const bool walkable = g.variant == Variant::Plain || g.variant == Variant::Repeated;
    EXPECT_EQ(literal.paths.walk_forward > 0, walkable && g.moving_all_bound && !g.step_not);
    EXPECT_EQ(literal.paths.walk_backward > 0, walkable && g.moving_all_free);
    walked[g.variant][0] += literal.paths.walk_forward > 0;
    walked[g.variant][1] += literal.paths.walk_backward > 0;
  }
  // Both walks are taken for the plain shape and for repeated variables.
  for (Variant v : {Variant::Plain, Variant::Repeated}) {
    EXPECT_GT(walked[v][0], 5) << static_cast<int>(v);
    EXPECT_GT(walked[v][1], 5) << static_cast<int>(v);
  }
}

}  // namespace
}  // namespace vornix_query::testing
