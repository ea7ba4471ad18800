/*
 * Evaluates function clauses row by row: the arguments become values, the call gives an answer,
 * and the binding form turns that answer into zero or more output rows. eval_fn hands get-else and
 * ground to their own evaluators and runs other names through a PreparedCall. The paths meet in
 * bind_targets, which copies the input row and takes the copy back when a target clashes with a
 * value already bound. A clash or a wrong length just yields no row, while an error ends the
 * clause and drops the rows made so far.
 */
#include "query/exec_fn.h"

#include <utility>

#include "query/boundary.h"
#include "query/exec_pattern.h"

namespace vornix_query::exec {

namespace {

// Binds one slot of a row copy; false when it is bound to a value that does not match.
bool bind_one(std::span<Cell> row, SlotId slot, const Cell& v) {
  // A bound slot turns the binding into a test. The row keeps its own cell, so a slot holding Ref
  // 5 matches an answer of Long 5 and stays a Ref.
  if (row[slot].bound()) return value_match(row[slot], v);
  row[slot] = v;
  return true;
}

// Binds the targets to the values on a copy of `row` pushed to `out`, removed again when the
// lists differ in length or a value does not match.
void bind_targets(std::span<const Cell> row, std::span<const CTarget> targets,
                  std::span<const Cell> values, Rows& out) {
  if (targets.size() != values.size()) return;
  // The copy is filled in place, so a slot named by two targets is bound by the first and tested
  // by the second: the values 1 and 2 for the same variable drop the row.
  std::span<Cell> copy = out.push(row);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].blank) continue;
    if (!bind_one(copy, targets[i].slot, values[i])) {
      // Count and cells must shrink together: with width 3, undoing the fifth row leaves a count
      // of 4 and 12 cells.
      --out.count;
      out.cells.resize(out.count * out.width);
      return;
    }
  }
}

// The cells handed out rest on the arena, so they stay valid after the answer that held the values
// is gone.
std::vector<Cell> own_all(ExecCtx& ctx, std::vector<Value> values) {
  std::vector<Cell> out;
  out.reserve(values.size());
  for (Value& v : values) out.push_back(ctx.arena.own(std::move(v)));
  return out;
}

QueryResult<Rows> eval_get_else(ExecCtx& ctx, const CClause& c, Rows rows) {
  auto split = db_context_args(ctx, c.args);
  if (!split) return std::unexpected(std::move(split.error()));
  auto [db, args] = *split;
  // Counted after the source is split off, so three are needed whether or not one was named.
  if (args.size() != 3) {
    return std::unexpected(
        QueryError::Arity{"get-else takes a source, entity, attribute, and default"});
  }
  // Resolved once, ahead of the rows: an unknown attribute fails the clause even when there are no
  // rows.
  auto attr = attr_const(*db, args[1]);
  if (!attr) return std::unexpected(std::move(attr.error()));
  std::optional<ValueType> vtype;
  if (const vornix_core::Attribute* def = db->schema.get(*attr)) vtype = def->value_type;
  const CTerm& fallback = args[2];
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::span<const Cell> row = rows.row(i);
    auto e = entity_arg(*db, ctx, row, args[0]);
    if (!e) return std::unexpected(std::move(e.error()));
    std::optional<Cell> answer;
    // An argument that names no entity, such as a negative number, leaves the answer empty and so
    // takes the default; the row is not dropped.
    if (*e) {
      auto v = ctx.first_value(*db, **e, *attr);
      if (!v) return std::unexpected(std::move(v.error()));
      answer = *v;
    }
    // The default is looked at when a row needs it, so an unbound variable or a bad constant goes
    // unreported while every entity has a visible value.
    if (!answer) {
      switch (fallback.kind) {
        case CTerm::Kind::Var:
          if (!row[fallback.slot].bound()) {
            return std::unexpected(QueryError::Unbound{fallback.name});
          }
          answer = row[fallback.slot];
          break;
        case CTerm::Kind::Blank:
          return std::unexpected(QueryError::Parse{"get-else default cannot be _"});
        case CTerm::Kind::Const: {
          std::optional<Value> v = boundary::edn_to_value(db, fallback.constant);
          if (!v) {
            return std::unexpected(
                QueryError::Type{"bad get-else default " + fallback.constant.to_string()});
          }
          // A default of 0 for a Double attribute becomes 0.0, the type its stored values have. A
          // default taken from a variable is passed on as it is.
          if (vtype) v = coerce_for_type(std::move(*v), *vtype);
          answer = ctx.arena.own(std::move(*v));
          break;
        }
      }
    }
    if (c.binding.kind == CBinding::Kind::Scalar) {
      bind_targets(row, c.binding.targets, std::span<const Cell>(&*answer, 1), out);
    } else {
      // A single value fits none of the tuple, collection and relation forms, so this call ends in
      // the type error of bind_result.
      auto r = bind_result(ctx, row, c.binding, CallResult{CallResult::Scalar{answer->value()}}, out);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

QueryResult<Rows> eval_ground_clause(ExecCtx& ctx, const CClause& c, Rows rows) {
  // The constant is converted against the default database, so ground needs a source although it
  // reads no datoms.
  const Db* db = ctx.default_db();
  if (!db) return std::unexpected(QueryError::UnknownSource{"$"});
  if (c.args.size() != 1 || c.args[0].kind != CTerm::Kind::Const) {
    return std::unexpected(QueryError::Arity{"ground takes one constant"});
  }
  auto result = eval_ground(db, c.args[0].constant, c.binding);
  if (!result) return std::unexpected(std::move(result.error()));
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // bind_result moves values out of its argument, so each row gets a copy of the answer.
    auto r = bind_result(ctx, rows.row(i), c.binding, *result, out);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

}  // namespace

// The name and the terms are kept as views, so the clause they come from must outlive the call. A
// constant that does not convert, or any constant when db is null, is left empty here and reported
// when a row is evaluated, so a clause without rows raises nothing.
PreparedCall::PreparedCall(std::string_view name, std::span<const CTerm> args, const Db* db)
    : name_(name), args_(args), native_(builtins::native(name)), constants_(args.size()) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].kind == CTerm::Kind::Const && db) constants_[i] = boundary::edn_to_value(db, args[i].constant);
  }
  values_.reserve(args.size());
}

