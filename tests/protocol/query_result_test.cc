/*
 * Checks how the chunks of a query result are joined into one EDN value. Each case builds chunks
 * from a shape number and encoded rows, assembles them, and compares the printed value or error.
 * The first chunk's shape decides whether rows are concatenated or the first value is returned
 * alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/query_result.h"
#include "support/wire_writers.h"

namespace vornix_protocol {
namespace {

pb::QueryResultChunk chunk(std::uint32_t shape, const Edn& rows) {
  pb::QueryResultChunk c;
  c.set_shape(shape);
  auto bytes = encode_edn(rows);
  c.set_rows(std::string(bytes.begin(), bytes.end()));
  return c;
}

Edn sym(const char* s) { return Edn::make_symbol(s); }

std::string outcome(const std::vector<pb::QueryResultChunk>& chunks) {
  auto r = assemble_query_result(chunks);
  return r ? r->to_string() : "error: " + r.error().to_string();
}

TEST(AssembleQueryResult, Table) {
  const Edn a = Edn::make_vector({sym("a")});
  const Edn bc = Edn::make_vector({sym("b"), sym("c")});
  // Rows are never set, so the decoder gets zero bytes; that is an error, not an empty vector.
  pb::QueryResultChunk empty_rows;
  empty_rows.set_shape(1);
  struct Case {
    std::vector<pb::QueryResultChunk> chunks;
    std::string expected;
  };
  // Shapes 3 and 4 return the first chunk's value and ignore later chunks. The other shapes here,
  // 0 and 9 among them, concatenate and need a vector in each chunk, so even an empty list is
  // refused.
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{chunk(1, a), chunk(1, bc)}, "[a b c]"},
      {{chunk(4, Edn::make_long(1)), chunk(4, Edn::make_long(2))}, "1"},
      {{chunk(3, bc), chunk(1, a)}, "[b c]"},
      {{chunk(1, Edn::make_long(7))}, "error: bad result chunk 7"},
      {{empty_rows}, "error: truncated wire payload"},
      {{chunk(0, a), chunk(0, bc)}, "[a b c]"},
      {{chunk(9, a), chunk(9, bc)}, "[a b c]"},
      // Only the first chunk's shape counts.
      {{chunk(1, a), chunk(4, bc)}, "[a b c]"},
      {{chunk(2, a), chunk(2, Edn::make_list({}))}, "error: bad result chunk ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.chunks), c.expected);
}

}  // namespace
}  // namespace vornix_protocol
