#include "client/db.h"

#include <utility>

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_client {

Task<ClientResult<QueryAnswer>> Db::query_edn_with_fuel(Edn query, std::vector<Edn> args,
                                                        std::optional<std::uint64_t> fuel) const {
  auto backend = backend_;
  ClientView view = view_;
  co_return co_await backend->query(view, std::move(query), std::move(args), fuel);
}

Task<ClientResult<Edn>> Db::pull_edn(Edn pattern, Edn entity) const {
  auto backend = backend_;
  ClientView view = view_;
  co_return co_await backend->pull(view, std::move(pattern), std::move(entity));
}

Task<ClientResult<std::vector<DatomRow>>> Db::datoms(std::uint8_t index, std::vector<Edn> components,
                                                     std::uint64_t limit) const {
  auto backend = backend_;
  ClientView view = view_;
  co_return co_await backend->datoms(view, index, std::move(components), limit);
}

Task<ClientResult<ClientDbStats>> Db::stats() const {
  auto backend = backend_;
  ClientView view = view_;
  co_return co_await backend->stats(view);
}

}  // namespace vornix_client