QueryResult<CallResult> PreparedCall::operator()(const ExecCtx& ctx, std::span<const Cell> row) {
  // The buffer is shared between calls, so one PreparedCall must not run on two threads at once.
  values_.clear();
  for (std::size_t i = 0; i < args_.size(); ++i) {
    const CTerm& t = args_[i];
    switch (t.kind) {
      case CTerm::Kind::Var:
        if (!row[t.slot].bound()) return std::unexpected(QueryError::Unbound{t.name});
        values_.push_back(row[t.slot].value());
        break;
      case CTerm::Kind::Blank:
        return std::unexpected(QueryError::Parse{"call arguments cannot be _"});
      case CTerm::Kind::Const:
        if (!constants_[i]) {
          return std::unexpected(QueryError::Type{"bad call argument " + t.constant.to_string()});
        }
        values_.push_back(*constants_[i]);
        break;
    }
  }
  // A built-in found at construction is called directly; other names take the path that asks the
  // hook.
  if (native_) return native_(name_, values_);
  return call_function(ctx, name_, values_);
}

QueryResult<std::pair<const Db*, std::span<const CTerm>>> db_context_args(
    const ExecCtx& ctx, std::span<const CTerm> args) {
  // Only a symbol starting with $ is taken as a source: ($old ?e :name) gives the database $old
  // and two arguments. A named source that is not there is an error and does not fall back to the
  // default one.
  if (!args.empty() && args[0].kind == CTerm::Kind::Const &&
      args[0].constant.is(Edn::Kind::Symbol)) {
    const std::string& name = args[0].constant.as_symbol();
    if (!name.empty() && name[0] == '$') {
      const Source* s = ctx.source(name);
      if (!s) return std::unexpected(QueryError::UnknownSource{name});
      return std::pair{s->db, args.subspan(1)};
    }
  }
  const Db* db = ctx.default_db();
  if (!db) return std::unexpected(QueryError::UnknownSource{"$"});
  return std::pair{db, args};
}

QueryResult<CallResult> call_function(const ExecCtx& ctx, std::string_view name,
                                      std::span<const Value> args) {
  if (ctx.functions && !builtins::is_native(name)) {
    // An empty answer means the hook does not know the name, and the built-ins get their turn. An
    // error from the hook is an answer and is returned.
    if (auto answer = (*ctx.functions)(name, args)) return std::move(*answer);
  }
  return builtins::call(name, args);
}

