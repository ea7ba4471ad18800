// One open database connection, local or remote, behind one interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/db.h"
#include "core/ids.h"

namespace vornix_client {

struct ClientTxReport {
  Db db_after;
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;  // ms since the Unix epoch
  std::map<std::string, vornix_core::EntityId> tempids;
};

// Operations are lazy: nothing runs until the task is awaited, and the caller keeps a shared
// reference to the peer until the task has finished or been dropped. All operations may run
// concurrently on one object.
class Peer {
 public:
  virtual ~Peer() = default;

  // The same for the peer's whole life; never fails.
  virtual std::string_view db_name() const = 0;
  virtual Task<ClientResult<Db>> db() = 0;
  // One element of `forms` per transaction form.
  virtual Task<ClientResult<ClientTxReport>> transact(std::vector<Edn> forms) = 0;
  // A handle brought up to date.
  virtual Task<ClientResult<Db>> sync() = 0;
};

}  // namespace vornix_client
