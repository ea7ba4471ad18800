#include "query/query_run.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "query/aggregate.h"
#include "query/boundary.h"
#include "query/compiled_query.h"
#include "query/exec_clauses.h"
#include "query/exec_pattern.h"
#include "query/pull.h"
#include "query/query_parser.h"

namespace vornix_query {

using exec::Cell;
using exec::Rows;
using vornix_core::Value;

namespace {

bool is_seq(const Edn& e) { return e.is(Edn::Kind::List) || e.is(Edn::Kind::Vector); }

std::strong_ordering compare_tuples(std::span<const Cell> a, std::span<const Cell> b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (auto c = exec::compare_cells(a[i], b[i]); c != 0) return c;
  }
  return std::strong_ordering::equal;
}

struct TupleLess {
  bool operator()(const std::vector<Cell>& a, const std::vector<Cell>& b) const {
    return compare_tuples(a, b) < 0;
  }
};

// The rows multiplied by the values: each row in order, with the slots bound to each value tuple
// in order.
Rows multiply(const Rows& rows, std::span<const exec::SlotId> slots,
              const std::vector<std::vector<Cell>>& tuples) {
  Rows out(rows.width);
  out.reserve(rows.size() * tuples.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const std::vector<Cell>& t : tuples) {
      std::span<Cell> r = out.push(rows.row(i));
      for (std::size_t k = 0; k < slots.size(); ++k) r[slots[k]] = t[k];
    }
  }
  return out;
}

}  // namespace

std::string QInput::debug() const {
  if (const auto* d = std::get_if<Db>(&data)) return "Db(" + d->db->debug() + ")";
  return "Edn(" + std::get<Edn>(data).value.diagnostic() + ")";
}

QueryResult<Value> input_value(const vornix_db::Db* db, const vornix_db::read::ReadContext& read,
                               const Edn& e) {
  if (std::optional<Value> v = boundary::edn_to_value(db, e)) return std::move(*v);
  if (db && e.is(Edn::Kind::Vector) && e.items().size() == 2 &&
      e.items()[0].is(Edn::Kind::Keyword)) {
    const vornix_core::Keyword& kw = e.items()[0].as_keyword();
    std::optional<vornix_core::EntityId> attr = db->idents->entid(kw);
    if (!attr) return std::unexpected(QueryError::UnknownIdent{kw});
    std::optional<Value> v = boundary::edn_to_value(db, e.items()[1]);
    if (!v) return std::unexpected(QueryError::Type{"bad lookup ref value " + e.items()[1].to_string()});
    if (const vornix_core::Attribute* def = db->schema.get(*attr)) {
      v = exec::coerce_for_type(std::move(*v), def->value_type);
    }
    if (!read.visible(*attr)) {
      return std::unexpected(QueryError::Type{"lookup ref " + e.to_string() +
                                              " names an attribute this reader cannot see"});
    }
    std::optional<vornix_core::EntityId> found = db->lookup(*attr, *v);
    if (!found) return std::unexpected(QueryError::Type{"lookup ref " + e.to_string() + " did not resolve"});
    return Value::make_ref(*found);
  }
  return std::unexpected(QueryError::Type{"cannot convert input " + e.to_string()});
}

namespace {

// The sources by name, and the default one: "$", else the first by name.
struct Sources {
  std::map<std::string, const vornix_db::Db*, std::less<>> by_name;
  const vornix_db::Db* default_db = nullptr;
};

Sources collect_sources(const ast::Query& query, const std::vector<QInput>& inputs) {
  Sources out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto* spec = query.in[i].get_if<ast::InSpec::Db>();
    const auto* db = std::get_if<QInput::Db>(&inputs[i].data);
    if (spec && db) out.by_name.insert_or_assign(spec->src, db->db);
  }
  if (auto it = out.by_name.find("$"); it != out.by_name.end()) {
    out.default_db = it->second;
  } else if (!out.by_name.empty()) {
    out.default_db = out.by_name.begin()->second;
  }
  return out;
}

// The starting rows with every non-database input bound, and the rule definitions given.
struct BoundInputs {
  Rows rows;
  std::vector<ast::RuleDef> rule_defs;
};

