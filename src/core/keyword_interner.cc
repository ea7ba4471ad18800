/*
 * Two lookup layers answer each call: this object's own maps first, without a lock, then the table
 * shared between copies, under its mutex.
 */
#include "core/keyword_interner.h"

namespace vornix_core {

KeywordInterner::KeywordInterner() : local_(std::make_shared<SharedLocal>()) {}

std::uint64_t KeywordInterner::intern(const Keyword& keyword) {
  if (const std::uint64_t* id = by_keyword_.find(keyword)) return *id;
  const std::uint64_t id = next_++;
  // A keyword that already has a local id still gets a global one here, and its local id keeps
  // resolving through the shared table.
  by_id_.insert_or_assign(id, keyword);
  by_keyword_.insert_or_assign(keyword, id);
  return id;
}

std::uint64_t KeywordInterner::intern_local(const Keyword& keyword) const {
  if (const std::uint64_t* id = by_keyword_.find(keyword)) return *id;
  std::lock_guard lock(local_->mutex);
  LocalKeywords& t = local_->table;
  // Lookup and insert share one lock, so two threads cannot give the same keyword different local
  // ids.
  if (const std::uint64_t* id = t.by_keyword.find(keyword)) return *id;
  // Entries are never removed, so the size is the next free offset: with two stored, the id is
  // 2^56 + 2.
  const std::uint64_t id = kFirstLocalKeywordId + t.by_id.size();
  t.by_keyword.insert_or_assign(keyword, id);
  t.by_id.insert_or_assign(id, keyword);
  return id;
}

std::optional<std::uint64_t> KeywordInterner::get(const Keyword& keyword) const {
  if (const std::uint64_t* id = by_keyword_.find(keyword)) return *id;
  std::lock_guard lock(local_->mutex);
  if (const std::uint64_t* id = local_->table.by_keyword.find(keyword)) return *id;
  return std::nullopt;
}

std::optional<Keyword> KeywordInterner::resolve(std::uint64_t id) const {
  if (const Keyword* k = by_id_.find(id)) return *k;
  std::lock_guard lock(local_->mutex);
  // The keyword is copied out before the lock is released, as a later insert may change the table.
  if (const Keyword* k = local_->table.by_id.find(id)) return *k;
  return std::nullopt;
}

}  // namespace vornix_core
