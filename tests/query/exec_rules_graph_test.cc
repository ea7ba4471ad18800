// Recursive rules over cyclic graphs, where a call meets calls in progress at nearly every step:
// the closure's counts against a breadth-first search, the cost bounded by a polynomial, and the
// checks of a call made the same way whether the call is walked, reused or evaluated by its
// definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

using Edges = std::set<std::pair<int, int>>;

struct Graph {
  int nodes = 0;
  Edges edges;
  vornix_db::Db db;
};

Graph make_graph(int nodes, Edges edges) {
  TinyDb t;
  t.attr("g/id", ValueType::Long).attr("g/to", ValueType::Ref, false, true);
  for (int i = 1; i <= nodes; ++i) t.add(user_id(i), "g/id", Value::make_long(i));
  for (auto [u, v] : edges) t.add(user_id(u), "g/to", Value::make_ref(user_id(v)));
  return {nodes, std::move(edges), t.build()};
}

Graph complete_digraph(int nodes) {
  Edges edges;
  for (int u = 1; u <= nodes; ++u) {
    for (int v = 1; v <= nodes; ++v) {
      if (u != v) edges.insert({u, v});
    }
  }
  return make_graph(nodes, std::move(edges));
}

// Self-loops included, so some nodes reach themselves in one step and others through cycles.
Graph random_digraph(int nodes, std::size_t edge_count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Edges edges;
  while (edges.size() < edge_count) {
    edges.insert({1 + static_cast<int>(rng() % nodes), 1 + static_cast<int>(rng() % nodes)});
  }
  return make_graph(nodes, std::move(edges));
}

// reach[u] holds every node reachable from u by one or more edges.
std::vector<std::set<int>> closure(const Graph& g) {
  std::vector<std::set<int>> reach(static_cast<std::size_t>(g.nodes) + 1);
  for (int start = 1; start <= g.nodes; ++start) {
    std::deque<int> queue = {start};
    while (!queue.empty()) {
      const int u = queue.front();
      queue.pop_front();
      for (auto it = g.edges.lower_bound({u, 0}); it != g.edges.end() && it->first == u; ++it) {
        if (reach[start].insert(it->second).second) queue.push_back(it->second);
      }
    }
  }
  return reach;
}

constexpr std::string_view kRight =
    "[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) [?a :g/to ?c] (reach ?c ?b)]";
constexpr std::string_view kLeft =
    "[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) [?c :g/to ?b]]";
// Two recursive calls: a round joins each call's new tuples with the other's whole table.
constexpr std::string_view kTwo =
    "[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) (reach ?c ?b)]";
// A rule that reads the closure under not: edges that lie on no cycle.
constexpr std::string_view kOneWay = "[(one-way ?a ?b) [?a :g/to ?b] (not (reach ?b ?a))]";

std::string rule_set(std::string_view reach, bool negation) {
  return "[" + std::string(reach) + (negation ? " " + std::string(kOneWay) : "") + "]";
}

ExecOptions with_walk(bool walk) {
  ExecOptions o;
  o.closure_walk = walk;
  return o;
}

struct Counts {
  std::size_t from_first = 0;  // nodes reachable from node 1
  std::size_t reaching = 0;    // nodes from which some node is reachable
  std::size_t pairs = 0;       // pairs of the closure
  std::size_t one_way = 0;     // edges on no cycle
};

Counts bfs_counts(const Graph& g) {
  const auto reach = closure(g);
  Counts c;
  c.from_first = reach[1].size();
  for (int u = 1; u <= g.nodes; ++u) {
    c.reaching += reach[static_cast<std::size_t>(u)].empty() ? 0 : 1;
    c.pairs += reach[static_cast<std::size_t>(u)].size();
  }
  for (auto [u, v] : g.edges) c.one_way += reach[static_cast<std::size_t>(v)].count(u) ? 0 : 1;
  return c;
}

std::string count_of(const QueryResult<QueryOutput>& r) {
  return r && r->result.is_nil() ? "0" : show(r);
}