QueryResult<BoundInputs> bind_inputs(const ast::Query& query, std::vector<QInput>& inputs,
                                     const exec::Scope& scope, exec::ExecCtx& ctx,
                                     const vornix_db::Db* default_db,
                                     const vornix_db::read::ReadContext& read) {
  BoundInputs out{Rows(scope.width()), {}};
  Rows& rows = out.rows;
  rows.push_empty();
  auto convert = [&](const Edn& e) -> QueryResult<Cell> {
    auto v = input_value(default_db, read, e);
    if (!v) return std::unexpected(std::move(v.error()));
    return ctx.arena.own(std::move(*v));
  };
  auto convert_all = [&](const Edn::Items& items) -> QueryResult<std::vector<Cell>> {
    std::vector<Cell> values;
    values.reserve(items.size());
    for (const Edn& x : items) {
      auto c = convert(x);
      if (!c) return std::unexpected(std::move(c.error()));
      values.push_back(*c);
    }
    return values;
  };
  auto bind_everywhere = [&](exec::SlotId slot, Cell c) {
    for (std::size_t r = 0; r < rows.size(); ++r) rows.row(r)[slot] = c;
  };

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const ast::InSpec& spec = query.in[i];
    const bool db_spec = spec.get_if<ast::InSpec::Db>() != nullptr;
    const auto* edn_input = std::get_if<QInput::Edn>(&inputs[i].data);
    if (db_spec != (edn_input == nullptr)) {
      return std::unexpected(QueryError::Type{"input does not fit :in specification " +
                                              spec.diagnostic(query.names) + ": " +
                                              inputs[i].debug()});
    }
    if (db_spec) continue;
    const Edn& e = edn_input->value;
    if (spec.get_if<ast::InSpec::Rules>()) {
      if (!is_seq(e)) return std::unexpected(QueryError::Parse{"rule set must be a vector"});
      auto defs = ast::parse_rules(e.items());
      if (!defs) return std::unexpected(std::move(defs.error()));
      out.rule_defs = std::move(*defs);
    } else if (const auto* s = spec.get_if<ast::InSpec::Scalar>()) {
      auto c = convert(e);
      if (!c) return std::unexpected(std::move(c.error()));
      bind_everywhere(scope.slot_of[s->var], *c);
    } else if (const auto* t = spec.get_if<ast::InSpec::Tuple>()) {
      if (!is_seq(e)) {
        return std::unexpected(QueryError::Type{"tuple input requires a vector, got " + e.to_string()});
      }
      if (e.items().size() != t->vars.size()) {
        return std::unexpected(QueryError::Arity{"tuple input arity mismatch"});
      }
      for (std::size_t k = 0; k < t->vars.size(); ++k) {
        auto c = convert(e.items()[k]);
        if (!c) return std::unexpected(std::move(c.error()));
        bind_everywhere(scope.slot_of[t->vars[k]], *c);
      }
    } else if (const auto* c = spec.get_if<ast::InSpec::Coll>()) {
      if (!is_seq(e)) {
        return std::unexpected(
            QueryError::Type{"collection input requires a vector, got " + e.to_string()});
      }
      auto values = convert_all(e.items());
      if (!values) return std::unexpected(std::move(values.error()));
      std::vector<std::vector<Cell>> tuples;
      for (const Cell& v : *values) tuples.push_back({v});
      const exec::SlotId slot = scope.slot_of[c->var];
      rows = multiply(rows, std::span<const exec::SlotId>(&slot, 1), tuples);
    } else if (const auto* rel = spec.get_if<ast::InSpec::Rel>()) {
      if (!is_seq(e)) {
        return std::unexpected(
            QueryError::Type{"relation input requires a vector, got " + e.to_string()});
      }
      std::vector<std::vector<Cell>> tuples;
      for (const Edn& t : e.items()) {
        if (!is_seq(t)) return std::unexpected(QueryError::Type{"relation input requires tuples"});
        if (t.items().size() != rel->vars.size()) {
          return std::unexpected(QueryError::Arity{"relation input arity mismatch"});
        }
        auto values = convert_all(t.items());
        if (!values) return std::unexpected(std::move(values.error()));
        tuples.push_back(std::move(*values));
      }
      std::vector<exec::SlotId> slots;
      for (ast::VarId v : rel->vars) slots.push_back(scope.slot_of[v]);
      rows = multiply(rows, slots, tuples);
    }
  }
  return out;
}

