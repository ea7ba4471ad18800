/*
 * Keeps the cells of views taken at one basis in a short list under a mutex. The public methods
 * take the lock; remember_locked needs it already held.
 */
#include "db/basis_cache.h"

#include <algorithm>

namespace vornix_db {

void BasisCache::remember_locked(DbView view, const ViewCells& cells) {
  auto same = [&](const auto& entry) { return entry.first == view; };
  // A view already held keeps its first cells and its place, so age counts from insertion, not
  // last use.
  if (std::any_of(views_.begin(), views_.end(), same)) return;
  const std::size_t others = static_cast<std::size_t>(std::count_if(
      views_.begin(), views_.end(), [](const auto& e) { return e.first != DbView::current(); }));
  // Current is neither counted nor dropped: with Current, A, B, C and D held, adding E erases A.
  if (view != DbView::current() && others >= kMaxViews) {
    views_.erase(std::find_if(views_.begin(), views_.end(),
                              [](const auto& e) { return e.first != DbView::current(); }));
  }
  views_.emplace_back(view, cells);
}

void BasisCache::remember(DbView view, const ViewCells& cells) {
  std::lock_guard lock(mutex_);
  remember_locked(view, cells);
}

ViewCells BasisCache::cells_for(DbView from, const ViewCells& from_cells, DbView to) {
  std::lock_guard lock(mutex_);
  remember_locked(from, from_cells);
  for (const auto& [view, cells] : views_) {
    if (view == to) return cells;
  }
  // Still under the same lock, so two threads asking for one new view share its cells.
  ViewCells fresh{std::make_shared<IndexCell>(), std::make_shared<StatsCell>()};
  remember_locked(to, fresh);
  return fresh;
}

std::vector<std::pair<DbView, ViewCells>> BasisCache::views() const {
  std::lock_guard lock(mutex_);
  return views_;
}

}  // namespace vornix_db
