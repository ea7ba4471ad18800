/*
 * Answers peer-server calls in the test process from a database value or from replies the test has
 * queued. Each RPC handler starts in begin(), which logs the request and, under the mutex, holds
 * the call, takes a queued reply, or copies out the database, chunk size and transaction handler.
 * To compute an answer the handler works without the mutex: it decodes the request, runs the query
 * engine and encodes the result. Setters change the shared state under the same mutex, so a call
 * finishes with what begin() gave it. One condition variable wakes both waiting tests and held
 * calls.
 */
#include "test_peer_server.h"

#include <grpcpp/grpcpp.h>

#include <limits>
#include <utility>

#include "db/hydrator.h"
#include "db/key_prefix.h"
#include "protocol/codec.h"
#include "query/boundary.h"
#include "query/exec_pattern.h"
#include "query/pull.h"
#include "query/query_parser.h"
#include "query/query_run.h"
#include "wire_writers.h"

namespace vornix_test {

namespace {

using vornix_core::EntityId;
using vornix_core::Value;
using vornix_db::Db;
using vornix_query::Edn;

// How long a held call sleeps between looks at its context: a client's cancellation does not
// signal the condition variable, so it has to be polled.
constexpr auto kPoll = std::chrono::milliseconds(10);

std::string codec_text(const Edn& value) {
  auto bytes = vornix_protocol::encode_edn(value);
  return std::string(bytes.begin(), bytes.end());
}

// `field` only names the part of the request in the error text, as in "bad args".
std::expected<Edn, grpc::Status> decode(const std::string& payload, const char* field) {
  auto v = vornix_protocol::decode_edn(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  if (!v) return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("bad ") + field));
  return std::move(*v);
}

grpc::Status query_status(const vornix_query::QueryError& e) {
  if (e.is<vornix_query::QueryError::FuelExhausted>())
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, e.to_string());
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.to_string());
}

grpc::Status invalid(std::string text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text)); }

// A spec with no view set takes the default branch and reads the database as it stands.
Db viewed(const Db& db, const pb::DbViewSpec& spec) {
  switch (spec.view_case()) {
    case pb::DbViewSpec::kAsOf: return db.as_of(spec.as_of());
    case pb::DbViewSpec::kSince: return db.since(spec.since());
    case pb::DbViewSpec::kHistory: return db.history();
    case pb::DbViewSpec::kAsOfInstant: return db.as_of_instant(spec.as_of_instant());
    case pb::DbViewSpec::kSinceInstant: return db.since_instant(spec.since_instant());
    default: return db;
  }
}

// The hydrator is built over an empty key map, so queries and pulls here run without any key.
vornix_db::read::ReadContext keyless_reader() {
  return vornix_db::read::ReadContext().with_hydrator(
      std::make_shared<const vornix_db::protect::Hydrator>(vornix_db::protect::KeyMap{}));
}

// An entity position as a local peer reads it: an id, an ident, a lookup ref or #eid.
std::expected<EntityId, grpc::Status> entity_of(const Db& db, const Edn& pos) {
  switch (pos.kind()) {
    case Edn::Kind::Long:
      // Checked before the cast, which would turn -1 into the id 2^64 - 1.
      if (pos.as_long() < 0) return std::unexpected(invalid("negative entity id"));
      return EntityId(static_cast<std::uint64_t>(pos.as_long()));
    case Edn::Kind::Keyword:
      if (db.idents)
        if (auto id = db.idents->entid(pos.as_keyword())) return *id;
      return std::unexpected(invalid("unknown ident " + pos.to_string()));
    case Edn::Kind::Tagged:
      if (pos.tag() == "eid" && pos.tagged_value().is(Edn::Kind::Long) && pos.tagged_value().as_long() >= 0)
        return EntityId(static_cast<std::uint64_t>(pos.tagged_value().as_long()));
      break;
    // A lookup ref is [attribute value]. A wrong shape, an unknown attribute or an unconvertible
    // value leaves the switch for the general "bad entity position" error; a readable ref that
    // matches no entity gets its own message below.
    case Edn::Kind::Vector: {
      const auto& items = pos.items();
      if (items.size() != 2 || !items[0].is(Edn::Kind::Keyword) || !db.idents) break;
      auto attr = db.idents->entid(items[0].as_keyword());
      auto value = vornix_query::boundary::edn_to_value(&db, items[1]);
      if (!attr || !value) break;
      // The value is brought to the attribute's declared type before the lookup, since the EDN
      // literal alone does not tell which type the attribute stores.
      if (const auto* def = db.schema.get(*attr)) *value = vornix_query::exec::coerce_for_type(*value, def->value_type);
      if (auto e = db.lookup(*attr, *value)) return *e;
      return std::unexpected(invalid("lookup ref " + pos.to_string() + " did not resolve"));
    }
    default:
      break;
  }
  return std::unexpected(invalid("bad entity position " + pos.to_string()));
}

