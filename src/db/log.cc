/*
 * Appends batches to a log through a transient, so the log passed in stays as it was.
 */
#include "db/log.h"

namespace vornix_db {

namespace {

void push_batch(Log::Transient& out, std::vector<Datom> batch) {
  if (batch.empty()) return;
  auto owner = std::make_shared<const std::vector<Datom>>(std::move(batch));
  // The aliasing constructor shares owner's reference count, and the const vector never
  // reallocates, so each address holds while an entry lives.
  for (const Datom& d : *owner) out.push_back(DatomPtr(owner, &d));
}

}  // namespace

Log append_batch(const Log& log, std::vector<Datom> batch) {
  if (batch.empty()) return log;
  auto out = log.transient();
  push_batch(out, std::move(batch));
  return std::move(out).persistent();
}

Log append_batches(const Log& log, DatomBatches batches) {
  auto out = log.transient();
  for (auto& batch : batches) push_batch(out, std::move(batch));
  return std::move(out).persistent();
}

}  // namespace vornix_db
