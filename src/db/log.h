// The datom log of a database value: every datom it recorded, in the order recorded.
#pragma once

#include <memory>
#include <vector>

#include "core/datom.h"
#include "core/persistent/pvector.h"

namespace vornix_db {

using vornix_core::Datom;

// A datom shares ownership of the batch it arrived in (a snapshot or one transaction), so a log of
// a million datoms costs one allocation per batch rather than one per datom.
using DatomPtr = std::shared_ptr<const Datom>;
using Log = vornix_core::PVector<DatomPtr>;

// A snapshot's datoms as loaded: batches in order, each kept as the allocation it was decoded into.
using DatomBatches = std::vector<std::vector<Datom>>;

// The log with the batch appended in order.
Log append_batch(const Log& log, std::vector<Datom> batch);
// The log with every batch appended in order, each batch one allocation.
Log append_batches(const Log& log, DatomBatches batches);

}  // namespace vornix_db
