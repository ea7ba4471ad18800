// Every datom of a log in history-key order, kept once per basis: the AsOf, Since and History
// views of that basis are cut from it without replaying the log.
#pragma once

#include <cstddef>
#include <memory>

#include "core/schema.h"
#include "db/db_view.h"
#include "db/indexes.h"
#include "db/log.h"

namespace vornix_db {

struct HistoryIndex {
  // The four indexes, keys with the suffix, over every datom of the log (attributes that keep no
  // history included); null when not exact.
  std::shared_ptr<const Indexes> all;
  // Datoms of attributes flagged no_history among them.
  std::size_t unhistoried = 0;

  // Whether each fact's datoms came in the log in their key order (by transaction, a retraction
  // before an assertion; a datom listed again with the same key anywhere after the first), all
  // with transactions of the transaction partition. Of datoms with one key the index keeps the
  // last. Then a fact's last entry in key order is its last datom in the log, and every entry
  // with a transaction at or before t precedes those after it, so the cuts below are the
  // replay. Logs that break it (which the transactor never writes) are replayed instead.
  bool exact() const noexcept { return all != nullptr; }
};

std::shared_ptr<const HistoryIndex> build_history_index(const Log& log, const Schema& schema);

// The index with log[first_new..] added. REQUIRES: `base` was built from log[..first_new] under
// the same attribute definitions.
std::shared_ptr<const HistoryIndex> patch_history_index(const HistoryIndex& base, const Log& log,
                                                        std::size_t first_new, const Schema& schema);

// The indexes of an AsOf, Since or History view (in its effective form) of the log the exact
// index was built from: what build_indexes gives for that view.
std::shared_ptr<const Indexes> cut_view(const HistoryIndex& index, const Schema& schema,
                                        DbView view);

}  // namespace vornix_db
