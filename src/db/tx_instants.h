// Wall-clock instants of transactions, in both directions.
#pragma once

#include <cstdint>
#include <functional>

#include "core/persistent/pmap.h"

namespace vornix_db {

struct TxInstants {
  // t to milliseconds since the Unix epoch.
  vornix_core::PMap<std::uint64_t, std::int64_t> by_t;
  // Milliseconds to the largest t recorded at that instant. Kept in descending order, so the
  // latest instant at or before a given one is a lower bound.
  vornix_core::PMap<std::int64_t, std::uint64_t, std::greater<std::int64_t>> by_instant;

  // Replaces the instant of t; an instant already held by a t' >= t keeps t'.
  void record(std::uint64_t t, std::int64_t instant);
  // The t of the latest instant at or before ms, or 0 when there is none.
  std::uint64_t t_at_or_before(std::int64_t ms) const;
};

}  // namespace vornix_db