// Every call shape of the three recursive forms, in rule sets with and without negation, walked and
// evaluated by definitions, gives the counts of a breadth-first search.
TEST(RuleGraphs, ClosureCountsEqualBreadthFirstSearch) {
  const std::vector<std::pair<std::string, Graph>> graphs = {
      {"complete digraph of 10", complete_digraph(10)},
      {"random digraph seed 7", random_digraph(40, 90, 7)},
      {"random digraph seed 8", random_digraph(25, 60, 8)},
  };
  const std::string first = std::to_string(user_id(1).value);
  for (const auto& [name, g] : graphs) {
    const Counts expected = bfs_counts(g);
    for (std::string_view form : {kRight, kLeft, kTwo}) {
      for (bool negation : {false, true}) {
        for (bool walk : {true, false}) {
          const std::string rules = rule_set(form, negation);
          SCOPED_TRACE(name + ", " + rules + (walk ? ", walked" : ", by definitions"));
          EXPECT_EQ(count_of(run_on(g.db, "[:find (count ?b) . :in $ % ?a :where (reach ?a ?b)]",
                                    {rules, first}, with_walk(walk))),
                    std::to_string(expected.from_first));
          EXPECT_EQ(count_of(run_on(
                        g.db,
                        "[:find (count-distinct ?x) . :in $ % :where [?t :g/id _] (reach ?x ?t)]",
                        {rules}, with_walk(walk))),
                    std::to_string(expected.reaching));
          EXPECT_EQ(count_of(run_on(g.db, "[:find (count ?a) . :with ?b :in $ % :where (reach ?a ?b)]",
                                    {rules}, with_walk(walk))),
                    std::to_string(expected.pairs));
          if (!negation) continue;
          EXPECT_EQ(count_of(run_on(g.db,
                                    "[:find (count ?a) . :with ?b :in $ % :where (one-way ?a ?b)]",
                                    {rules}, with_walk(walk))),
                    std::to_string(expected.one_way));
        }
      }
    }
  }
}

// Two rules that call each other, paths of odd and of even length, form one group of calls that
// no walk covers: its counts against a search over (node, parity of the path so far).
TEST(RuleGraphs, MutualRecursionCountsEqualBreadthFirstSearch) {
  const std::string rules =
      "[[(odd ?a ?b) [?a :g/to ?b]] [(odd ?a ?b) [?a :g/to ?c] (even ?c ?b)]"
      " [(even ?a ?b) [?a :g/to ?c] (odd ?c ?b)]]";
  for (const Graph& g : {complete_digraph(10), random_digraph(30, 50, 11)}) {
    std::size_t from_first = 0, pairs = 0;
    for (int start = 1; start <= g.nodes; ++start) {
      // seen[parity][node]: a path of that parity leads from start to node.
      std::vector<std::vector<bool>> seen(2, std::vector<bool>(static_cast<std::size_t>(g.nodes) + 1));
      std::deque<std::pair<int, int>> queue = {{start, 0}};
      while (!queue.empty()) {
        auto [u, parity] = queue.front();
        queue.pop_front();
        for (auto it = g.edges.lower_bound({u, 0}); it != g.edges.end() && it->first == u; ++it) {
          auto&& mark = seen[static_cast<std::size_t>(1 - parity)][static_cast<std::size_t>(it->second)];
          if (mark) continue;
          mark = true;
          queue.push_back({it->second, 1 - parity});
        }
      }
      const auto even = static_cast<std::size_t>(std::count(seen[0].begin(), seen[0].end(), true));
      pairs += even;
      if (start == 1) from_first = even;
    }
    SCOPED_TRACE(std::to_string(g.nodes) + " nodes");
    EXPECT_EQ(count_of(run_on(g.db, "[:find (count ?b) . :in $ % ?a :where (even ?a ?b)]",
                              {rules, std::to_string(user_id(1).value)})),
              std::to_string(from_first));
    EXPECT_EQ(count_of(run_on(g.db, "[:find (count ?a) . :with ?b :in $ % :where (even ?a ?b)]",
                              {rules})),
              std::to_string(pairs));
  }
}

