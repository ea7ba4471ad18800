/*
 * Seeks one index to the first datom not below the prefix, or to its start without one, then hands
 * out datom pointers in batches of up to 32. Stepping past a batch's last datom loads the next.
 */
#include "db/datom_iter.h"

#include <type_traits>

namespace vornix_db {

DatomIter::DatomIter(std::shared_ptr<const Indexes> indexes, Index index,
                     std::span<const std::uint8_t> prefix)
    : indexes_(std::move(indexes)) {
  if (!prefix.empty()) {
    prefix_ = std::make_shared<const KeyPrefix>(index, indexes_->with_suffix(), prefix);
  }
  const KeyPrefix* kp = prefix_.get();
  indexes_->visit(index, [&](const auto& set) {
    cursor_ = kp ? set.partition_point([kp](const Datom* d) { return kp->compare(*d) < 0; })
                 : set.begin();
  });
  refill();
}

void DatomIter::refill() {
  pos_ = 0;
  len_ = 0;
  const KeyPrefix* kp = prefix_.get();
  std::visit(
      [&](auto& it) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(it)>, std::monostate>) {
          const std::decay_t<decltype(it)> end{};
          while (len_ < kBatch && it != end) {
            const Datom* d = *it;
            if (kp && kp->compare(*d) != 0) {
              // Keys are sorted, so the first mismatch ends the scan for good. With 40 matches the
              // batches hold 32 and 8, and a third refill finds none.
              it = end;
              break;
            }
            batch_[len_++] = d;
            ++it;
          }
        }
      },
      cursor_);
  if (len_ == 0) {  // done: let go of the indexes early
    cursor_ = std::monostate{};
    indexes_.reset();
    prefix_.reset();
  }
}

}  // namespace vornix_db
