// The conversion between the database's typed values and EDN values: the one place that fixes how
// keywords become interned ids and back, and how instants, uuids, entity ids, transactions, byte
// strings and sealed values look in EDN.
#pragma once

#include <optional>

#include "core/value.h"
#include "db/db.h"
#include "edn/edn.h"

namespace vornix_query::boundary {

// The value an EDN value stands for: booleans, longs, doubles, strings, keywords (an unknown
// keyword, or any keyword without a database, becomes the id 2^64-1, which names none) and the
// tags "inst" (long), "uuid" (hexadecimal string), "eid" and "tx" (non-negative longs). Everything
// else, including the tags value_to_edn writes but this direction does not read, yields nothing;
// each caller decides what nothing means. Reads only the database's keyword interner.
std::optional<vornix_core::Value> edn_to_value(const vornix_db::Db* db, const Edn& edn);

// The EDN form of a value; cannot fail. Refs become plain longs (saturated at 2^63-1), unknown
// keyword ids "#kw id", bytes "#bytes hex", and a sealed value "#vornix/redacted {:class c,
// :type t}" without its epoch or body.
Edn value_to_edn(const vornix_db::Db& db, const vornix_core::Value& value);

}  // namespace vornix_query::boundary
