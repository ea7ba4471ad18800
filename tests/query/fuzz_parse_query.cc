// parse_query on queries built from arbitrary bytes: never crashes, and reads a vector query the
// same way as the map that regrouping its sections gives, to the same tree or the same error.
//
// The bytes drive a small stack machine whose pieces are the words of the query language, so that
// most inputs reach deep into the parser instead of failing at the first check.
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "query/query_parser.h"

using vornix_query::Edn;

namespace {

constexpr std::array<const char*, 24> kSymbols = {
    "?x", "?y", "?e", "?", "_", "$", "$h", "%", "...", ".", "and", "or", "or-join", "not",
    "not-join", "pull", "count", "max", "f", "r", "_x", "*", "", "%r"};
constexpr std::array<const char*, 8> kKeywords = {"find", "with", "in", "where", "a", "db/id", "limit", "db/find"};

Edn build(const std::uint8_t* data, std::size_t size) {
  std::vector<Edn> stack;
  auto pop_n = [&](std::size_t n) {
    n = std::min(n, stack.size());
    Edn::Items items(std::make_move_iterator(stack.end() - static_cast<std::ptrdiff_t>(n)),
                     std::make_move_iterator(stack.end()));
    stack.resize(stack.size() - n);
    return items;
  };
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t op = data[i] >> 4, arg = data[i] & 15;
    switch (op) {
      case 0: case 1: case 2: stack.push_back(Edn::make_symbol(kSymbols[(data[i] & 31) % kSymbols.size()])); break;
      case 3: case 4: stack.push_back(Edn::keyword(kKeywords[arg % kKeywords.size()])); break;
      case 5: stack.push_back(Edn::make_long(static_cast<std::int64_t>(arg) - 2)); break;
      case 6: case 7: stack.push_back(Edn::make_vector(pop_n(arg % 7))); break;
      case 8: case 9: stack.push_back(Edn::make_list(pop_n(arg % 7))); break;
      case 10: {
        Edn::Items items = pop_n(2 * (arg % 4));
        Edn::Pairs pairs;
        for (std::size_t k = 0; k + 1 < items.size(); k += 2) pairs.emplace_back(std::move(items[k]), std::move(items[k + 1]));
        stack.push_back(Edn::make_map(std::move(pairs)));
        break;
      }
      case 11: stack.push_back(arg & 1 ? Edn::make_str("?x") : Edn()); break;
      case 12: stack.push_back(Edn::make_set(pop_n(arg % 3))); break;
      case 13: {  // wrap the top in (not ...) or (or (and ...)) up to 15 times
        if (stack.empty()) break;
        Edn top = std::move(stack.back());
        for (int k = 0; k < arg; ++k) {
          Edn::Items inner;
          inner.push_back(Edn::make_symbol(arg & 1 ? "not" : "and"));
          inner.push_back(std::move(top));
          top = Edn::make_list(std::move(inner));
          if (!(arg & 1)) {
            Edn::Items outer;
            outer.push_back(Edn::make_symbol("or"));
            outer.push_back(std::move(top));
            top = Edn::make_list(std::move(outer));
          }
        }
        stack.back() = std::move(top);
        break;
      }
      default: stack.push_back(Edn::make_vector(pop_n(stack.size()))); break;
    }
  }
  // The whole stack is the query, in vector form.
  return Edn::make_vector(pop_n(stack.size()));
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // [:find ?x :in $ ?x :where [?x :a] (not [?e]) [(f ?x) ?y]]
  return {
      {0x30, 0x00, 0x32, 0x05, 0x00, 0x33, 0x00, 0x34, 0x62, 0x02, 0x61, 0x82, 0x0d, 0x61, 0x12, 0x00, 0x81, 0x01, 0x62},
      {0x30, 0x00, 0x33, 0x00, 0x34, 0x62, 0xd8, 0xd3, 0x00},
      {0x30, 0x10, 0x00, 0x82, 0x31, 0x01, 0x32, 0x07, 0x01, 0x08, 0x62, 0x33, 0x13, 0x00, 0x00, 0x83, 0x61},
      {0x30, 0x06, 0x00, 0x01, 0x08, 0x63, 0x61, 0x09},
      // A clause nested past the depth bound: 9 x 15 nots.
      {0x30, 0x00, 0x33, 0x00, 0x34, 0x62, 0xdf, 0xdf, 0xdf, 0xdf, 0xdf, 0xdf, 0xdf, 0xdf, 0xdf, 0x00},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Edn vector_form = build(data, size);
  auto from_vector = vornix_query::ast::parse_query(vector_form);
  auto map_form = vornix_query::ast::normalize_to_map(vector_form);
  if (!map_form) {
    if (from_vector || !(from_vector.error() == map_form.error())) std::abort();
    return 0;
  }
  auto from_map = vornix_query::ast::parse_query(*map_form);
  if (from_vector.has_value() != from_map.has_value()) std::abort();
  if (from_vector ? !(*from_vector == *from_map) : !(from_vector.error() == from_map.error())) std::abort();
  return 0;
}