// A body with two recursive calls: a round joins, per call, the tuples it added since the body's
// last evaluation with the other call's. On a cycle, later rounds find pairs that only an older
// tuple at the first call and a newer one at the second derive (the first call pinned to an edge
// by the step's pattern), or a newer one at the first and an older at the second (the second
// pinned, or the plain form), so each of those joins shows in the closure's pairs, counted from
// every start and with both arguments free.
TEST(RuleGraphs, TwoRecursiveCallsFindEveryPair) {
  const std::vector<std::pair<std::string, Graph>> graphs = {
      {"cycle of 3", make_graph(3, {{1, 2}, {2, 3}, {3, 1}})},
      {"cycle of 3 with a loop", make_graph(3, {{1, 1}, {1, 2}, {2, 3}, {3, 1}})},
      {"cycles of 4 and 3 sharing an edge",
       make_graph(8, {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 2}, {5, 6}, {6, 4}, {6, 7}, {7, 8}})},
  };
  const std::vector<std::string_view> forms = {
      kTwo,
      "[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) (reach ?c ?b) [?a :g/to ?c]]",
      "[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) (reach ?c ?b) [?c :g/to ?b]]",
  };
  for (const auto& [name, g] : graphs) {
    const std::string pairs = std::to_string(bfs_counts(g).pairs);
    for (std::string_view form : forms) {
      for (bool walk : {true, false}) {
        const std::string rules = rule_set(form, false);
        SCOPED_TRACE(name + ", " + rules + (walk ? ", walked" : ", by definitions"));
        EXPECT_EQ(count_of(run_on(g.db, "[:find (count ?a) . :with ?b :in $ % :where (reach ?a ?b)]",
                                  {rules}, with_walk(walk))),
                  pairs);
        EXPECT_EQ(count_of(run_on(
                      g.db, "[:find (count ?a) . :with ?b :in $ % :where [?a :g/id _] (reach ?a ?b)]",
                      {rules}, with_walk(walk))),
                  pairs);
      }
    }
  }
}

// Evaluated by definitions, a query visits at most (call keys x datoms x passes): every call key
// is evaluated a bounded number of times, each evaluation reading the datoms once. Call keys of a
// two-argument rule over n nodes number at most (n + 1)^2; the passes of a group are bounded by
// the length of the longest shortest path, plus one that finds nothing. The literal reading,
// which follows every simple path, visits billions here.
TEST(RuleGraphs, VisitedIsBoundedByKeysDatomsAndPasses) {
  for (const Graph& g : {complete_digraph(10), random_digraph(40, 90, 7)}) {
    const std::uint64_t keys = static_cast<std::uint64_t>(g.nodes + 1) * (g.nodes + 1);
    const std::uint64_t datoms = g.edges.size() + static_cast<std::uint64_t>(g.nodes);
    const std::uint64_t passes = static_cast<std::uint64_t>(g.nodes) + 1;
    for (std::string_view form : {kRight, kLeft}) {
      for (std::string_view query :
           {"[:find ?b :in $ % :where [?a :g/id 1] (reach ?a ?b)]",
            "[:find ?x :in $ % :where [?t :g/id _] (reach ?x ?t)]",
            "[:find ?a ?b :in $ % :where (reach ?a ?b)]",
            "[:find ?a ?b :in $ % :where (one-way ?a ?b)]"}) {
        SCOPED_TRACE(std::string(form) + " " + std::string(query));
        auto r = run_on(g.db, query, {rule_set(form, true)}, with_walk(false));
        ASSERT_TRUE(r) << show(r);
        EXPECT_LE(r->visited, keys * datoms * passes);
      }
    }
  }
}

