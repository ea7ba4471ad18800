/*
 * Checks the text shown for each kind of query error and that errors of different kinds stay
 * distinct.
 */
#include "query/query_error.h"

#include <gtest/gtest.h>

namespace vornix_query {
namespace {

using vornix_core::EntityId;
using vornix_core::Keyword;

TEST(QueryErrorTest, DisplaysEachKind) {
  struct Case {
    QueryError error;
    const char* text;
  };
  // The last two rows pin ids as unsigned 64-bit decimals: the bitwise complement of zero must
  // print as 18446744073709551615, not as -1.
  const Case cases[] = {
      {QueryError::Parse{":find must be a vector"}, "query parse error: :find must be a vector"},
      {QueryError::EdnParse{17, "unexpected )"}, "EDN parse error at offset 17: unexpected )"},
      {QueryError::UnknownIdent{Keyword::make(std::nullopt, "name")}, "unknown ident :name"},
      {QueryError::UnknownIdent{Keyword::make("db", "ident")}, "unknown ident :db/ident"},
      {QueryError::UnknownSource{"$hist"}, "unknown database source $hist"},
      {QueryError::Unbound{"?e"}, "unbound variable ?e"},
      {QueryError::Arity{"query takes 2 inputs, got 1"}, "arity error: query takes 2 inputs, got 1"},
      {QueryError::Type{"division by zero"}, "type error: division by zero"},
      {QueryError::Unsupported{"unknown function or predicate foo"},
       "unsupported: unknown function or predicate foo"},
      {QueryError::FuelExhausted{}, "query fuel exhausted"},
      {QueryError::Unreadable{EntityId(17)}, "protection class 17 is not readable without its key"},
      {QueryError::Unreadable{EntityId(~std::uint64_t{0})},
       "protection class 18446744073709551615 is not readable without its key"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(QueryErrorTest, KindsAreDistinguishable) {
  QueryError fuel = QueryError::FuelExhausted{};
  EXPECT_TRUE(fuel.is<QueryError::FuelExhausted>());
  EXPECT_FALSE(QueryError(QueryError::Type{"x"}).is<QueryError::FuelExhausted>());
  // Both errors carry the text "x", so equality has to take the kind into account.
  EXPECT_NE(QueryError(QueryError::Type{"x"}), QueryError(QueryError::Arity{"x"}));
  // Pins FuelExhausted as the ninth alternative of data; inserting a kind ahead of it shifts the
  // index and fails here.
  EXPECT_EQ(fuel.data.index(), 8u);
}

}  // namespace
}  // namespace vornix_query
