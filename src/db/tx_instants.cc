/*
 * Records transaction instants by t and by instant, and searches the latter.
 */
#include "db/tx_instants.h"

namespace vornix_db {

void TxInstants::record(std::uint64_t t, std::int64_t instant) {
  by_t.insert_or_assign(t, instant);
  const std::uint64_t* held = by_instant.find(instant);
  if (!held || *held < t) by_instant.insert_or_assign(instant, t);
}

std::uint64_t TxInstants::t_at_or_before(std::int64_t ms) const {
  // With instants 300, 200 and 100 held, 250 finds 200.
  auto it = by_instant.lower_bound(ms);
  return it == by_instant.end() ? 0 : it->second;
}

}  // namespace vornix_db
