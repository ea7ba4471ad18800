/*
 * Answers queries, pulls, datom scans and stats in process over one fixed database value. Each
 * operation derives the requested view from that value first, so names, lookup refs and data are
 * read from the same view. Query, pull and datoms then check and resolve their input, wait for the
 * connection's hydrator, and hand a job that owns its data to the read pool through run_read; bad
 * input therefore fails before either wait. Stats needs no sealed values and is counted directly.
 * Nothing is changed in the shared backend, which lets operations overlap.
 */
#include "client/local_db.h"

#include <exception>
#include <limits>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/encoding.h"
#include "protocol/codec.h"
#include "query/boundary.h"
#include "query/exec_pattern.h"
#include "query/pull.h"
#include "query/query_parser.h"
#include "query/query_run.h"
#include "runtime/run_blocking.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_client::local {

using vornix_core::EntityId;
using vornix_core::Value;
using vornix_db::protect::Hydrator;
using vornix_query::QInput;
using vornix_query::QueryError;

// The two limits live in different headers. Raising the pull limit alone would allow results
// nested deeper than the codec accepts, so a mismatch stops the build.
static_assert(vornix_query::pull::kMaxResultNesting == vornix_protocol::kMaxDepth,
              "a pull result must fit what the codec reads back");

namespace {

ClientError invalid(std::string text) { return ClientError::invalid(std::move(text)); }

// Datoms a scan reads between two looks at its stop token: the query engine's interval.
using vornix_query::kStopCheckEvery;

// Runs `job` on the runtime's read pool, so that reads never hold a worker. Its stop token is
// requested once the awaiter is gone (a cancelled future), and it then ends early. What it throws
// (std::bad_alloc) is thrown again here, so the operation ends with it.
template <class F>
Task<std::invoke_result_t<F&, std::stop_token>> run_read(F job) {
  // Two layers of failure meet here: the outer one says that the job gave no result, while an
  // error the job itself returned sits inside the value and passes through untouched.
  auto done = co_await vornix_runtime::run_on_read_pool(std::move(job));
  if (!done) {
    // The exception has to be looked at first, since a failure without one is reported as a
    // cancellation.
    if (done.error().exception) std::rethrow_exception(done.error().exception);
    co_return std::unexpected(ClientError(vornix_query::cancelled()));
  }
  co_return std::move(*done);
}

// A value given for an attribute takes the attribute's type when the schema defines it.
Value coerce_for(const vornix_db::Db& db, std::optional<EntityId> attribute, Value v) {
  // Without an attribute, or with an id the schema does not define as one, the value stays as
  // given and no error is raised.
  if (!attribute) return v;
  const auto* attr = db.schema.get(*attribute);
  if (!attr) return v;
  return vornix_query::exec::coerce_for_type(std::move(v), attr->value_type);
}

// Expects a vector, which resolve_eid has already checked. The attribute must be given as an ident
// here; a numeric attribute id is refused with the same error as an unknown ident.
ClientResult<EntityId> resolve_lookup_ref(const vornix_db::Db& db, const Edn& ref) {
  const auto& items = ref.items();
  if (items.size() != 2) return std::unexpected(invalid("lookup ref requires [attr value]"));
  std::optional<EntityId> attribute;
  if (items[0].is(Edn::Kind::Keyword)) attribute = db.idents->entid(items[0].as_keyword());
  if (!attribute) return std::unexpected(invalid("unknown lookup attribute"));
  auto value = vornix_query::boundary::edn_to_value(&db, items[1]);
  if (!value) return std::unexpected(invalid("bad lookup value"));
  // The value is coerced before the lookup so that it is compared in the attribute's own type.
  // Finding no entity is an error, not an empty result.
  auto entity = db.lookup(*attribute, coerce_for(db, attribute, std::move(*value)));
  if (!entity) return std::unexpected(invalid("lookup ref " + ref.to_string() + " did not resolve"));
  return *entity;
}

// An attribute component: an ident, or any entity position.
ClientResult<EntityId> resolve_attribute(const vornix_db::Db& db, const Edn& component) {
  // Keywords are handled here only to name the attribute in the error; the other forms share
  // resolve_eid. Whether the entity found is really an attribute is not checked, and coerce_for
  // leaves values alone when it is not.
  if (!component.is(Edn::Kind::Keyword)) return resolve_eid(db, component);
  auto id = db.idents->entid(component.as_keyword());
  if (!id) return std::unexpected(invalid("unknown attribute " + component.as_keyword().to_string()));
  return *id;
}

// The alternatives of the find variant must stay in the order of QueryShape, Relation at 0 to
// Scalar at 3. Reordering either one would still compile but label answers with the wrong shape.
std::uint8_t shape_of(const vornix_query::ast::FindSpec& find) {
  return static_cast<std::uint8_t>(find.data.index());
}

}  // namespace

