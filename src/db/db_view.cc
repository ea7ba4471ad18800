/*
 * Maps a view to the one that reads the same facts at a given basis, and renders views as text.
 */
#include "db/db_view.h"

namespace vornix_db {

DbView DbView::effective(std::uint64_t basis_t) const {
  switch (tag) {
    // At basis 5, AsOf(5) and AsOf(9) become Current, while AsOf(4) stays.
    case Tag::AsOf: return t >= basis_t ? current() : *this;
    case Tag::Since: return t == 0 ? current() : *this;
    case Tag::Current: return current();
    case Tag::History: return history();
  }
  return *this;
}

std::string DbView::debug() const {
  switch (tag) {
    case Tag::Current: return "Current";
    case Tag::AsOf: return "AsOf(" + std::to_string(t) + ")";
    case Tag::Since: return "Since(" + std::to_string(t) + ")";
    case Tag::History: return "History";
  }
  return {};
}

}  // namespace vornix_db
