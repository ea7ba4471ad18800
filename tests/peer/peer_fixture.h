// A replica as a handshake installs it, and reports written in wire form, for the connection's
// tests.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "db/bootstrap.h"
#include "db/db_fixture.h"
#include "peer/apply_report.h"
#include "support/wire_writers.h"

namespace vornix_test {

inline const EntityId kColor = sys(104);  // keyword, one

inline vornix_core::Schema peer_schema() {
  vornix_core::Schema s = test_schema();
  s.insert({kColor, vornix_core::ValueType::Keyword});
  return s;
}

// The parts of a replica that reports change, as a first handshake installs them: an empty
// value over the schema, re-based on fresh tables.
struct Replica {
  vornix_db::Db db;
  KeywordInterner interner;
  std::map<std::uint64_t, std::int64_t> tx_instants;

  explicit Replica(vornix_core::Schema schema = peer_schema(), vornix_db::Idents idents = {}) {
    db = vornix_db::Db::make(std::move(schema)).with_naming(std::move(idents), interner);
  }

  auto apply(std::uint64_t t, std::int64_t instant, std::span<const std::uint8_t> datoms) {
    return vornix_peer::apply_report(db, interner, tx_instants, t, instant, datoms);
  }
};

inline Value instant(std::int64_t ms) { return Value::make_instant(ms); }

// Report datoms as the transactor writes them; keyword values are spelled through `names`.
struct ReportWriter {
  Names names;
  Value kw(std::string_view text) { return names.kw(text); }
  Bytes datoms(const std::vector<Datom>& ds) const { return write_datoms(ds, names.interner); }
};

}  // namespace vornix_test
