/*
 * Plays the transactor and catalog services from memory, with failures a test can script. A
 * commit, from Transact or publish_report, raises the basis and is appended to `reports_`, the
 * history that new subscriptions are backfilled from, and normally to `live_`, the list that open
 * subscriptions follow, each with its own cursor. Queued faults, outcomes and statuses are used up
 * one per call, ahead of the normal behaviour. One mutex guards this state and is released while a
 * stream is written, and one condition variable announces each change to streams and waiting
 * tests.
 */
#include "test_transactor.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vornix_test {

namespace {

// The longest a subscription sleeps before it looks again for cancellation, which signals nothing,
// and for a due heartbeat.
constexpr auto kPoll = std::chrono::milliseconds(20);

// The empty map in the compact codec.
Bytes empty_map() { return {0xA2, 0x00}; }

pb::SubscribeItem report_item(const pb::TxReport& r) {
  pb::SubscribeItem item;
  *item.mutable_tx_report() = r;
  return item;
}

}  // namespace

class TestTransactor::Service final : public pb::Transactor::Service, public pb::Catalog::Service {
 public:
  explicit Service(TestTransactor& t) : t_(t) {}

  grpc::Status Subscribe(grpc::ServerContext* ctx, const pb::SubscribeRequest* req,
                         grpc::ServerWriter<pb::SubscribeItem>* writer) override {
    std::unique_lock lock(t_.mutex_);
    log(ctx, "Subscribe", req->database(), [&](LoggedRequest& r) {
      r.resume_basis_t = req->resume_basis_t();
      r.protocol_revision = req->protocol_revision();
    });
    SubscribeFault fault;
    if (!t_.subscribe_faults_.empty()) {
      fault = std::move(t_.subscribe_faults_.front());
      t_.subscribe_faults_.pop_front();
    }
    // Refused after logging but before any metadata, handshake or live count.
    if (fault.refuse) return *fault.refuse;
    // Noted before the mutex is first released, so a break that arrives while the metadata is
    // being sent still ends this stream.
    std::uint64_t breaks = t_.breaks_;
    // Both kinds send no items; `unanswered` withholds the initial metadata as well. Either way
    // the stream still counts as live and ends on a break or a stop.
    const bool silent = fault.silent || fault.unanswered;
    if (!fault.unanswered) {
      lock.unlock();
      writer->SendInitialMetadata();
      lock.lock();
    }

    std::vector<pb::SubscribeItem> first;
    if (!silent) {
      if (fault.instead) {
        first.push_back(*fault.instead);
      } else {
        pb::SubscribeItem hs;
        auto* h = hs.mutable_handshake();
        h->set_basis_t(fault.handshake_basis.value_or(t_.basis_));
        h->set_index_basis_t(t_.index_basis_);
        const Bytes& schema = fault.schema ? *fault.schema : t_.schema_;
        h->set_schema(std::string(schema.begin(), schema.end()));
        h->set_heartbeat_interval_ms(t_.heartbeat_ms_);
        first.push_back(std::move(hs));
        // The backfill is what the client lacks: resuming at 5 with reports 4 to 7 sends 6 and 7.
        for (const auto& r : t_.reports_)
          if (r.t() > req->resume_basis_t()) first.push_back(report_item(r));
      }
    }
    // Taken under the same lock as the backfill, so a published report is either in `first` or
    // past the cursor, never in both and never lost between them.
    std::size_t cursor = t_.live_.size();
    // Counted from here: what it announced and what it will send live are both fixed now.
    ++t_.live_subscriptions_;
    t_.changed_.notify_all();
    // Lowers the count on every way out of the function, early returns included.
    struct Leave {
      TestTransactor& t;
      ~Leave() { --t.live_subscriptions_; }
    } leave{t_};
    lock.unlock();
    for (const auto& item : first)
      if (!writer->Write(item)) return grpc::Status::CANCELLED;
    if (fault.end_after_backfill) return grpc::Status::OK;
    lock.lock();

    auto next_heartbeat = std::chrono::steady_clock::now() + std::chrono::milliseconds(t_.heartbeat_ms_);
    for (;;) {
      // The result is ignored: after a timeout the loop must still run to check cancellation and
      // heartbeats.
      t_.changed_.wait_for(lock, kPoll, [&] {
        return t_.live_.size() > cursor || t_.breaks_ != breaks || t_.stopping_;
      });
      if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
      // What was published before a break or a stop still goes out first.
      std::vector<pb::SubscribeItem> out;
      if (!silent) {
        // With the cursor at 3 and five live items, items 3 and 4 go out and the cursor moves to
        // 5. This holds only as long as `live_` is appended to and never trimmed.
        out.assign(t_.live_.begin() + static_cast<std::ptrdiff_t>(cursor), t_.live_.end());
        auto now = std::chrono::steady_clock::now();
        if (t_.auto_heartbeats_ && t_.heartbeat_ms_ > 0 && now >= next_heartbeat) {
          pb::SubscribeItem hb;
          hb.mutable_heartbeat()->set_basis_t(t_.basis_);
          out.push_back(std::move(hb));
          // Counted from now, not from the missed due time, so a delayed stream does not send a
          // burst.
          next_heartbeat = now + std::chrono::milliseconds(t_.heartbeat_ms_);
        }
      }
      cursor = t_.live_.size();
      bool broken = t_.breaks_ != breaks;
      std::optional<grpc::Status> end;
      if (t_.stopping_) end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor stopped");
      // Set after the stop status, so a break wins when both happen. The status is present because
      // break_subscriptions sets it under the same lock as the counter.
      if (broken) end = *t_.break_status_;
      lock.unlock();
      for (const auto& item : out)
        if (!writer->Write(item)) return grpc::Status::CANCELLED;
      if (end) return *end;
      lock.lock();
    }
  }