// Numeric ids are taken as they are, without asking whether the entity exists: 42 gives EntityId
// 42 even in an empty database. Idents and lookup refs, in contrast, must be found.
ClientResult<EntityId> resolve_eid(const vornix_db::Db& db, const Edn& entity) {
  switch (entity.kind()) {
    case Edn::Kind::Long:
      // Checked before the cast, which would turn -1 into 18446744073709551615.
      if (entity.as_long() < 0) return std::unexpected(invalid("negative entity id"));
      return EntityId(static_cast<std::uint64_t>(entity.as_long()));
    case Edn::Kind::Keyword: {
      auto id = db.idents->entid(entity.as_keyword());
      if (!id) return std::unexpected(invalid("unknown ident " + entity.as_keyword().to_string()));
      return *id;
    }
    case Edn::Kind::Vector:
      return resolve_lookup_ref(db, entity);
    case Edn::Kind::Tagged:
      // Any other tag leaves the switch and ends in the general error below.
      if (entity.tag() == "eid") {
        const Edn& n = entity.tagged_value();
        if (!n.is(Edn::Kind::Long)) return std::unexpected(invalid("#eid requires a long"));
        if (n.as_long() < 0) return std::unexpected(invalid("negative entity id"));
        return EntityId(static_cast<std::uint64_t>(n.as_long()));
      }
      break;
    default:
      break;
  }
  return std::unexpected(invalid("bad entity position " + entity.to_string()));
}

vornix_db::Db LocalDbBackend::resolve(const ClientView& view) const {
  using namespace vornix_protocol;
  return std::visit(
      [&](const auto& v) -> vornix_db::Db {
        using V = std::decay_t<decltype(v)>;
        // The last branch takes whatever alternative is left, today the since-instant view. A new
        // alternative that also has an ms field would compile and be read as that view, so give it
        // a branch of its own.
        if constexpr (std::is_same_v<V, ViewCurrent>) return db_;
        else if constexpr (std::is_same_v<V, ViewAsOf>) return db_.as_of(v.t);
        else if constexpr (std::is_same_v<V, ViewSince>) return db_.since(v.t);
        else if constexpr (std::is_same_v<V, ViewHistory>) return db_.history();
        else if constexpr (std::is_same_v<V, ViewAsOfInstant>) return db_.as_of_instant(v.ms);
        else return db_.since_instant(v.ms);
      },
      view);
}

Task<ClientResult<std::shared_ptr<const Hydrator>>> LocalDbBackend::hydrator() const {
  // The copy in the coroutine frame keeps the connection alive across the wait.
  auto conn = conn_;
  auto h = co_await conn->hydrator();
  if (!h) co_return std::unexpected(ClientError(std::move(h.error())));
  co_return std::move(*h);
}

