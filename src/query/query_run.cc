#include "query/query_run.h"

#include <algorithm>
#include <map>
#include <set>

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

// The collections a find element's value sits in: a relation's rows in the result vector, the
// elements of a collection or a tuple in theirs, a scalar in none.
std::size_t result_nesting(const ast::FindSpec& find) {
  if (find.get_if<ast::FindSpec::Rel>()) return 2;
  if (find.get_if<ast::FindSpec::Scalar>()) return 0;
  return 1;
}

struct CellOut {
  const ast::FindElem* elem;
  // A Row cell's value, or an aggregate's result.
  bool aggregated = false;
  Cell value;
  aggregate::AggregateValue agg;
};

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

QueryResult<QueryOutput> run(const ast::Query& query, std::vector<QInput> inputs,
                             ExecOptions options) {
  if (inputs.size() != query.in.size()) {
    return std::unexpected(QueryError::Arity{"query takes " + std::to_string(query.in.size()) +
                                             " inputs, got " + std::to_string(inputs.size())});
  }
  std::map<std::string, const vornix_db::Db*, std::less<>> sources;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto* spec = query.in[i].get_if<ast::InSpec::Db>();
    const auto* db = std::get_if<QInput::Db>(&inputs[i].data);
    if (spec && db) sources.insert_or_assign(spec->src, db->db);
  }
  const vornix_db::Db* default_db = nullptr;
  if (auto it = sources.find("$"); it != sources.end()) {
    default_db = it->second;
  } else if (!sources.empty()) {
    default_db = sources.begin()->second;
  }

  const exec::Scope scope = exec::Scope::of(query.names);
  exec::ExecCtx ctx;
  Rows rows(scope.width());
  rows.push_empty();
  std::vector<ast::RuleDef> rule_defs;

  auto convert = [&](const Edn& e) -> QueryResult<Cell> {
    auto v = input_value(default_db, options.read, e);
    if (!v) return std::unexpected(std::move(v.error()));
    return ctx.arena.own(std::move(*v));
  };
  auto convert_all = [&](const Edn::Items& items) -> QueryResult<std::vector<Cell>> {
    std::vector<Cell> out;
    out.reserve(items.size());
    for (const Edn& x : items) {
      auto c = convert(x);
      if (!c) return std::unexpected(std::move(c.error()));
      out.push_back(*c);
    }
    return out;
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
      rule_defs = std::move(*defs);
    } else if (const auto* s = spec.get_if<ast::InSpec::Scalar>()) {
      auto c = convert(e);
      if (!c) return std::unexpected(std::move(c.error()));
      const exec::SlotId slot = scope.slot_of[s->var];
      for (std::size_t r = 0; r < rows.size(); ++r) rows.row(r)[slot] = *c;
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
        const exec::SlotId slot = scope.slot_of[t->vars[k]];
        for (std::size_t r = 0; r < rows.size(); ++r) rows.row(r)[slot] = *c;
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

  for (auto& [name, db] : sources) ctx.sources.emplace(name, exec::Source{db, db->indexes()});
  ctx.rules = exec::compile_rules(rule_defs);
  if (options.fuel) ctx.fuel = *options.fuel;
  ctx.functions = std::move(options.functions);
  ctx.read = options.read;
  ctx.on_scan = std::move(options.on_scan);
  ctx.stop = options.stop;
  const std::vector<exec::CClause> where = exec::compile_clauses(query.where, query.names, scope);
  auto evaluated = exec::eval_clauses(ctx, where, std::move(rows));
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  rows = std::move(*evaluated);

  // Projection onto the find variables, then the :with variables, as an ordered set.
  const std::span<const ast::FindElem> elems = query.find.elems();
  std::vector<exec::SlotId> projected;
  std::vector<ast::VarId> projected_vars;
  for (const ast::FindElem& f : elems) projected_vars.push_back(f.var());
  for (ast::VarId v : query.with) projected_vars.push_back(v);
  for (ast::VarId v : projected_vars) projected.push_back(scope.slot_of[v]);
  std::set<std::vector<Cell>, TupleLess> tuples;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (ctx.cancelled_now()) return std::unexpected(cancelled());
    std::span<const Cell> row = rows.row(r);
    std::vector<Cell> t(projected.size());
    for (std::size_t k = 0; k < projected.size(); ++k) {
      t[k] = row[projected[k]];
      if (!t[k].bound()) {
        return std::unexpected(QueryError::Unbound{query.names.name(projected_vars[k])});
      }
    }
    tuples.insert(std::move(t));
  }

  // Cells, one list per result row.
  std::vector<std::vector<CellOut>> cell_rows;
  const bool aggregated = std::ranges::any_of(
      elems, [](const ast::FindElem& f) { return f.get_if<ast::FindElem::Agg>() != nullptr; });
  if (!aggregated) {
    for (const std::vector<Cell>& t : tuples) {
      std::vector<CellOut> row;
      for (std::size_t k = 0; k < elems.size(); ++k) row.push_back({&elems[k], false, t[k], {}});
      cell_rows.push_back(std::move(row));
    }
  } else {
    std::vector<std::size_t> keys;
    for (std::size_t k = 0; k < elems.size(); ++k) {
      if (!elems[k].get_if<ast::FindElem::Agg>()) keys.push_back(k);
    }
    std::map<std::vector<Cell>, std::vector<const std::vector<Cell>*>, TupleLess> groups;
    for (const std::vector<Cell>& t : tuples) {
      std::vector<Cell> key;
      for (std::size_t k : keys) key.push_back(t[k]);
      groups[std::move(key)].push_back(&t);
    }
    for (const auto& [key, members] : groups) {
      std::vector<CellOut> row;
      for (std::size_t k = 0; k < elems.size(); ++k) {
        if (const auto* agg = elems[k].get_if<ast::FindElem::Agg>()) {
          std::vector<Value> values;
          values.reserve(members.size());
          for (const std::vector<Cell>* t : members) values.push_back((*t)[k].value());
          auto a = aggregate::apply(agg->name, agg->count, values);
          if (!a) return std::unexpected(std::move(a.error()));
          row.push_back({&elems[k], true, Cell{}, std::move(*a)});
        } else {
          row.push_back({&elems[k], false, (*members.front())[k], {}});
        }
      }
      cell_rows.push_back(std::move(row));
    }
  }

  // Conversion to EDN. The pulls of all rows share one budget, and their results sit inside the
  // result's rows.
  pull::PullBudget pull_budget;
  pull_budget.max_nesting -= result_nesting(query.find);
  pull_budget.stop = options.stop;
  std::vector<Edn> out_rows;
  out_rows.reserve(cell_rows.size());
  for (const std::vector<CellOut>& row : cell_rows) {
    if (ctx.cancelled_now()) return std::unexpected(cancelled());
    Edn::Items items;
    items.reserve(row.size());
    for (const CellOut& c : row) {
      if (!default_db) return std::unexpected(QueryError::UnknownSource{"$"});
      if (!c.aggregated) {
        const Cell* v = &c.value;
        if (const auto* pull = c.elem->get_if<ast::FindElem::Pull>()) {
          std::optional<vornix_core::EntityId> e;
          if (v->tag == 8) e = vornix_core::EntityId(v->bits);
          if (v->tag == 1 && v->as_signed() >= 0) {
            e = vornix_core::EntityId(static_cast<std::uint64_t>(v->as_signed()));
          }
          if (!e) {
            return std::unexpected(QueryError::Type{"pull requires an entity-valued variable"});
          }
          auto pulled = pull::pull_with(*default_db, pull->pattern, *e, options.read, pull_budget);
          if (!pulled) return std::unexpected(std::move(pulled.error()));
          items.push_back(std::move(*pulled));
          continue;
        }
        items.push_back(boundary::value_to_edn(*default_db, v->value()));
        continue;
      }
      const aggregate::AggregateValue& agg = c.agg;
      if (const auto* one = agg.get_if<aggregate::AggregateValue::One>()) {
        items.push_back(boundary::value_to_edn(*default_db, one->value));
      } else if (const auto* list = agg.get_if<aggregate::AggregateValue::List>()) {
        Edn::Items xs;
        for (const Value& v : list->values) xs.push_back(boundary::value_to_edn(*default_db, v));
        items.push_back(Edn::make_vector(std::move(xs)));
      } else {
        const auto& set = std::get<aggregate::AggregateValue::Set>(agg.data);
        Edn::Items xs;
        for (const Value& v : set.values) xs.push_back(boundary::value_to_edn(*default_db, v));
        std::sort(xs.begin(), xs.end());
        xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
        items.push_back(Edn::make_set(std::move(xs)));
      }
    }
    out_rows.push_back(Edn::make_vector(std::move(items)));
  }
  std::sort(out_rows.begin(), out_rows.end());

  Edn result;
  if (query.find.get_if<ast::FindSpec::Rel>()) {
    result = Edn::make_vector(std::move(out_rows));
  } else if (query.find.get_if<ast::FindSpec::Coll>()) {
    Edn::Items firsts;
    firsts.reserve(out_rows.size());
    for (Edn& r : out_rows) firsts.push_back(std::move(r.items()[0]));
    result = Edn::make_vector(std::move(firsts));
  } else if (query.find.get_if<ast::FindSpec::Tuple>()) {
    if (!out_rows.empty()) result = std::move(out_rows.front());
  } else if (!out_rows.empty()) {
    result = std::move(out_rows.front().items()[0]);
  }
  return QueryOutput{std::move(result), ctx.visited};
}

}  // namespace vornix_query
