// What every value of one basis shares, whatever its view: the history index the views are cut
// from, and the caches of each view taken at the basis, so that taking a view again finds what the
// last one built.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/db_view.h"
#include "db/history_index.h"
#include "db/indexes.h"
#include "db/planner_stats.h"
#include "runtime/once_cell.h"

namespace vornix_db {

using IndexCell = vornix_runtime::OnceCell<std::shared_ptr<const Indexes>>;
using StatsCell = vornix_runtime::OnceCell<PlannerStatsCache>;
using HistoryCell = vornix_runtime::OnceCell<std::shared_ptr<const HistoryIndex>>;

struct ViewCells {
  std::shared_ptr<IndexCell> indexes;
  std::shared_ptr<StatsCell> stats;
};

class BasisCache {
 public:
  // Views remembered besides Current; the oldest gives way. Each may hold indexes as large as the
  // value's own.
  static constexpr std::size_t kMaxViews = 4;

  HistoryCell history;

  // The cells of `to` (an effective view), new when no value of the basis took it yet (or it was
  // forgotten). `from` with its cells is remembered first, so that coming back to it finds them.
  ViewCells cells_for(DbView from, const ViewCells& from_cells, DbView to);
  // The views remembered, for carrying those that still hold to the next basis.
  std::vector<std::pair<DbView, ViewCells>> views() const;
  void remember(DbView view, const ViewCells& cells);

 private:
  void remember_locked(DbView view, const ViewCells& cells);

  mutable std::mutex mutex_;
  std::vector<std::pair<DbView, ViewCells>> views_;  // in the order remembered
};

}  // namespace vornix_db