// `shape` is the one-based position of the query's find form among the parser's alternatives;
// Query() uses it to decide whether the result may be cut into chunks.
struct QueryAnswer {
  std::uint32_t shape = 0;
  Edn result;
};

// Binds the inputs in the order of the query's `in` list: a database input takes the view, any
// other takes the next argument. With inputs db, x, db, y and args [5 "a"] the engine receives
// view, 5, view, "a".
std::expected<QueryAnswer, grpc::Status> answer_query(const Db& db, const pb::QueryRequest& req) {
  if (req.view_specs_size() != 1) return std::unexpected(invalid("one view spec expected"));
  Db view = viewed(db, req.view_specs(0));
  auto query = decode(req.query(), "query");
  if (!query) return std::unexpected(query.error());
  auto args = decode(req.args(), "args");
  if (!args) return std::unexpected(args.error());
  if (!args->is(Edn::Kind::Vector)) return std::unexpected(invalid("args must be a vector"));
  auto parsed = vornix_query::ast::parse_query(*query);
  if (!parsed) return std::unexpected(query_status(parsed.error()));
  std::vector<vornix_query::QInput> inputs;
  std::size_t next = 0;
  for (const auto& in : parsed->in) {
    if (std::holds_alternative<vornix_query::ast::InSpec::Db>(in.data)) {
      inputs.push_back(vornix_query::QInput::of(view));
    } else {
      if (next >= args->items().size()) return std::unexpected(invalid("query needs more arguments"));
      inputs.push_back(vornix_query::QInput::of(args->items()[next++]));
    }
  }
  // A query that declares no inputs still needs a database to read, so the view becomes its only
  // input.
  if (parsed->in.empty()) inputs.push_back(vornix_query::QInput::of(view));
  vornix_query::ExecOptions options;
  // Zero means the client set no fuel, and the engine's own default stays in force.
  if (req.fuel() != 0) options.fuel = req.fuel();
  options.read = keyless_reader();
  auto out = vornix_query::run(*parsed, std::move(inputs), std::move(options));
  if (!out) return std::unexpected(query_status(out.error()));
  return QueryAnswer{static_cast<std::uint32_t>(parsed->find.data.index() + 1), std::move(out->result)};
}

