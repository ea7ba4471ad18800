// The eighteen built-in attributes every database value carries.
#pragma once

#include <utility>
#include <vector>

#include "core/keyword.h"
#include "core/schema.h"
#include "db/idents.h"

namespace vornix_db::bootstrap {

inline constexpr vornix_core::EntityId kIdent{10};
inline constexpr vornix_core::EntityId kValueType{40};
inline constexpr vornix_core::EntityId kCardinality{41};
inline constexpr vornix_core::EntityId kUnique{42};
inline constexpr vornix_core::EntityId kIsComponent{43};
inline constexpr vornix_core::EntityId kIndex{44};
inline constexpr vornix_core::EntityId kNoHistory{45};
inline constexpr vornix_core::EntityId kTxInstant{50};
inline constexpr vornix_core::EntityId kDoc{62};
inline constexpr vornix_core::EntityId kProtection{80};
inline constexpr vornix_core::EntityId kRetired{81};

// Fresh keywords each call, in the fixed order.
std::vector<std::pair<vornix_core::Keyword, vornix_core::Attribute>> attributes();
// Overwrites whatever the schema held for the built-in ids; touches nothing else.
void install_schema(vornix_core::Schema& schema);
void install(vornix_core::Schema& schema, Idents& idents);

}  // namespace vornix_db::bootstrap
