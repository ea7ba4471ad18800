/*
 * Orders two values by first taking a number view of each and, when either has none, comparing
 * them only if both are of the same kind. A pair with no defined order comes back as an error, so
 * callers must check the result before using it.
 */
#include "query/compare.h"

namespace vornix_query::builtins {

using vornix_core::Bytes;
using vornix_core::EntityId;
using vornix_core::Instant;
using vornix_core::KeywordId;
using vornix_core::Sealed;
using vornix_core::Str;
using vornix_core::TotalF64;
using vornix_core::Uuid;
using vornix_core::Value;

std::optional<Num> as_num(const Value& v) {
  if (const std::int64_t* x = v.get_if<std::int64_t>()) return Num{true, *x, 0};
  if (const Instant* t = v.get_if<Instant>()) return Num{true, t->millis, 0};
  if (const TotalF64* d = v.get_if<TotalF64>()) return Num{false, 0, d->value};
  // An id with the top bit set does not fit a signed 64-bit integer, so it has no number view. Two
  // such ids have no same-kind branch in compare either and end in its Type error.
  if (const EntityId* id = v.get_if<EntityId>(); id && id->value >> 63 == 0) {
    return Num{true, static_cast<std::int64_t>(id->value), 0};
  }
  return std::nullopt;
}

QueryResult<std::strong_ordering> compare(const Value& a, const Value& b) {
  // Sealed values are refused before any other test, so they win over a Type error. With two of
  // them, the left one's class id is reported.
  if (const Sealed* s = a.get_if<Sealed>()) return std::unexpected(QueryError::Unreadable{s->class_id});
  if (const Sealed* s = b.get_if<Sealed>()) return std::unexpected(QueryError::Unreadable{s->class_id});
  auto x = as_num(a);
  auto y = as_num(b);
  if (x && y) {
    if (x->is_int && y->is_int) return x->i <=> y->i;
    // One Double turns both sides into doubles: Long 2 against Double 2.5 compares 2.0 with 2.5
    // and gives less. Integer pairs return earlier and stay exact beyond 2^53.
    return TotalF64(x->as_double()) <=> TotalF64(y->as_double());
  }
  if (a.data.index() == b.data.index()) {
    if (const bool* p = a.get_if<bool>()) return *p <=> *b.get_if<bool>();
    if (const Uuid* p = a.get_if<Uuid>()) return *p <=> *b.get_if<Uuid>();
    if (const KeywordId* p = a.get_if<KeywordId>()) return p->id <=> b.get_if<KeywordId>()->id;
    if (const Str* p = a.get_if<Str>()) return p->bytes <=> b.get_if<Str>()->bytes;
    if (const Bytes* p = a.get_if<Bytes>()) return p->bytes <=> b.get_if<Bytes>()->bytes;
  }
  return std::unexpected(QueryError::Type{"cannot compare " + a.debug() + " with " + b.debug()});
}

const Sealed* first_sealed(std::span<const Value> values) {
  for (const Value& v : values) {
    if (const Sealed* s = v.get_if<Sealed>()) return s;
  }
  return nullptr;
}

}  // namespace vornix_query::builtins