// The rows projected onto the find variables, then the :with variables: flat, ascending, each once.
// The rows may come in any order with repeats; a variable left unbound is named as the first such
// row in row order would name it.
QueryResult<Rows> project(const ast::Query& query, const exec::Scope& scope, Rows rows) {
  std::vector<ast::VarId> vars;
  for (const ast::FindElem& f : query.find.elems()) vars.push_back(f.var());
  for (ast::VarId v : query.with) vars.push_back(v);
  std::vector<exec::SlotId> slots;
  for (ast::VarId v : vars) slots.push_back(scope.slot_of[v]);
  Rows out(static_cast<std::uint32_t>(slots.size()));
  out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::span<const Cell> row = rows.row(r);
    std::span<Cell> t = out.push_empty();
    for (std::size_t k = 0; k < slots.size(); ++k) {
      t[k] = row[slots[k]];
      if (t[k].bound()) continue;
      exec::sort_dedupe(rows);
      for (std::size_t s = 0; s < rows.size(); ++s) {
        for (std::size_t j = 0; j < slots.size(); ++j) {
          if (!rows.row(s)[slots[j]].bound()) {
            return std::unexpected(QueryError::Unbound{query.names.name(vars[j])});
          }
        }
      }
    }
  }
  // With every cell bound, the row order is the order of tuples, column by column.
  exec::sort_dedupe(out);
  return out;
}

// The collections a find element's value sits in: a relation's rows in the result vector, the
// elements of a collection or a tuple in theirs, a scalar in none.
std::size_t result_nesting(const ast::FindSpec& find) {
  if (find.get_if<ast::FindSpec::Rel>()) return 2;
  if (find.get_if<ast::FindSpec::Scalar>()) return 0;
  return 1;
}

// Whether the caller has gone, looked at every few thousand result rows.
bool stopped(std::size_t row, const pull::PullBudget& pulls) {
  return row % kStopCheckEvery == 0 && pulls.stop.stop_requested();
}

// One result row's cell before conversion: a projected cell, or an aggregate's result.
struct CellOut {
  bool aggregated = false;
  Cell value;
  aggregate::AggregateValue agg;
};

