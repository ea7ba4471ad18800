// Schema is data: folds the naming and schema datoms of one transaction into the schema and the
// ident table of a database value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value_type.h"
#include "db/idents.h"

namespace vornix_db::schemadatoms {

// By the keyword's name alone: "long" is Long whatever the namespace.
std::optional<vornix_core::ValueType> value_type_of(const vornix_core::Keyword& keyword);

// Some datom names a naming attribute on an entity of partition 0, asserted or retracted.
bool changes_schema(std::span<const vornix_core::Datom> datoms);
// Some datom names a naming attribute, whatever its entity.
bool touches_naming(std::span<const vornix_core::Datom> datoms);

// Applies the transaction's net naming values: names first, then schema changes, entities in
// ascending order. Never fails: what it cannot interpret it leaves alone.
void derive(vornix_core::Schema& schema, Idents& idents,
            const vornix_core::KeywordInterner& interner, std::uint64_t t,
            std::span<const vornix_core::Datom> datoms);

}  // namespace vornix_db::schemadatoms
