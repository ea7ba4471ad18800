// The ident table: keyword names of entities, in both directions.
#pragma once

#include <map>
#include <optional>

#include "core/ids.h"
#include "core/keyword.h"

namespace vornix_db {

using vornix_core::EntityId;
using vornix_core::Keyword;

struct Idents {
  std::map<Keyword, EntityId> by_keyword;
  std::map<EntityId, Keyword> by_id;

  std::optional<EntityId> entid(const Keyword& keyword) const {
    auto it = by_keyword.find(keyword);
    if (it == by_keyword.end()) return std::nullopt;
    return it->second;
  }
  const Keyword* ident(EntityId id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &it->second;
  }
  // An earlier keyword of the same id keeps resolving to it, so a renamed entity answers to both
  // its names while ident() gives the new one.
  void insert(const Keyword& keyword, EntityId id) {
    by_id.insert_or_assign(id, keyword);
    by_keyword.insert_or_assign(keyword, id);
  }

  friend bool operator==(const Idents&, const Idents&) = default;
};

}  // namespace vornix_db