// Groups the projected tuples by their non-aggregate elements, in tuple order, and aggregates each
// group: one row of cells per group.
QueryResult<std::vector<std::vector<CellOut>>> aggregate_groups(std::span<const ast::FindElem> elems,
                                                              const Rows& tuples) {
  std::vector<std::size_t> keys;
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (!elems[k].get_if<ast::FindElem::Agg>()) keys.push_back(k);
  }
  std::map<std::vector<Cell>, std::vector<std::size_t>, TupleLess> groups;
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    std::vector<Cell> key;
    for (std::size_t k : keys) key.push_back(tuples.row(i)[k]);
    groups[std::move(key)].push_back(i);
  }
  std::vector<std::vector<CellOut>> out;
  out.reserve(groups.size());
  for (const auto& [key, members] : groups) {
    std::vector<CellOut> row;
    for (std::size_t k = 0; k < elems.size(); ++k) {
      if (const auto* agg = elems[k].get_if<ast::FindElem::Agg>()) {
        std::vector<Value> values;
        values.reserve(members.size());
        for (std::size_t m : members) values.push_back(tuples.row(m)[k].value());
        auto a = aggregate::apply(agg->name, agg->count, values);
        if (!a) return std::unexpected(std::move(a.error()));
        row.push_back({true, Cell{}, std::move(*a)});
      } else {
        row.push_back({false, tuples.row(members.front())[k], {}});
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The EDN of one projected cell: the value, or the pulled entity for a pull element.
QueryResult<Edn> cell_to_edn(const ast::FindElem& elem, const Cell& v, const vornix_db::Db* db,
                             const vornix_db::read::ReadContext& read, pull::PullBudget& pulls) {
  if (!db) return std::unexpected(QueryError::UnknownSource{"$"});
  const auto* pull = elem.get_if<ast::FindElem::Pull>();
  if (!pull) {
    // A value that does not fit a cell is rendered where it lies, not through a shared copy.
    return Cell::inline_kind(v.tag) ? boundary::value_to_edn(*db, v.value())
                                    : boundary::value_to_edn(*db, *v.pointee());
  }
  std::optional<vornix_core::EntityId> e;
  if (v.tag == Cell::kRef) e = vornix_core::EntityId(v.bits);
  if (v.tag == Cell::kLong && v.as_signed() >= 0) {
    e = vornix_core::EntityId(static_cast<std::uint64_t>(v.as_signed()));
  }
  if (!e) return std::unexpected(QueryError::Type{"pull requires an entity-valued variable"});
  return pull::pull_with(*db, pull->pattern, *e, read, pulls);
}

Edn aggregate_to_edn(const aggregate::AggregateValue& agg, const vornix_db::Db& db) {
  if (const auto* one = agg.get_if<aggregate::AggregateValue::One>()) {
    return boundary::value_to_edn(db, one->value);
  }
  if (const auto* list = agg.get_if<aggregate::AggregateValue::List>()) {
    Edn::Items xs;
    for (const Value& v : list->values) xs.push_back(boundary::value_to_edn(db, v));
    return Edn::make_vector(std::move(xs));
  }
  const auto& set = std::get<aggregate::AggregateValue::Set>(agg.data);
  Edn::Items xs;
  for (const Value& v : set.values) xs.push_back(boundary::value_to_edn(db, v));
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  return Edn::make_set(std::move(xs));
}

// Whether every cell of column k converts to EDN keeping the cells' strict order: one tag whose
// EDN form orders as the cell does (booleans, longs, strings, and refs below 2^63).
bool keeps_order(const Rows& tuples, std::size_t k) {
  if (tuples.empty()) return true;
  const std::uint8_t tag = tuples.row(0)[k].tag;
  if (tag != Cell::kBool && tag != Cell::kLong && tag != Cell::kStr && tag != Cell::kRef) return false;
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    const Cell& c = tuples.row(i)[k];
    if (c.tag != tag) return false;
    if (tag == Cell::kRef && c.bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  }
  return true;
}

// The result rows in EDN, one per projected tuple, in tuple order.
QueryResult<std::vector<Edn>> tuples_to_edn(std::span<const ast::FindElem> elems, const Rows& tuples,
                                           const vornix_db::Db* db,
                                           const vornix_db::read::ReadContext& read, pull::PullBudget& pulls) {
  std::vector<Edn> out;
  out.reserve(tuples.size());
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    if (stopped(i, pulls)) return std::unexpected(cancelled());
    std::span<const Cell> t = tuples.row(i);
    Edn::Items items;
    items.reserve(elems.size());
    for (std::size_t k = 0; k < elems.size(); ++k) {
      auto e = cell_to_edn(elems[k], t[k], db, read, pulls);
      if (!e) return std::unexpected(std::move(e.error()));
      items.push_back(std::move(*e));
    }
    out.push_back(Edn::make_vector(std::move(items)));
  }
  return out;
}

QueryResult<std::vector<Edn>> groups_to_edn(std::span<const ast::FindElem> elems,
                                           const std::vector<std::vector<CellOut>>& groups,
                                           const vornix_db::Db* db,
                                           const vornix_db::read::ReadContext& read, pull::PullBudget& pulls) {
  std::vector<Edn> out;
  out.reserve(groups.size());
  for (const std::vector<CellOut>& row : groups) {
    if (stopped(out.size(), pulls)) return std::unexpected(cancelled());
    Edn::Items items;
    items.reserve(row.size());
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (!db) return std::unexpected(QueryError::UnknownSource{"$"});
      if (row[k].aggregated) {
        items.push_back(aggregate_to_edn(row[k].agg, *db));
        continue;
      }
      auto e = cell_to_edn(elems[k], row[k].value, db, read, pulls);
      if (!e) return std::unexpected(std::move(e.error()));
      items.push_back(std::move(*e));
    }
    out.push_back(Edn::make_vector(std::move(items)));
  }
  return out;
}

// The result in the shape its :find clause asks for: a relation, a collection, a tuple or a scalar.
Edn shape(const ast::FindSpec& find, std::vector<Edn> rows) {
  if (find.get_if<ast::FindSpec::Rel>()) return Edn::make_vector(std::move(rows));
  if (find.get_if<ast::FindSpec::Coll>()) {
    Edn::Items firsts;
    firsts.reserve(rows.size());
    for (Edn& r : rows) firsts.push_back(std::move(r.items()[0]));
    return Edn::make_vector(std::move(firsts));
  }
  if (rows.empty()) return Edn();
  if (find.get_if<ast::FindSpec::Tuple>()) return std::move(rows.front());
  return std::move(rows.front().items()[0]);
}

}  // namespace