  grpc::Status Sync(grpc::ServerContext* ctx, const pb::SyncRequest* req, pb::SyncResponse* resp) override {
    std::lock_guard lock(t_.mutex_);
    log(ctx, "Sync", req->database(), [](LoggedRequest&) {});
    if (!t_.sync_statuses_.empty()) {
      // A queued status replaces the whole answer; the basis is not filled in even if it is OK.
      auto s = std::move(t_.sync_statuses_.front());
      t_.sync_statuses_.pop_front();
      return s;
    }
    resp->set_basis_t(t_.basis_);
    return grpc::Status::OK;
  }

  grpc::Status Transact(grpc::ServerContext* ctx, const pb::TransactRequest* req,
                        pb::TransactResponse* resp) override {
    std::unique_lock lock(t_.mutex_);
    log(ctx, "Transact", req->database(), [&](LoggedRequest& r) {
      r.protocol_revision = req->protocol_revision();
      r.forms.assign(req->forms().begin(), req->forms().end());
    });
    TransactOutcome o;
    Bytes applied_forms;
    std::uint64_t before = t_.basis_;
    std::uint64_t t = before + 1;
    // A queued outcome goes before the applier, which then is not run; in that case the commit
    // hook receives empty forms.
    if (!t_.transact_outcomes_.empty()) {
      o = std::move(t_.transact_outcomes_.front());
      t_.transact_outcomes_.pop_front();
    } else if (t_.applier_) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      // Keeps instants strictly increasing even if the clock stands still or goes back: with the
      // last at 1000 and now at 1000, this gives 1001.
      o.tx_instant = std::max<std::int64_t>(now, t_.last_instant_ + 1);
      // The applier runs with the mutex held and must not call this object's locking methods. If
      // it fails, neither the basis nor the last instant has changed, so the next attempt gets the
      // same t.
      auto applied = t_.applier_(Bytes(req->forms().begin(), req->forms().end()), t, o.tx_instant);
      if (!applied) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, applied.error());
      t_.last_instant_ = o.tx_instant;
      applied_forms.assign(req->forms().begin(), req->forms().end());
      o.datoms = std::move(applied->datoms);
      o.tempids = std::move(applied->tempids);
    }
    // Waiting releases the mutex, so other calls proceed; nothing is committed when the wait ends.
    if (o.unanswered) {
      while (!ctx->IsCancelled() && !t_.stopping_) t_.changed_.wait_for(lock, std::chrono::milliseconds(10));
      return grpc::Status::CANCELLED;
    }
    if (o.status) return *o.status;
    Bytes datoms = o.datoms.empty() ? Bytes{0x00} : o.datoms;
    resp->set_basis_before(before);
    resp->set_basis_t(t);
    resp->set_tx_instant(o.tx_instant);
    Bytes tempids = o.tempids.value_or(empty_map());
    resp->set_tempids(std::string(tempids.begin(), tempids.end()));
    pb::TxReport r;
    r.set_t(t);
    r.set_tx_instant(o.tx_instant);
    r.set_datoms(std::string(datoms.begin(), datoms.end()));
    // Runs before the mutex is released, so whatever the hook stores is in place before a client
    // can learn of t. It must not call back into locking methods.
    if (t_.commit_hook_) t_.commit_hook_(r, applied_forms);
    t_.basis_ = t;
    t_.reports_.push_back(r);
    // Without `publish` the commit still raises the basis and enters the history: open streams
    // miss the report, but a later subscription that resumes below t receives it.
    if (o.publish) t_.live_.push_back(report_item(r));
    t_.changed_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status GetStorageInfo(grpc::ServerContext* ctx, const pb::GetStorageInfoRequest* req,
                              pb::GetStorageInfoResponse* resp) override {
    std::lock_guard lock(t_.mutex_);
    log(ctx, "GetStorageInfo", req->database(), [](LoggedRequest&) {});
    // Unlike the queued faults this one stays until set_storage_info replaces it.
    if (t_.storage_failure_) return *t_.storage_failure_;
    resp->set_basis_t(t_.basis_);
    if (t_.storage_) *resp->mutable_storage() = *t_.storage_;
    return grpc::Status::OK;
  }

 private:
  // REQUIRES: t_.mutex_ held.
  template <class Fill>
  void log(grpc::ServerContext* ctx, std::string method, const std::string& database, Fill fill) {
    LoggedRequest r;
    r.method = std::move(method);
    r.database = database;
    auto auth = ctx->client_metadata().find("authorization");
    if (auth != ctx->client_metadata().end()) r.authorization = std::string(auth->second.data(), auth->second.size());
    fill(r);
    t_.log_.push_back(std::move(r));
    // Sync, GetStorageInfo and a Transact that is answered keep the mutex until they return, so a
    // waiter woken here sees the request together with its effects.
    t_.changed_.notify_all();
  }

  TestTransactor& t_;
};

