// Transactions and their retries.
#include "peer/transact.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "peer/connection.h"
#include "peer/seal.h"
#include "protocol/codec.h"
#include "runtime/sleep.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_peer {

using vornix_query::Edn;
using vornix_runtime::Task;

bool retry_is_safe(const PeerError& error) {
  if (error.is<PeerError::Transport>()) return true;
  const auto* status = error.get_if<PeerError::Status>();
  if (!status) return false;
  const std::string& message = status->status.error_message();
  auto contains = [&](std::string_view word) { return message.find(word) != std::string::npos; };
  switch (status->status.error_code()) {
    case grpc::StatusCode::FAILED_PRECONDITION: return contains("standby") || contains("deposed");
    case grpc::StatusCode::UNAVAILABLE: return contains("connect");
    default: return false;
  }
}

std::expected<TempIds, PeerError> decode_tempids(std::span<const std::uint8_t> bytes) {
  auto value = vornix_protocol::decode_edn(bytes);
  if (!value) return std::unexpected(PeerError::Codec{std::move(value.error())});
  if (!value->is(Edn::Kind::Map)) return std::unexpected(PeerError::protocol("tempids must be a map"));
  TempIds out;
  for (const auto& [key, id] : value->pairs()) {
    if (!key.is(Edn::Kind::Str) || !id.is(Edn::Kind::Long)) {
      return std::unexpected(PeerError::protocol("bad tempid entry"));
    }
    if (id.as_long() < 0) return std::unexpected(PeerError::protocol("bad entity id"));
    out.insert_or_assign(key.as_str(), vornix_core::EntityId(static_cast<std::uint64_t>(id.as_long())));
  }
  return out;
}

Task<std::expected<TxResult, PeerError>> Connection::transact(std::vector<Edn> forms) const {
  co_return co_await transact_at(std::move(forms), std::nullopt);
}

Task<std::expected<std::vector<Edn>, PeerError>> Connection::seal_protected(std::vector<Edn> forms) const {
  vornix_db::Db value = db();
  if (!value.schema.has_protection()) co_return forms;
  auto hydrator = co_await this->hydrator();
  if (!hydrator) co_return std::unexpected(std::move(hydrator.error()));
  co_return seal_forms(value, (*hydrator)->keys(), std::move(forms));
}

Task<std::expected<pb::TransactResponse, PeerError>> Connection::transact_raw_at(
    std::string forms, std::optional<std::uint64_t> basis,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  TransactorClient client = inner_->copy_client();
  pb::TransactRequest request;
  request.set_database(inner_->config.db_name);
  request.set_protocol_revision(pb::kProtocolRevision);
  request.set_forms(std::move(forms));
  if (basis) request.set_at_basis_t(*basis);
  std::optional<std::chrono::system_clock::time_point> call_deadline;
  if (deadline) {
    // gRPC takes deadlines on the wall clock.
    call_deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        *deadline - std::chrono::steady_clock::now());
  }
  auto answer = co_await client.transact(std::move(request), call_deadline);
  if (!answer) co_return std::unexpected(PeerError::transaction_status(std::move(answer.error())));
  co_return std::move(*answer);
}

Task<std::expected<TxResult, PeerError>> Connection::transact_at(std::vector<Edn> forms,
                                                                 std::optional<std::uint64_t> basis) const {
  auto sealed = co_await seal_protected(std::move(forms));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const std::vector<std::uint8_t> bytes = vornix_protocol::encode_edn(Edn::make_vector(std::move(*sealed)));
  const std::string encoded(bytes.begin(), bytes.end());

  using Clock = std::chrono::steady_clock;
  const auto wait = std::chrono::duration_cast<Clock::duration>(inner_->config.initial_backoff);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(inner_->config.tx_deadline);
  for (;;) {
    auto answer = co_await transact_raw_at(encoded, basis, deadline);
    if (answer) {
      const std::string& raw = answer->tempids();
      auto tempids = decode_tempids(
          std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
      if (!tempids) co_return std::unexpected(std::move(tempids.error()));
      auto value = co_await sync_to(answer->basis_t());
      if (!value) co_return std::unexpected(std::move(value.error()));
      // A transactor restarted behind this peer's basis commits at a t the value already holds
      // from before; the transaction under that t in the value is then another one, with its own
      // instant, and the run loop will not take this transactor's history.
      const std::int64_t* held = value->instants.by_t.find(answer->basis_t());
      if (!held || *held != answer->tx_instant()) {
        co_return std::unexpected(
            PeerError::TransactorBehind{answer->basis_before(), value->basis_t, answer->basis_t()});
      }
      co_return TxResult{std::move(*value), answer->basis_before(), answer->basis_t(), answer->tx_instant(),
                         std::move(*tempids)};
    }
    // The last attempt's failure is returned as it is, also once the deadline has passed; an
    // attempt begun after it would only fail at once with the deadline's status.
    if (!retry_is_safe(answer.error()) || Clock::now() >= deadline) co_return std::unexpected(std::move(answer.error()));
    co_await vornix_runtime::sleep(wait);
    if (Clock::now() >= deadline) co_return std::unexpected(std::move(answer.error()));
  }
}

}  // namespace vornix_peer
