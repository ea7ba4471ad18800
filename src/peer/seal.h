// Sealing of transaction forms: before a transaction leaves the process, every value it writes to
// a protected attribute is replaced by the EDN form of its deterministic seal under the current key
// of the attribute's protection class. Everything else passes through untouched.
//
// Rewritten shapes:
// - operation forms, as vectors or lists: [op e a v ...] with op :db/add or :db/retract (position
//   3 sealed) or :db/cas (positions 3 and 4); any other operation passes unchanged;
// - entity maps {attribute value ...}, a vector value being the values of a many attribute;
// - entity maps nested, at any depth, as the value of a reference attribute (alone or in a
//   vector) in either of the shapes above.
// An attribute is named by its ident keyword or by its entity id (a number or an "eid" tag).
// Values already in the sealed form pass unchanged without a key.
#pragma once

#include <expected>
#include <vector>

#include "core/ids.h"
#include "core/keyword_interner.h"
#include "db/db.h"
#include "db/protect.h"
#include "peer/peer_error.h"
#include "edn/edn.h"

namespace vornix_peer {

using vornix_core::EntityId;
using vornix_core::KeywordInterner;
using vornix_query::Edn;

// The hydrator's keys by (protection class, epoch).
using SealKeys = vornix_db::protect::KeyMap;

// The forms with the values of protected attributes sealed, in the order and number given. A
// schema without any protection timeline returns them as they are. Keywords the forms introduce
// are numbered in a private copy of the value's keyword table; the value's own table is unchanged.
std::expected<std::vector<Edn>, PeerError> seal_forms(const vornix_db::Db& db,
                                                      const SealKeys& keys, std::vector<Edn> forms);

// The elements of one operation form, rewritten, as a vector.
std::expected<Edn, PeerError> list_form(const vornix_db::Db& db, const SealKeys& keys,
                                        KeywordInterner& interner, Edn::Items elements);

// The pairs of one entity map, rewritten, in their given order.
std::expected<Edn, PeerError> map_form(const vornix_db::Db& db, const SealKeys& keys,
                                       KeywordInterner& interner, Edn::Pairs pairs);

// What replaces one value position of the protected `attribute`.
std::expected<Edn, PeerError> seal_one(const vornix_db::Db& db, const SealKeys& keys,
                                       KeywordInterner& interner, EntityId attribute,
                                       const Edn& value);

}  // namespace vornix_peer