Task<ClientResult<QueryAnswer>> LocalDbBackend::query(ClientView view, Edn query, std::vector<Edn> args,
                                                      std::optional<std::uint64_t> fuel) {
  // Shared with the evaluation job, which may outlive this coroutine when it is cancelled.
  auto viewed = std::make_shared<const vornix_db::Db>(resolve(view));
  // Refers into the shared value that the job also captures, so inputs built from it stay valid
  // after this frame is gone.
  const vornix_db::Db& db = *viewed;
  auto parsed = vornix_query::ast::parse_query(query);
  if (!parsed) co_return std::unexpected(ClientError(std::move(parsed.error())));

  // Inputs follow the order of the :in clause, and the database source uses up no argument. For
  // :in $ ?a ?b with arguments 10 and 20 the list becomes database, 10, 20; with 10 alone,
  // next_arg is 1 at ?b, equal to the argument count, and the query fails.
  std::vector<QInput> inputs;
  inputs.reserve(parsed->in.size());
  bool db_bound = false;
  std::size_t next_arg = 0;
  for (const auto& binding : parsed->in) {
    if (std::holds_alternative<vornix_query::ast::InSpec::Db>(binding.data)) {
      if (db_bound) {
        co_return std::unexpected(
            ClientError(QueryError::Arity{"the local fluent API binds a single database source"}));
      }
      db_bound = true;
      inputs.push_back(QInput::of(db));
      continue;
    }
    if (next_arg == args.size()) {
      co_return std::unexpected(ClientError(QueryError::Arity{"query needs more arguments"}));
    }
    inputs.push_back(QInput::of(args[next_arg++]));
  }
  // An explicit empty :in takes no input at all (passing the database anyway fails every such
  // query with an arity error).

  auto h = co_await hydrator();
  if (!h) co_return std::unexpected(std::move(h.error()));

  vornix_query::ExecOptions options;
  options.fuel = fuel;
  options.read = vornix_db::read::ReadContext().with_hydrator(std::move(*h));
  auto job = [viewed, parsed = std::move(*parsed), inputs = std::move(inputs),
              options = std::move(options)](std::stop_token stop) mutable -> ClientResult<QueryAnswer> {
    // The token exists only once the pool runs the job, so it is filled in here; this is why the
    // lambda is mutable.
    options.stop = std::move(stop);
    // The parsed query is passed without a move because its find clause is still needed for the
    // shape.
    auto out = vornix_query::run(parsed, std::move(inputs), std::move(options));
    if (!out) return std::unexpected(ClientError(std::move(out.error())));
    return QueryAnswer{std::move(out->result), static_cast<QueryShape>(shape_of(parsed.find))};
  };
  auto answer = co_await run_read(std::move(job));
  co_return answer;
}

Task<ClientResult<Edn>> LocalDbBackend::pull(ClientView view, Edn pattern, Edn entity) {
  const vornix_db::Db db = resolve(view);
  // Resolved against the same viewed value the pull reads, and before the job is built, so the job
  // carries only the id.
  auto e = resolve_eid(db, entity);
  if (!e) co_return std::unexpected(std::move(e.error()));
  auto h = co_await hydrator();
  if (!h) co_return std::unexpected(std::move(h.error()));
  auto job = [db, pattern = std::move(pattern), e = *e,
              read = vornix_db::read::ReadContext().with_hydrator(std::move(*h))](
                 std::stop_token stop) -> ClientResult<Edn> {
    // Each pull gets a budget of its own; apart from the stop token it keeps its defaults.
    vornix_query::pull::PullBudget budget;
    budget.stop = std::move(stop);
    auto pulled = vornix_query::pull::pull_with(db, pattern, e, read, budget);
    if (!pulled) return std::unexpected(ClientError(std::move(pulled.error())));
    return std::move(*pulled);
  };
  auto answer = co_await run_read(std::move(job));
  co_return answer;
}

