// Maps keywords to the 64-bit ids carried by keyword values, for one line of database values.
//
// Global ids (0, 1, 2, ...) come from the transaction stream, snapshots and transaction forms.
// Local ids (2^56, 2^56 + 1, ...) are given to keywords first met by a reader inside a decrypted
// seal plaintext, so that readers never disturb the global numbering. Copies share the local table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/keyword.h"
#include "core/persistent/pmap.h"

namespace vornix_core {

inline constexpr std::uint64_t kFirstLocalKeywordId = std::uint64_t{1} << 56;

struct LocalKeywords {
  PMap<Keyword, std::uint64_t> by_keyword;
  PMap<std::uint64_t, Keyword> by_id;
};

class KeywordInterner {
 public:
  KeywordInterner();
  // O(1): the global maps are persistent; the local table is shared, not copied.
  KeywordInterner(const KeywordInterner&) = default;
  KeywordInterner& operator=(const KeywordInterner&) = default;
  KeywordInterner(KeywordInterner&&) noexcept = default;
  KeywordInterner& operator=(KeywordInterner&&) noexcept = default;

  // The global id of the keyword, giving it the next one when it has none. Ignores the local table.
  std::uint64_t intern(const Keyword& keyword);
  // The global id when there is one, else the keyword's local id, given out when new.
  std::uint64_t intern_local(const Keyword& keyword) const;
  // Global table first, then the local one; never inserts.
  std::optional<std::uint64_t> get(const Keyword& keyword) const;
  std::optional<Keyword> resolve(std::uint64_t id) const;

  // Number of globally interned keywords.
  std::size_t size() const { return by_keyword_.size(); }
  std::uint64_t next() const { return next_; }
  bool shares_local_table(const KeywordInterner& other) const { return local_ == other.local_; }

 private:
  struct SharedLocal {
    // A holder that failed while locked leaves the table usable: std::mutex is not poisoned.
    std::mutex mutex;
    LocalKeywords table;
  };

  PMap<Keyword, std::uint64_t> by_keyword_;
  PMap<std::uint64_t, Keyword> by_id_;
  std::uint64_t next_ = 0;
  std::shared_ptr<SharedLocal> local_;
};

}  // namespace vornix_core
