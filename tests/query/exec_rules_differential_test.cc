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

// [?x :g/edge ?y], a call (name ?x ?y), or not over a clause list.
struct Clause {
  enum class Kind { Edge, Call, Not } kind;
  std::string name;               // of the rule called
  std::vector<std::string> args;  // variables, or "_"; a call may have other than two
  std::vector<Clause> body;       // of a not

  std::string text() const {
    switch (kind) {
      case Kind::Edge: return "[" + args[0] + " :g/edge " + args[1] + "]";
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
    }
    return {};
  }
};

struct Def {
  std::string name;
  std::vector<Clause> body;  // head is always (name ?a ?b)
};

std::string clauses_text(const std::vector<Clause>& cs) {
  std::string s;
  for (const Clause& c : cs) s += " " + c.text();
  return s;
}

std::string rules_text(const std::vector<Def>& defs) {
  std::string s = "[";
  for (const Def& d : defs) s += "[(" + d.name + " ?a ?b)" + clauses_text(d.body) + "]";
  return s + "]";
}

vornix_db::Db graph_db(const Edges& edges) {
  TinyDb t;
  t.attr("g/edge", ValueType::Ref, false, true);
  for (auto [u, v] : edges) t.add(user_id(u), "g/edge", Value::make_ref(user_id(v)));
  return t.build();
}

// The rule evaluation of the query engine's definition, taken literally. Every clause list puts
// its one pattern first, then calls, then nots, each in written order, as the planner does. Nodes
// are numbers that order as their entities do.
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
  }

  std::uint64_t visited = 0;
  // Top-level passes that added tuples: each costs a unit of fuel.
  std::uint64_t units = 0;
  // Set when the evaluation visited more datoms than it may; what it returns then means nothing.
  bool gave_up = false;

  Rows eval(const std::vector<Clause>& clauses, Rows rows) {
    if (clauses.empty()) return rows;
    std::vector<const Clause*> order;
    for (Clause::Kind k : {Clause::Kind::Edge, Clause::Kind::Call, Clause::Kind::Not}) {
      for (const Clause& c : clauses) {
        if (c.kind == k) order.push_back(&c);
      }
    }
    for (const Clause* c : order) {
      Rows out;
      switch (c->kind) {
        case Clause::Kind::Edge: out = edge(*c, rows); break;
        case Clause::Kind::Call: out = call(*c, rows); break;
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
  static std::optional<int> get(const Row& r, const std::string& var) {
    if (is_node(var)) return std::stoi(var);
    auto it = r.find(var);
    if (it == r.end()) return std::nullopt;
    return it->second;
  }

  // Joins the row with a tuple at the clause's variables; false when a bound one differs.
  static bool join(Row& r, const std::vector<std::string>& vars, std::array<int, 2> values) {
    for (std::size_t k = 0; k < 2; ++k) {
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
        if (join(copy, c.args, {t[0], t[1]})) out.push_back(std::move(copy));
      }
    }
    not_body_ = under_not;
    return out;
  }

  void once(const Key& key) {
    if (std::find(stack_.begin(), stack_.end(), key) != stack_.end()) return;
    if (key.second.size() != 2) {
      throw Failure{"arity error: rule " + key.first + " expects 2 arguments"};
    }
    stack_.push_back(key);
    for (const Def* d : rules_.at(key.first)) {
      Row head;
      if (key.second[0]) head["?a"] = *key.second[0];
      if (key.second[1]) head["?b"] = *key.second[1];
      for (const Row& r : eval(d->body, {head})) {
        if (table_[key].insert({r.at("?a"), r.at("?b")}).second) changed_ = true;
      }
    }
    stack_.pop_back();
  }

  Edges edges_;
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
// literal outcome.
Outcome expect_no_worse(const Edges& edges, const std::vector<Def>& defs,
                        const std::vector<Clause>& where) {
  const Outcome literal = literal_rows(edges, defs, where);
  if (literal.gave_up) return literal;
  for (bool walk : {true, false}) {
    SCOPED_TRACE(walk ? "walked" : "by definitions");
    const Outcome ours = engine_rows(edges, defs, where, walk);
    EXPECT_EQ(ours.error, literal.error);
    EXPECT_EQ(ours.rows, literal.rows);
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

}  // namespace
}  // namespace vornix_query::testing