std::expected<Edn, grpc::Status> answer_pull(const Db& db, const pb::PullRequest& req) {
  Db view = viewed(db, req.view_spec());
  auto pattern = decode(req.pattern(), "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  auto entity = decode(req.entity(), "entity");
  if (!entity) return std::unexpected(entity.error());
  // Resolved against the view, not the full database, so that idents and lookup refs are read in
  // the same state as the pull itself.
  auto e = entity_of(view, *entity);
  if (!e) return std::unexpected(e.error());
  auto r = vornix_query::pull::pull_with(view, *pattern, *e, keyless_reader());
  if (!r) return std::unexpected(query_status(r.error()));
  return std::move(*r);
}

// Turns positional components into an index prefix. The index name selects a row of kRoles, and
// that row says what each position means: "avet" with [:name "Ann"] uses row "ave", so a is the id
// of :name, v is "Ann" and e stays unset. Reading then starts from the prefix of a and v.
std::expected<std::vector<vornix_core::Datom>, grpc::Status> answer_datoms(const Db& db, const pb::DatomsRequest& req) {
  Db view = viewed(db, req.view_spec());
  // These numbers serve twice, as rows of kRoles and, by the cast below, as vornix_core::Index
  // values; all three orders must agree.
  static const std::map<std::string, std::uint8_t> kIndexes = {{"eavt", 0}, {"aevt", 1}, {"avet", 2}, {"vaet", 3}};
  auto index = kIndexes.find(req.index());
  if (index == kIndexes.end()) return std::unexpected(invalid("unknown index " + req.index()));
  auto components = decode(req.components(), "components");
  if (!components) return std::unexpected(components.error());
  if (!components->is(Edn::Kind::Vector)) return std::unexpected(invalid("components must be a vector"));
  // Keeps the position within the three roles of a row; a fourth would read the string's
  // terminator and be taken for a value.
  if (components->items().size() > 3) return std::unexpected(invalid("at most three components"));
  // The role of each component position, by index: e, a, v.
  static constexpr char kRoles[4][4] = {"eav", "aev", "ave", "vae"};
  std::optional<EntityId> e, a;
  std::optional<Value> v;
  for (std::size_t i = 0; i < components->items().size(); ++i) {
    const Edn& c = components->items()[i];
    switch (kRoles[index->second][i]) {
      case 'e': {
        auto r = entity_of(view, c);
        if (!r) return std::unexpected(r.error());
        e = *r;
        break;
      }
      case 'a': {
        // Keywords are looked up here rather than in entity_of so that the error speaks of an
        // attribute; other forms share the entity rules.
        if (c.is(Edn::Kind::Keyword)) {
          auto id = view.idents ? view.idents->entid(c.as_keyword()) : std::nullopt;
          if (!id) return std::unexpected(invalid("unknown attribute " + c.to_string()));
          a = *id;
        } else {
          auto r = entity_of(view, c);
          if (!r) return std::unexpected(r.error());
          a = *r;
        }
        break;
      }
      default: {
        v = vornix_query::boundary::edn_to_value(&view, c);
        if (!v) return std::unexpected(invalid("bad value " + c.to_string()));
        // Coercion needs the attribute, which comes before the value in eavt, aevt and avet. In
        // vaet the value comes first, so no type is known yet and it stays as converted.
        if (a)
          if (const auto* def = view.schema.get(*a)) *v = vornix_query::exec::coerce_for_type(*v, def->value_type);
      }
    }
  }
  auto which = static_cast<vornix_core::Index>(index->second);
  auto prefix = vornix_db::key_prefix(which, e, a, v);
  // A limit of zero means no limit, expressed as a bound the loop cannot reach.
  std::uint64_t limit = req.limit() == 0 ? std::numeric_limits<std::uint64_t>::max() : req.limit();
  std::vector<vornix_core::Datom> out;
  for (auto it = view.datoms_prefix(which, prefix); it != std::default_sentinel && out.size() < limit; ++it)
    out.push_back(*it);
  return out;
}

template <class Message>
void write_all(grpc::ServerWriter<Message>* writer, const std::vector<Message>& messages) {
  // Write returns false once the stream can take no more messages, so the rest are dropped.
  for (const auto& m : messages)
    if (!writer->Write(m)) return;
}

}  // namespace

// Every handler checks begin()'s outcome in the same order: `end`, then `canned`, then the
// computed answer. The order matters because begin() returns early in the first two cases and
// leaves `db` at its default.
class TestPeerServer::Service final : public pb::PeerServer::Service {
 public:
  explicit Service(TestPeerServer& s) : s_(s) {}

  grpc::Status Query(grpc::ServerContext* ctx, const pb::QueryRequest* req,
                     grpc::ServerWriter<pb::QueryResultChunk>* writer) override {
    auto start = begin(ctx, "Query", *req);
    if (start.end) return *start.end;
    if (start.canned) return stream_canned<pb::QueryResultChunk>(writer, *start.canned);
    auto answer = answer_query(start.db, *req);
    if (!answer) return answer.error();
    // All chunks are built before the first is written, since only then is it known which one to
    // mark as last.
    std::vector<pb::QueryResultChunk> chunks;
    auto add = [&](Edn rows) {
      pb::QueryResultChunk c;
      c.set_shape(answer->shape);
      c.set_rows(codec_text(rows));
      chunks.push_back(std::move(c));
    };
    if (answer->shape >= 3 || !answer->result.is(Edn::Kind::Vector)) {
      add(std::move(answer->result));
    } else {
      // An empty result still sends one chunk, which carries the shape.
      const auto& rows = answer->result.items();
      std::size_t i = 0;
      do {
        // With 5 rows and a chunk size of 2 this sends [0,2), [2,4) and [4,5). The loop advances
        // only because the chunk size is at least 1, which set_chunk_size ensures.
        std::size_t end = std::min(rows.size(), i + start.chunk);
        add(Edn::make_vector(Edn::Items(rows.begin() + i, rows.begin() + end)));
        i = end;
      } while (i < rows.size());
    }
    chunks.back().set_last(true);
    write_all(writer, chunks);
    return grpc::Status::OK;
  }

