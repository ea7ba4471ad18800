// Scans over one index of a database value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <variant>

#include "core/datom.h"
#include "db/indexes.h"
#include "db/key_prefix.h"

namespace vornix_db {

// A forward scan over one index: the datoms whose keys begin with a prefix, in key order. It holds
// the indexes it reads (and through them the datoms), so it stays valid after the database value
// it came from is gone. Read in batches, so stepping costs about what stepping through a vector
// does.
class DatomIter {
 public:
  using iterator_concept = std::input_iterator_tag;
  using iterator_category = std::input_iterator_tag;
  using value_type = Datom;
  using difference_type = std::ptrdiff_t;
  using reference = const Datom&;
  using pointer = const Datom*;

  // An exhausted scan.
  DatomIter() = default;
  DatomIter(std::shared_ptr<const Indexes> indexes, Index index, std::span<const std::uint8_t> prefix);

  const Datom& operator*() const noexcept { return *batch_[pos_]; }
  const Datom* operator->() const noexcept { return batch_[pos_]; }
  DatomIter& operator++() {
    if (++pos_ == len_) refill();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const DatomIter& it, std::default_sentinel_t) noexcept {
    return it.pos_ == it.len_;
  }

 private:
  // Batch size: large enough that the per-batch dispatch disappears, small enough to copy.
  static constexpr std::size_t kBatch = 32;

  template <class Set>
  using CursorOf = typename Set::const_iterator;
  using Cursor = std::variant<std::monostate,
                              CursorOf<IndexSet<Index::Eavt, false>>,
                              CursorOf<IndexSet<Index::Aevt, false>>,
                              CursorOf<IndexSet<Index::Avet, false>>,
                              CursorOf<IndexSet<Index::Vaet, false>>,
                              CursorOf<IndexSet<Index::Eavt, true>>,
                              CursorOf<IndexSet<Index::Aevt, true>>,
                              CursorOf<IndexSet<Index::Avet, true>>,
                              CursorOf<IndexSet<Index::Vaet, true>>>;

  void refill();

  std::shared_ptr<const Indexes> indexes_;
  std::shared_ptr<const KeyPrefix> prefix_;  // null for the empty prefix
  Cursor cursor_;
  const Datom* batch_[kBatch] = {};
  std::uint8_t pos_ = 0;
  std::uint8_t len_ = 0;
};

// A scan is its own range: for (const Datom& d : db.datoms_prefix(...)).
inline DatomIter begin(DatomIter it) noexcept { return it; }
inline std::default_sentinel_t end(const DatomIter&) noexcept { return {}; }

}  // namespace vornix_db