// Undirected reachability from one node, through a helper rule that reads the edges either way,
// and a right closure whose step compares the values: walked forwards, each node reached is
// stepped from once, and each call of the helper evaluated once, so that the datoms visited are
// bounded by a constant times (call keys + datoms), with no factor of the graph's diameter (the
// rounds of a group, 1,000 on the chain).
TEST(RuleGraphs, BoundCallsThroughHelpersAndComparisonsCostWhatTheyReach) {
  const std::string helper =
      "[[(edge ?a ?b) [?a :g/to ?b]] [(edge ?a ?b) [?b :g/to ?a]]"
      " [(conn ?a ?b) (edge ?a ?b)] [(conn ?a ?b) (edge ?a ?c) (conn ?c ?b)]]";
  const std::string compared =
      "[[(conn ?a ?b) [?a :g/to ?b]] [(conn ?a ?b) [?a :g/to ?c] [(!= ?a ?c)] (conn ?c ?b)]]";
  Edges chain;
  for (int i = 1; i < 1000; ++i) chain.insert({i, i + 1});
  const Graph line = make_graph(1000, chain);
  Edges both_ways;
  for (auto [u, v] : chain) {
    both_ways.insert({u, v});
    both_ways.insert({v, u});
  }
  const Graph line_both_ways = make_graph(1000, both_ways);
  Graph random = random_digraph(1000, 3000, 5);
  Edges random_both_ways;
  for (auto [u, v] : random.edges) {
    random_both_ways.insert({u, v});
    random_both_ways.insert({v, u});
  }
  const Graph random_undirected = make_graph(1000, random_both_ways);
  struct Case {
    std::string name;
    const Graph* graph;
    std::string rules;
  };
  const std::vector<Case> cases = {
      {"helper over a chain", &line, helper},
      {"helper over a random graph", &random, helper},
      {"comparison over a chain stored both ways", &line_both_ways, compared},
      {"comparison over a random graph stored both ways", &random_undirected, compared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph& g = *c.graph;
    // What the rules reach from node 1, by search: the helper reads edges either way; the
    // comparison's graph already holds them both ways. Node 1 reaches itself through any
    // neighbour and back.
    std::vector<std::vector<int>> next(static_cast<std::size_t>(g.nodes) + 1);
    for (auto [u, v] : g.edges) {
      next[static_cast<std::size_t>(u)].push_back(v);
      next[static_cast<std::size_t>(v)].push_back(u);
    }
    std::set<int> seen;
    std::deque<int> queue = {1};
    while (!queue.empty()) {
      const int u = queue.front();
      queue.pop_front();
      for (int v : next[static_cast<std::size_t>(u)]) {
        if (seen.insert(v).second) queue.push_back(v);
      }
    }
    const std::size_t expected = seen.size();
    const std::uint64_t keys = static_cast<std::uint64_t>(g.nodes) + 1;
    const std::uint64_t datoms = g.edges.size() + static_cast<std::uint64_t>(g.nodes);
    auto r = run_on(g.db, "[:find (count ?b) . :in $ % ?a :where (conn ?a ?b)]",
                    {c.rules, std::to_string(user_id(1).value)});
    ASSERT_TRUE(r) << show(r);
    EXPECT_EQ(show(r), std::to_string(expected));
    EXPECT_EQ(r->paths.walk_forward, 1u);
    EXPECT_LE(r->visited, 4 * (keys + datoms));
  }
}

// A recursive call that names one variable at two moving positions holds only where the two
// values are equal: with 1 -> 2 and 3 -> 2, (r ?c ?c) is empty for c = 2, so only the base edges
// are answers. Walked backwards, forwards and evaluated by definitions, and with a no-op
// comparison in the step, the rows are the same, and the walk was taken where the call allows.
TEST(RuleGraphs, RepeatedCallVariableKeepsItsEquality) {
  const Graph g = make_graph(3, {{1, 2}, {3, 2}});
  const std::string rules = "[[(r ?a ?b) [?a :g/to ?b]] [(r ?a ?b) [?a :g/to ?c] [?b :g/to ?c] (r ?c ?c)]]";
  const std::string no_op =
      "[[(r ?a ?b) [?a :g/to ?b]] [(r ?a ?b) [?a :g/to ?c] [?b :g/to ?c] [(= ?c ?c)] (r ?c ?c)]]";
  const auto id = [](int n) { return std::to_string(user_id(n).value); };
  struct Case {
    std::string query;
    std::vector<std::string> inputs;
    std::string expected;
    std::pair<std::uint64_t, std::uint64_t> walked;  // forwards, backwards
  };
  const std::vector<Case> cases = {
      {"[:find ?a ?b :in $ % :where (r ?a ?b)]", {},
       "[[" + id(1) + " " + id(2) + "] [" + id(3) + " " + id(2) + "]]", {0, 1}},
      {"[:find ?b :in $ % ?a :where (r ?a ?b)]", {id(1)}, "[[" + id(2) + "]]", {1, 0}},
      // Both arguments move, so a call binding one of them is not walked.
      {"[:find ?a :in $ % ?b :where (r ?a ?b)]", {id(2)}, "[[" + id(1) + "] [" + id(3) + "]]", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string_view> inputs = {rules};
    for (const std::string& i : c.inputs) inputs.push_back(i);
    auto walked = run_on(g.db, c.query, inputs);
    ASSERT_TRUE(walked) << show(walked);
    EXPECT_EQ(show(walked), c.expected);
    EXPECT_EQ(std::pair(walked->paths.walk_forward, walked->paths.walk_backward), c.walked);
    EXPECT_EQ(show(run_on(g.db, c.query, inputs, with_walk(false))), c.expected);
    inputs[0] = no_op;
    EXPECT_EQ(show(run_on(g.db, c.query, inputs)), c.expected);
  }
}

// The checks of a call (its arity, its required arguments, the head variables its definitions
// must bind, the constants of their patterns) fail the same way whether the call would be walked
// forwards or backwards, reused complete, or evaluated by its definitions.
TEST(RuleGraphs, ChecksFailAlikeOnEveryPath) {
  const Graph g = random_digraph(6, 12, 3);
  const std::string right = "[" + std::string(kRight) + "]";
  const std::string left = "[" + std::string(kLeft) + "]";
  const std::string arity = "arity error: rule reach expects 2 arguments";
  struct Case {
    std::string query;
    std::string rules;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Too few and too many arguments, with the moving argument bound and free.
      {"[:find ?x :in $ % :where [?x :g/id 1] (reach ?x)]", right, arity},
      {"[:find ?x :in $ % :where [?x :g/id 1] (reach ?x)]", left, arity},
      {"[:find ?x :in $ % :where [?x :g/id 1] (reach ?x ?y ?z)]", right, arity},
      {"[:find ?x :in $ % :where [?x :g/id 1] (reach ?x ?y ?z)]", left, arity},
      {"[:find ?x :in $ % :where [?x :g/id 1] (reach _ ?x ?z)]", left, arity},
      {"[:find ?x :in $ % :where [?x :g/id 1] (reach _)]", right, arity},
      // A wrong call after a right one whose key is complete.
      {"[:find ?y :in $ % :where [?x :g/id 1] (reach ?x ?y) (reach ?x ?y ?z)]", right, arity},
      {"[:find ?y :in $ % :where [?x :g/id 1] (reach ?x ?y) (reach ?x)]", left, arity},
      // Required leading arguments left free.
      {"[:find ?y :in $ % :where [?y :g/id 1] (reach ?x ?y)]",
       "[[(reach [?a] ?b) [?a :g/to ?b]] [(reach [?a] ?b) [?a :g/to ?c] (reach ?c ?b)]]",
       "unbound variable rule reach requires its first 1 arguments bound"},
      {"[:find ?y :in $ % :where [?y :g/id 1] (reach _ ?y)]",
       "[[(reach [?a] ?b) [?a :g/to ?b]] [(reach [?a] ?b) (reach ?a ?c) [?c :g/to ?b]]]",
       "unbound variable rule reach requires its first 1 arguments bound"},
      // A base definition that binds no value for a free argument.
      {"[:find ?y :in $ % :where [?x :g/id 1] (reach ?x ?y)]",
       "[[(reach ?a ?b) [?a :g/to ?c]] [(reach ?a ?b) [?a :g/to ?c] (reach ?c ?b)]]",
       "unbound variable ?b"},
      // A step that binds no value for the free moving argument.
      {"[:find ?x :in $ % :where [?y :g/id 1] (reach ?x ?y)]",
       "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) [?x :g/to ?c] (reach ?c ?b)]]",
       "unbound variable ?a"},
      // An attribute that names nothing, in a step and in a base definition.
      {"[:find ?y :in $ % :where [?x :g/id 1] (reach ?x ?y)]",
       "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) [?a :no/such ?c] (reach ?c ?b)]]",
       "unknown ident :no/such"},
      {"[:find ?x :in $ % :where [?y :g/id 1] (reach ?x ?y)]",
       "[[(reach ?a ?b) [?a :no/such ?b]] [(reach ?a ?b) (reach ?a ?c) [?c :g/to ?b]]]",
       "unknown ident :no/such"},
      // A helper rule called with the wrong arity, one that leaves a head variable unbound, and a
      // comparison of a variable nothing binds, in a step.
      {"[:find ?y :in $ % :where [?x :g/id 1] (reach ?x ?y)]",
       "[[(edge ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (edge ?a ?b)] [(reach ?a ?b) (edge ?a ?c ?d) (reach ?c ?b)]]",
       "arity error: rule edge expects 2 arguments"},
      {"[:find ?y :in $ % :where [?x :g/id 1] (reach ?x ?y)]",
       "[[(edge ?a ?b) [?a :g/to ?b]] [(edge ?a ?b) [?a :g/to ?c]] [(reach ?a ?b) (edge ?a ?b)]"
       " [(reach ?a ?b) (edge ?a ?c) (reach ?c ?b)]]",
       "unbound variable ?b"},
      {"[:find ?y :in $ % :where [?x :g/id 1] (reach ?x ?y)]",
       "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) [?a :g/to ?c] [(!= ?c ?z)] (reach ?c ?b)]]",
       "unbound variable ?z"},
  };
  for (const Case& c : cases) {
    for (bool walk : {true, false}) {
      SCOPED_TRACE(c.rules + (walk ? " walked" : " by definitions"));
      EXPECT_EQ(show(run_on(g.db, c.query, {c.rules}, with_walk(walk))), c.expected) << c.query;
    }
  }
}

}  // namespace
}  // namespace vornix_query::testing