  grpc::Status Pull(grpc::ServerContext* ctx, const pb::PullRequest* req, pb::PullResponse* resp) override {
    auto start = begin(ctx, "Pull", *req);
    if (start.end) return *start.end;
    if (start.canned) return unary_canned(resp, *start.canned);
    auto r = answer_pull(start.db, *req);
    if (!r) return r.error();
    resp->set_result(codec_text(*r));
    return grpc::Status::OK;
  }

  grpc::Status Datoms(grpc::ServerContext* ctx, const pb::DatomsRequest* req,
                      grpc::ServerWriter<pb::DatomChunk>* writer) override {
    auto start = begin(ctx, "Datoms", *req);
    if (start.end) return *start.end;
    if (start.canned) return stream_canned<pb::DatomChunk>(writer, *start.canned);
    auto datoms = answer_datoms(start.db, *req);
    if (!datoms) return datoms.error();
    // A database without an interner is encoded against an empty one; it is a named local so that
    // the reference below stays valid for the whole loop.
    const vornix_core::KeywordInterner none;
    const auto& names = start.db.interner ? *start.db.interner : none;
    std::vector<pb::DatomChunk> chunks;
    for (std::size_t i = 0; i < datoms->size(); i += start.chunk) {
      std::size_t end = std::min(datoms->size(), i + start.chunk);
      auto bytes = write_datoms(std::span(datoms->data() + i, end - i), names);
      pb::DatomChunk c;
      c.set_datoms(std::string(bytes.begin(), bytes.end()));
      chunks.push_back(std::move(c));
    }
    // Unlike Query, an empty result sends no chunk at all: the client sees just the OK status.
    if (!chunks.empty()) chunks.back().set_last(true);
    write_all(writer, chunks);
    return grpc::Status::OK;
  }

  grpc::Status DbStats(grpc::ServerContext* ctx, const pb::DbStatsRequest* req, pb::DbStatsResponse* resp) override {
    auto start = begin(ctx, "DbStats", *req);
    if (start.end) return *start.end;
    if (start.canned) return unary_canned(resp, *start.canned);
    // The basis and the counts both describe the requested view.
    Db view = viewed(start.db, req->view_spec());
    auto counts = view.stats();
    resp->set_basis_t(view.basis_t);
    resp->set_datom_count(counts.datom_count);
    resp->set_entity_count(counts.entity_count);
    resp->set_attribute_count(counts.attribute_count);
    return grpc::Status::OK;
  }

  grpc::Status Transact(grpc::ServerContext* ctx, const pb::TransactRequest* req,
                        pb::TransactResponse* resp) override {
    auto start = begin(ctx, "Transact", *req);
    if (start.end) return *start.end;
    if (start.canned) return unary_canned(resp, *start.canned);
    // Runs on the copied handler with the mutex released, so a handler may block, say on a remote
    // commit, while other calls go on.
    if (start.transact) return start.transact(*req, *resp);
    // The held database is not changed: at basis 41 this answers 41 and 42, and answers the same
    // again next time.
    resp->set_basis_before(start.db.basis_t);
    resp->set_basis_t(start.db.basis_t + 1);
    resp->set_tempids(codec_text(Edn::make_map({})));
    return grpc::Status::OK;
  }

 private:
  // What begin() decided. If `end` is set the call is over; if `canned` is set that reply is the
  // answer; otherwise the remaining fields are the call's own copies to work from.
  struct Start {
    std::optional<grpc::Status> end;
    std::optional<CannedReply> canned;
    Db db;
    std::size_t chunk = 2;
    TransactHandler transact;
  };