TestTransactor::TestTransactor(std::optional<TlsFiles> tls, int port) : tls_(tls.has_value()) {
  service_ = std::make_unique<Service>(*this);
  // The service derives from two generated services with a common base class, so each pointer must
  // be chosen by an explicit cast.
  server_ = start_loopback_server({static_cast<pb::Transactor::Service*>(service_.get()),
                                   static_cast<pb::Catalog::Service*>(service_.get())},
                                  tls, port, port_);
}

TestTransactor::~TestTransactor() { shutdown(); }

// Open streams see `stopping_`, send what is pending and end as unavailable; without that,
// Shutdown would wait for them until its deadline.
void TestTransactor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string TestTransactor::endpoint() const { return loopback_endpoint(tls_, port_); }

void TestTransactor::set_schema(Bytes schema) {
  std::lock_guard lock(mutex_);
  schema_ = std::move(schema);
}

// Zero turns timed heartbeats off. A stream that has already set its next due time keeps it, and
// uses the new interval after that.
void TestTransactor::set_heartbeat_interval_ms(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  heartbeat_ms_ = ms;
}

void TestTransactor::set_auto_heartbeats(bool on) {
  std::lock_guard lock(mutex_);
  auto_heartbeats_ = on;
}

void TestTransactor::set_index_basis(std::uint64_t t) {
  std::lock_guard lock(mutex_);
  index_basis_ = t;
}

// The basis never goes down: with the basis at 7, publishing t = 5 sends the report but leaves 7.
// The commit hook is not called.
void TestTransactor::publish_report(std::uint64_t t, std::int64_t tx_instant, Bytes datoms) {
  pb::TxReport r;
  r.set_t(t);
  r.set_tx_instant(tx_instant);
  if (datoms.empty()) datoms = Bytes{0x00};
  r.set_datoms(std::string(datoms.begin(), datoms.end()));
  std::lock_guard lock(mutex_);
  if (t > basis_) basis_ = t;
  last_instant_ = std::max(last_instant_, tx_instant);
  reports_.push_back(r);
  live_.push_back(report_item(r));
  changed_.notify_all();
}

// Reaches only open subscriptions: the item is not kept for backfill and does not move the basis.
void TestTransactor::publish_item(pb::SubscribeItem item) {
  std::lock_guard lock(mutex_);
  live_.push_back(std::move(item));
  changed_.notify_all();
}

void TestTransactor::break_subscriptions(grpc::Status status) {
  std::lock_guard lock(mutex_);
  // A counter rather than a flag: each stream compares it with the number it started from, so
  // subscriptions opened after the break are not affected.
  ++breaks_;
  break_status_ = std::move(status);
  changed_.notify_all();
}

void TestTransactor::queue_subscribe_fault(SubscribeFault f) {
  std::lock_guard lock(mutex_);
  subscribe_faults_.push_back(std::move(f));
}

void TestTransactor::queue_transact(TransactOutcome o) {
  std::lock_guard lock(mutex_);
  transact_outcomes_.push_back(std::move(o));
}

void TestTransactor::set_forms_applier(FormsApplier applier) {
  std::lock_guard lock(mutex_);
  applier_ = std::move(applier);
}

void TestTransactor::set_commit_hook(CommitHook hook) {
  std::lock_guard lock(mutex_);
  commit_hook_ = std::move(hook);
}

void TestTransactor::queue_sync_status(grpc::Status s) {
  std::lock_guard lock(mutex_);
  sync_statuses_.push_back(std::move(s));
}

// Replaces both values together, so passing no failure clears an earlier one.
void TestTransactor::set_storage_info(std::optional<pb::StorageConnection> storage,
                                      std::optional<grpc::Status> failure) {
  std::lock_guard lock(mutex_);
  storage_ = std::move(storage);
  storage_failure_ = std::move(failure);
}

std::uint64_t TestTransactor::basis() const {
  std::lock_guard lock(mutex_);
  return basis_;
}

std::vector<LoggedRequest> TestTransactor::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t TestTransactor::count(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : log_) n += r.method == method;
  return n;
}

// Takes no lock, so unlike basis(), count() and requests() it can be called inside a wait_for
// predicate.
int TestTransactor::live_subscriptions() const {
  return live_subscriptions_.load();
}

bool TestTransactor::wait_for(const std::function<bool(const std::vector<LoggedRequest>&)>& pred,
                              std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return pred(log_); });
}

}  // namespace vornix_test
