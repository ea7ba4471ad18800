// The pull-pattern parser on EDN built from arbitrary bytes: never crashes, and whatever it
// accepts is then pulled from a small database with cycles, which must not crash either and must
// leave the path as it was given.
//
// The bytes are read as a stack program so that mutations reach deep and odd shapes cheaply:
// most bytes push an atom drawn from the words patterns use, a few pop the top elements into a
// vector, list, map or set. What is left on the stack becomes the pattern vector.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "query/pull.h"
#include "query/pull_pattern.h"
#include "query/pull_fixture.h"

namespace {

using namespace vornix_query::testing;
using vornix_query::Edn;

const char* const kKeywords[] = {"person/name", "person/friend", "person/_friend", "db/id",
                                 "as",          "limit",         "default",        "x/as",
                                 "person/nope", "*",             "person/next",    "person/_"};
const char* const kSymbols[] = {"*", "...", "?e", "_"};

Edn build(const std::uint8_t* data, std::size_t size) {
  std::vector<Edn> stack;
  auto pop_into = [&](std::size_t n) {
    n = std::min(n, stack.size());
    Edn::Items items(std::make_move_iterator(stack.end() - static_cast<std::ptrdiff_t>(n)),
                     std::make_move_iterator(stack.end()));
    stack.resize(stack.size() - n);
    return items;
  };
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t op = data[i];
    std::uint8_t arg = op >> 4;
    switch (op & 0xF) {
      case 0: case 1: case 2: stack.push_back(EK(kKeywords[arg % std::size(kKeywords)])); break;
      case 3: stack.push_back(ESym(kSymbols[arg % std::size(kSymbols)])); break;
      case 4: stack.push_back(EL(static_cast<std::int64_t>(arg) - 2)); break;
      case 5: stack.push_back(Edn()); break;
      case 6: stack.push_back(ES(arg % 2 ? "*" : "x")); break;
      case 7: case 8: stack.push_back(Edn::make_vector(pop_into(arg % 8))); break;
      case 9: stack.push_back(Edn::make_list(pop_into(arg % 3))); break;
      case 10: case 11: {  // 11 takes each pair's value first
        Edn::Items items = pop_into(2 * (arg % 3));
        Edn::Pairs pairs;
        std::size_t key = (op & 0xF) == 10 ? 0 : 1;
        for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
          pairs.emplace_back(std::move(items[k + key]), std::move(items[k + 1 - key]));
        }
        stack.push_back(Edn::make_map(std::move(pairs)));
        break;
      }
      case 12: stack.push_back(Edn::make_set(pop_into(arg % 2))); break;
      case 13: stack.push_back(Edn::make_double(arg / 2.0)); break;
      case 14: stack.push_back(Edn::make_tagged("uuid", ES("0"))); break;
      default: stack.push_back(Edn::make_vector(pop_into(stack.size()))); break;
    }
  }
  return Edn::make_vector(std::move(stack));
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds = {
      {0x00},                                // [:person/name]
      {0x03, 0x30, 0x13, 0x17},              // [* :db/id [...]]
      {0x10, 0x13, 0x1A},                    // [{:person/friend ...}]
      {0x10, 0x00, 0x17, 0x1A},              // [{:person/friend [:person/name]}]
      {0x10, 0x40, 0xA4, 0x50, 0x64, 0x57},  // [[:person/friend :as 8 :limit 4]]
      {0x20, 0x14, 0x1A},                    // [{:person/_friend -1}]
  };
  // [{:person/friend [{:person/friend ... [:person/name]}]}], 30,000 levels.
  std::vector<std::uint8_t> deep = {0x00, 0x17};
  for (int i = 0; i < 30000; ++i) deep.insert(deep.end(), {0x10, 0x1B, 0x17});
  seeds.push_back(std::move(deep));
  return seeds;
}

// Two people who are each other's friend, next and self, with a component address.
const vornix_db::Db& pull_db() {
  static const vornix_db::Db db = [] {
    using vornix_core::Value;
    std::vector<vornix_core::Datom> facts;
    for (std::uint64_t i = 1; i <= 2; ++i) {
      facts.push_back(fact(ent(i), kName, Value::make_str("p" + std::to_string(i))));
      facts.push_back(fact(ent(i), kFriend, Value::make_ref(ent(3 - i))));
      facts.push_back(fact(ent(i), kNext, Value::make_ref(ent(3 - i))));
      facts.push_back(fact(ent(i), kSelf, Value::make_ref(ent(i))));
      facts.push_back(fact(ent(i), kAddress, Value::make_ref(ent(10 + i))));
      facts.push_back(fact(ent(10 + i), kStreet, Value::make_str("s")));
    }
    return people_db(facts);
  }();
  return db;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vornix_db::Db& db = pull_db();
  Edn pattern = build(data, size);
  auto parsed = vornix_query::pull::parse_pattern(db, pattern);
  if (!parsed) return 0;
  // Small bounds: nested patterns with recursion can ask for many expansions.
  vornix_query::pull::PullPath path{ent(1)};
  vornix_query::pull::PullBudget budget;
  budget.max_values = 20000;
  (void)vornix_query::pull::pull_entity(db, {}, *parsed, ent(1), path, budget);
  if (path != vornix_query::pull::PullPath{ent(1)}) std::abort();
  return 0;
}
