// What the test transactor commits when asked to apply transaction forms itself: enough of a
// transactor for end-to-end tests, examples and benchmarks. Understands entity maps (:db/id a
// temporary id, an id or a lookup ref; a fresh entity without one), [:db/add e a v] and
// [:db/retract e a v]; temporary ids in reference values; a new value of a cardinality-one
// attribute retracts the old one. An entity that names an ident is made in the system partition,
// so attribute definitions become schema. No uniqueness, upserts, functions or nested maps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/db.h"

namespace vornix_test {

struct AppliedTx {
  std::vector<std::uint8_t> datoms;   // the report's datom payload
  std::vector<std::uint8_t> tempids;  // codec bytes of the map temporary id -> entity id
};

class FormApplier {
 public:
  FormApplier();
  // Over the schema a handshake announces (attributes, idents, protection); none when the bytes
  // do not decode.
  static std::optional<FormApplier> over_schema(std::span<const std::uint8_t> schema);

  // Commits `forms` (codec bytes of a vector of forms) as transaction t; a refused form changes
  // nothing and returns the reason.
  std::expected<AppliedTx, std::string> apply(std::span<const std::uint8_t> forms, std::uint64_t t,
                                              std::int64_t instant);

 private:
  vornix_db::Db db_;
  std::uint64_t next_system_ = 100000;
  std::uint64_t next_user_ = 0;
};

}  // namespace vornix_test
