// The reader's context of one query or pull: every value a reader takes from a datom passes
// through read(), which withholds hidden attributes and opens sealed values (or applies their
// class's policy) through the hydrator. Immutable; copies share both parts, and a context may be
// shared between threads.
#pragma once

#include <expected>
#include <memory>
#include <set>

#include "core/ids.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/hydrator.h"

namespace vornix_db::read {

using vornix_core::EntityId;
using vornix_db::protect::Hydrated;
using vornix_db::protect::Hydrator;
using vornix_db::protect::ProtectError;

// Attributes a reader may not see.
using AttrVisibility = std::set<EntityId>;

class ReadContext {
 public:
  // Neither a hydrator (values come back as stored, sealed ones included) nor hidden attributes.
  ReadContext() = default;
  ReadContext(std::shared_ptr<const Hydrator> hydrator, std::shared_ptr<const AttrVisibility> hidden)
      : hydrator_(std::move(hydrator)), hidden_(std::move(hidden)) {}

  // The same hidden set with this hydrator (none removes the current one).
  ReadContext with_hydrator(std::shared_ptr<const Hydrator> hydrator) && {
    hydrator_ = std::move(hydrator);
    return std::move(*this);
  }
  ReadContext with_hydrator(std::shared_ptr<const Hydrator> hydrator) const& {
    return ReadContext(*this).with_hydrator(std::move(hydrator));
  }

  bool visible(EntityId attribute) const { return !hidden_ || !hidden_->contains(attribute); }

  // Hidden attribute: Hidden, without looking at the value. Else the hydrator's answer, or the
  // stored value itself (payloads shared, not copied) when there is no hydrator.
  std::expected<Hydrated, ProtectError> read(const vornix_core::Schema& schema,
                                             const vornix_core::KeywordInterner& interner, EntityId attribute,
                                             EntityId entity, const vornix_core::Value& value) const {
    if (!visible(attribute)) return Hydrated::Hidden{};
    if (hydrator_) return hydrator_->hydrate(schema, interner, attribute, entity, value);
    return Hydrated(value);
  }

  const std::shared_ptr<const Hydrator>& hydrator() const noexcept { return hydrator_; }
  const std::shared_ptr<const AttrVisibility>& hidden() const noexcept { return hidden_; }

 private:
  std::shared_ptr<const Hydrator> hydrator_;
  std::shared_ptr<const AttrVisibility> hidden_;
};

}  // namespace vornix_db::read