QueryResult<void> bind_result(ExecCtx& ctx, std::span<const Cell> row, const CBinding& binding,
                              CallResult result, Rows& out) {
  // Prints the answer when called, so each form checks the shape before it moves anything out of
  // result.
  auto misfit = [&]() -> QueryResult<void> {
    return std::unexpected(QueryError::Type{"binding form does not fit result " + result.debug()});
  };
  switch (binding.kind) {
    case CBinding::Kind::Scalar: {
      Cell v;
      if (auto* s = std::get_if<CallResult::Scalar>(&result.data)) {
        v = ctx.arena.own(std::move(s->value));
      } else if (auto* t = result.get_if<CallResult::Test>()) {
        v = Cell::of_bool(t->value);
      } else {
        return misfit();
      }
      bind_targets(row, binding.targets, std::span<const Cell>(&v, 1), out);
      return {};
    }
    case CBinding::Kind::Tuple: {
      auto* c = std::get_if<CallResult::Coll>(&result.data);
      if (!c) return misfit();
      bind_targets(row, binding.targets, own_all(ctx, std::move(c->values)), out);
      return {};
    }
    case CBinding::Kind::Coll: {
      auto* c = std::get_if<CallResult::Coll>(&result.data);
      if (!c) return misfit();
      const CTarget& t = binding.targets[0];
      if (t.blank) {
        // The rows would all be the same, so a blank target gives one row for a collection with
        // values and none for an empty one.
        if (!c->values.empty()) out.push(row);
        return {};
      }
      // One row for each value that fits, repeats included: a free target over 1, 2, 2 gives three
      // rows.
      for (const Cell& v : own_all(ctx, std::move(c->values))) {
        bind_targets(row, binding.targets, std::span<const Cell>(&v, 1), out);
      }
      return {};
    }
    case CBinding::Kind::Rel: {
      auto* r = std::get_if<CallResult::Rel>(&result.data);
      if (!r) return misfit();
      // Tuples are fitted one by one: one of the wrong length gives no row and the rest still
      // bind.
      for (std::vector<Value>& tuple : r->rows) {
        bind_targets(row, binding.targets, own_all(ctx, std::move(tuple)), out);
      }
      return {};
    }
  }
  return {};
}

QueryResult<CallResult> eval_ground(const Db* db, const Edn& constant, const CBinding& binding) {
  auto cannot = [](const Edn& e) {
    return std::unexpected(QueryError::Type{"cannot ground " + e.to_string()});
  };
  auto seq = [](const Edn& e) { return e.is(Edn::Kind::List) || e.is(Edn::Kind::Vector); };
  auto values = [&](const Edn& e) -> QueryResult<std::vector<Value>> {
    if (!seq(e)) return cannot(e);
    std::vector<Value> out;
    for (const Edn& x : e.items()) {
      std::optional<Value> v = boundary::edn_to_value(db, x);
      // One element that does not convert fails the whole constant, and the error names that
      // element.
      if (!v) return cannot(x);
      out.push_back(std::move(*v));
    }
    return out;
  };
  switch (binding.kind) {
    case CBinding::Kind::Scalar: {
      std::optional<Value> v = boundary::edn_to_value(db, constant);
      if (!v) return cannot(constant);
      return CallResult{CallResult::Scalar{std::move(*v)}};
    }
    case CBinding::Kind::Tuple:
    // Both forms give a plain collection; bind_result later makes it one row or one row per value.
    case CBinding::Kind::Coll: {
      auto vs = values(constant);
      if (!vs) return std::unexpected(std::move(vs.error()));
      return CallResult{CallResult::Coll{std::move(*vs)}};
    }
    // [[1 2] [3 4]] gives two tuples, and an empty list gives none, which leaves no rows.
    case CBinding::Kind::Rel: {
      if (!seq(constant)) return cannot(constant);
      CallResult::Rel rel;
      for (const Edn& t : constant.items()) {
        if (!seq(t)) return std::unexpected(QueryError::Type{"ground relation requires tuples"});
        auto vs = values(t);
        if (!vs) return std::unexpected(std::move(vs.error()));
        rel.rows.push_back(std::move(*vs));
      }
      return CallResult{std::move(rel)};
    }
  }
  return cannot(constant);
}

QueryResult<Rows> eval_fn(ExecCtx& ctx, const CClause& c, Rows rows) {
  if (c.name == "get-else") return eval_get_else(ctx, c, std::move(rows));
  if (c.name == "ground") return eval_ground_clause(ctx, c, std::move(rows));
  PreparedCall call(c.name, c.args, ctx.default_db());
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto res = call(ctx, rows.row(i));
    if (!res) return std::unexpected(std::move(res.error()));
    if (const auto* t = res->get_if<CallResult::Test>()) {
      res = CallResult{CallResult::Scalar{Value::make_bool(t->value)}};
    }
    auto bound = bind_result(ctx, rows.row(i), c.binding, std::move(*res), out);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return out;
}

}  // namespace vornix_query::exec