QueryResult<QueryOutput> run(const ast::Query& query, std::vector<QInput> inputs,
                             ExecOptions options) {
  if (inputs.size() != query.in.size()) {
    return std::unexpected(QueryError::Arity{"query takes " + std::to_string(query.in.size()) +
                                             " inputs, got " + std::to_string(inputs.size())});
  }
  const Sources sources = collect_sources(query, inputs);
  const exec::Scope scope = exec::Scope::of(query.names);
  exec::ExecCtx ctx;
  auto bound = bind_inputs(query, inputs, scope, ctx, sources.default_db, options.read);
  if (!bound) return std::unexpected(std::move(bound.error()));

  auto set_up = [&](exec::ExecCtx& c) {
    for (auto& [name, db] : sources.by_name) c.sources.emplace(name, exec::Source{db, db->indexes()});
    c.rules = exec::compile_rules(bound->rule_defs);
    if (options.fuel) c.fuel = *options.fuel;
    c.functions = options.functions;
    c.read = options.read;
    c.on_scan = options.on_scan;
    c.fast_paths = options.fast_paths;
    c.stop = options.stop;
    c.closure_walk = options.closure_walk;
  };
  set_up(ctx);
  // Not with host functions: a failed run is repeated, and theirs need not be pure.
  ctx.any_order = options.rows_in_any_order && !ctx.functions && !exec::negates_rule_calls(ctx.rules);
  const std::vector<exec::CClause> where = exec::compile_clauses(query.where, query.names, scope);
  // The starting rows again for a second run; their cells point into the first context's arena,
  // which lives until the end.
  std::optional<Rows> start;
  if (ctx.any_order && !ctx.rules.empty()) start = bound->rows;
  auto evaluated = exec::eval_clauses_unsorted(ctx, where, std::move(bound->rows));
  // A run whose rule bodies left rows in any order may have failed on another row first than the
  // sorted order would: the sorted run's error is the one to report.
  std::unique_ptr<exec::ExecCtx> sorted;
  if (!evaluated && ctx.ran_in_any_order && start && !(evaluated.error() == cancelled())) {
    sorted = std::make_unique<exec::ExecCtx>();
    set_up(*sorted);
    evaluated = exec::eval_clauses_unsorted(*sorted, where, std::move(*start));
  }
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  const exec::ExecCtx& used = sorted ? *sorted : ctx;

  auto tuples = project(query, scope, std::move(*evaluated));
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  const std::span<const ast::FindElem> elems = query.find.elems();
  const bool aggregated = std::ranges::any_of(
      elems, [](const ast::FindElem& f) { return f.get_if<ast::FindElem::Agg>() != nullptr; });

  // The pulls of all rows share one budget, and their results sit inside the result's rows.
  pull::PullBudget pulls;
  pulls.max_nesting -= result_nesting(query.find);
  pulls.stop = options.stop;
  QueryResult<std::vector<Edn>> out_rows;
  // Rows converted from ascending tuples stay ascending when every column keeps its order.
  bool ascending = false;
  if (aggregated) {
    auto groups = aggregate_groups(elems, *tuples);
    if (!groups) return std::unexpected(std::move(groups.error()));
    out_rows = groups_to_edn(elems, *groups, sources.default_db, used.read, pulls);
  } else {
    out_rows = tuples_to_edn(elems, *tuples, sources.default_db, used.read, pulls);
    ascending = tuples->width == elems.size();
    for (std::size_t k = 0; k < elems.size() && ascending; ++k) {
      ascending = !elems[k].get_if<ast::FindElem::Pull>() && keeps_order(*tuples, k);
    }
  }
  if (!out_rows) return std::unexpected(std::move(out_rows.error()));
  if (!ascending && !std::is_sorted(out_rows->begin(), out_rows->end())) {
    std::sort(out_rows->begin(), out_rows->end());
  }
  return QueryOutput{shape(query.find, std::move(*out_rows)), used.visited, used.paths};
}

}  // namespace vornix_query