Task<ClientResult<std::vector<DatomRow>>> LocalDbBackend::datoms(ClientView view, std::uint8_t index,
                                                                 std::vector<Edn> components,
                                                                 std::uint64_t limit) {
  const vornix_db::Db db = resolve(view);
  // This check and the next keep the role table in bounds: it has four rows, one for each index,
  // and three columns.
  if (components.size() > 3) co_return std::unexpected(invalid("at most three components"));
  if (index > 3) co_return std::unexpected(invalid("unknown datom index"));

  // Component roles by index: e entity, a attribute, v value.
  static constexpr char kRoles[4][3] = {{'e', 'a', 'v'}, {'a', 'e', 'v'}, {'a', 'v', 'e'}, {'v', 'a', 'e'}};
  std::optional<EntityId> e, a;
  std::optional<Value> v;
  // Position decides meaning. With index 2 and the components :person/age and 30, the roles are
  // attribute, then value, and the entity stays empty.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Edn& c = components[i];
    switch (kRoles[index][i]) {
      case 'e': {
        auto id = resolve_eid(db, c);
        if (!id) co_return std::unexpected(std::move(id.error()));
        e = *id;
        break;
      }
      case 'a': {
        auto id = resolve_attribute(db, c);
        if (!id) co_return std::unexpected(std::move(id.error()));
        a = *id;
        break;
      }
      default: {
        auto value = vornix_query::boundary::edn_to_value(&db, c);
        if (!value) co_return std::unexpected(invalid("bad value " + c.to_string()));
        // In indexes 0 to 2 the attribute comes before the value, so it is already resolved here
        // and the value takes its type. Handling components out of order would lose that.
        v = coerce_for(db, a, std::move(*value));
        break;
      }
    }
  }
  auto prefix = vornix_db::key_prefix(index, e, a, v);
  // Mapping 0 to the largest count lets the loop use one comparison for both cases.
  const std::uint64_t max_rows = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;

  auto h = co_await hydrator();
  if (!h) co_return std::unexpected(std::move(h.error()));

  auto job = [db, prefix = std::move(*prefix), index, max_rows,
              hydrator = std::move(*h)](std::stop_token stop) -> ClientResult<std::vector<DatomRow>> {
    std::vector<DatomRow> rows;
    std::size_t unchecked = 0;
    auto scan = db.datoms_prefix(index, prefix);
    for (auto it = std::move(*scan); it != std::default_sentinel; ++it) {
      // Only rows kept count towards the limit. With a limit of 2 and a hidden second datom, the
      // scan goes on to the third.
      if (rows.size() >= max_rows) break;
      // Counts datoms read, not rows kept, so a long run of hidden datoms can still be cancelled.
      if (++unchecked == kStopCheckEvery) {
        unchecked = 0;
        if (stop.stop_requested()) return std::unexpected(ClientError(vornix_query::cancelled()));
      }
      const vornix_core::Datom& d = *it;
      // A datom ends in one of four ways: a hydration error or an unreadable value fails the whole
      // read and drops the rows so far, a hidden one is skipped, and the rest become rows.
      auto shown = hydrator->hydrate(db.schema, *db.interner, d.a, d.e, d.v);
      if (!shown) return std::unexpected(ClientError(QueryError::Type{shown.error().to_string()}));
      if (shown->hidden()) continue;
      if (const auto* unreadable = shown->unreadable()) {
        return std::unexpected(ClientError(QueryError::Unreadable{unreadable->class_id}));
      }
      // Renders the hydrator's value, not d.v; using the stored value would bypass redaction.
      rows.push_back(DatomRow{d.e.value, d.a.value, vornix_query::boundary::value_to_edn(db, *shown->value()),
                              d.tx.value, d.added});
    }
    return rows;
  };
  auto answer = co_await run_read(std::move(job));
  co_return answer;
}

Task<ClientResult<ClientDbStats>> LocalDbBackend::stats(ClientView view) {
  const vornix_db::Db db = resolve(view);
  const auto counts = db.stats();
  // The fields are filled by position, so the order must match ClientDbStats.
  co_return ClientDbStats{db.basis_t, counts.datom_count, counts.entity_count, counts.attribute_count};
}

}  // namespace vornix_client::local
