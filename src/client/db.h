// The client's database handle: a view over a shared backend that answers reads. One backend
// serves handles in any view, since every read takes the view as its first argument; choosing a
// view replaces the handle's view, never combines with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "protocol/client_view.h"
#include "edn/edn.h"
#include "runtime/task.h"

namespace vornix_client {

using vornix_protocol::ClientView;
using vornix_query::Edn;
using vornix_runtime::Task;

// Index numbers of a datoms read.
enum class DatomIndex : std::uint8_t { Eavt = 0, Aevt = 1, Avet = 2, Vaet = 3 };

struct DatomRow {
  std::uint64_t e = 0;
  std::uint64_t a = 0;
  Edn v;  // already rendered for the reader
  std::uint64_t tx = 0;
  bool added = true;
};

// Consumers hand these on by position: keep the order.
struct ClientDbStats {
  std::uint64_t basis_t = 0;
  std::uint64_t datom_count = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attribute_count = 0;
  friend bool operator==(const ClientDbStats&, const ClientDbStats&) = default;
};

// The shape of a query's find: the variant index of its find clause.
enum class QueryShape : std::uint8_t { Relation = 0, Collection = 1, Tuple = 2, Scalar = 3 };

// The whole result of a query with its shape.
struct QueryAnswer {
  Edn result;
  QueryShape shape = QueryShape::Relation;
};

// Answers reads for one database value. Operations are lazy: nothing runs until the task is
// awaited, and the caller keeps a shared reference to the backend until the task has finished or
// been dropped. All operations may run concurrently on one object.
class DbBackend {
 public:
  virtual ~DbBackend() = default;

  virtual std::string_view db_name() const = 0;
  // `args` are the query inputs after the database source, in order.
  virtual Task<ClientResult<QueryAnswer>> query(ClientView view, Edn query, std::vector<Edn> args,
                                                std::optional<std::uint64_t> fuel) = 0;
  // `entity` is an entity position: id, ident, lookup ref or entity-id value.
  virtual Task<ClientResult<Edn>> pull(ClientView view, Edn pattern, Edn entity) = 0;
  // `components` lead in the index's order; `limit` 0 is no limit on a local backend.
  virtual Task<ClientResult<std::vector<DatomRow>>> datoms(ClientView view, std::uint8_t index,
                                                           std::vector<Edn> components,
                                                           std::uint64_t limit) = 0;
  virtual Task<ClientResult<ClientDbStats>> stats(ClientView view) = 0;
};

// Immutable; copies share the backend.
class Db {
 public:
  Db(ClientView view, std::shared_ptr<DbBackend> backend) : view_(view), backend_(std::move(backend)) {}

  const ClientView& view() const { return view_; }
  const std::shared_ptr<DbBackend>& backend() const { return backend_; }

  // The same backend in exactly `view`; the handle's own view is dropped.
  Db with_view(ClientView view) const { return Db(view, backend_); }

  // Each forwards to the backend with this handle's view and keeps the backend alive meanwhile.
  Task<ClientResult<QueryAnswer>> query_edn_with_fuel(Edn query, std::vector<Edn> args,
                                                      std::optional<std::uint64_t> fuel) const;
  Task<ClientResult<Edn>> pull_edn(Edn pattern, Edn entity) const;
  Task<ClientResult<std::vector<DatomRow>>> datoms(std::uint8_t index, std::vector<Edn> components,
                                                   std::uint64_t limit) const;
  Task<ClientResult<ClientDbStats>> stats() const;

 private:
  ClientView view_;
  std::shared_ptr<DbBackend> backend_;
};

}  // namespace vornix_client
