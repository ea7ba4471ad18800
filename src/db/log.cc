#include "db/log.h"

namespace vornix_db {

Log append_batch(const Log& log, std::vector<Datom> batch) {
  if (batch.empty()) return log;
  auto owner = std::make_shared<const std::vector<Datom>>(std::move(batch));
  auto out = log.transient();
  for (const Datom& d : *owner) out.push_back(DatomPtr(owner, &d));
  return std::move(out).persistent();
}

}  // namespace vornix_db