  // Logs the call, then holds it while the server is silent, else takes its canned reply or the
  // value to answer from.
  template <class Request>
  Start begin(grpc::ServerContext* ctx, const char* method, const Request& req) {
    std::unique_lock lock(s_.mutex_);
    PeerServerCall call;
    call.method = method;
    auto auth = ctx->client_metadata().find("authorization");
    // The metadata value is a view into the call's context without a terminating zero, so it is
    // copied by length to outlive the call.
    if (auth != ctx->client_metadata().end()) call.authorization = std::string(auth->second.data(), auth->second.size());
    call.request = req.SerializeAsString();
    s_.log_.push_back(std::move(call));
    s_.changed_.notify_all();
    Start start;
    // Silence is tested before the queue, so a held call leaves queued replies for later ones. It
    // is tested once: turning silence off does not release calls already held.
    if (s_.silent_) {
      while (!s_.stopping_) {
        if (ctx->IsCancelled()) {
          // Counted here only, so a call released by shutdown() does not add to the count.
          ++s_.cancelled_;
          s_.changed_.notify_all();
          break;
        }
        s_.changed_.wait_for(lock, kPoll);
      }
      start.end = grpc::Status::CANCELLED;
      return start;
    }
    auto q = s_.canned_.find(method);
    if (q != s_.canned_.end() && !q->second.empty()) {
      start.canned = std::move(q->second.front());
      q->second.pop_front();
      return start;
    }
    // `source_` runs with the mutex held. It must not call this server's locking methods, which
    // would deadlock, and while it runs other calls wait.
    start.db = s_.source_ ? s_.source_() : s_.db_;
    start.chunk = s_.chunk_size_;
    start.transact = s_.transact_;
    return start;
  }

  template <class Message>
  static grpc::Status stream_canned(grpc::ServerWriter<Message>* writer, const CannedReply& reply) {
    for (const auto& text : reply.messages) {
      Message m;
      m.ParseFromString(text);
      if (!writer->Write(m)) return grpc::Status::CANCELLED;
    }
    // The status follows the messages even when it is an error, so a test can make a stream fail
    // after, say, two chunks.
    return reply.status;
  }

  template <class Message>
  static grpc::Status unary_canned(Message* resp, const CannedReply& reply) {
    if (reply.status.ok() && !reply.messages.empty()) resp->ParseFromString(reply.messages.front());
    return reply.status;
  }

  TestPeerServer& s_;
};

TestPeerServer::TestPeerServer(vornix_db::Db db, std::optional<TlsFiles> tls) : db_(std::move(db)), tls_(tls.has_value()) {
  // The service must exist before the server that is given a pointer to it. In the class it is
  // also declared before server_, so it is destroyed after it.
  service_ = std::make_unique<Service>(*this);
  server_ = start_loopback_server({service_.get()}, tls, 0, port_);
}

TestPeerServer::~TestPeerServer() { shutdown(); }

// May be called more than once; the destructor relies on that. Held calls are told to stop first,
// because Shutdown waits for running handlers, and the mutex is released before it because those
// handlers need the mutex to leave their wait.
void TestPeerServer::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string TestPeerServer::endpoint() const { return loopback_endpoint(tls_, port_); }

// Has no visible effect while a source is set, and calls that have passed begin() keep the value
// they copied.
void TestPeerServer::set_db(vornix_db::Db db) {
  std::lock_guard lock(mutex_);
  db_ = std::move(db);
}

// An empty function goes back to the value given to set_db.
void TestPeerServer::set_source(std::function<vornix_db::Db()> source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

void TestPeerServer::set_transact_handler(TransactHandler handler) {
  std::lock_guard lock(mutex_);
  transact_ = std::move(handler);
}

void TestPeerServer::set_chunk_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  // Zero becomes 1, since the chunk loops step by this amount and would never end.
  chunk_size_ = n == 0 ? 1 : n;
}

// Replies for one method are used in the order queued. `method` must be spelled as the handlers
// pass it to begin(), such as "DbStats", or the reply is never taken.
void TestPeerServer::queue(const std::string& method, CannedReply reply) {
  std::lock_guard lock(mutex_);
  canned_[method].push_back(std::move(reply));
}

void TestPeerServer::set_silent(bool on) {
  std::lock_guard lock(mutex_);
  silent_ = on;
}

std::vector<PeerServerCall> TestPeerServer::calls() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t TestPeerServer::count(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : log_) n += c.method == method;
  return n;
}

std::size_t TestPeerServer::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// `pred` runs with the mutex held, so it must judge by its arguments and not call calls(), count()
// or cancelled(). It is tested before any waiting, and its last result is returned when the time
// runs out.
bool TestPeerServer::wait_for(
    const std::function<bool(const std::vector<PeerServerCall>&, std::size_t)>& pred,
    std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return pred(log_, cancelled_); });
}

}  // namespace vornix_test
