/*
 * Builds the request messages sent to a peer server and reads values out of its replies. EDN
 * arguments pass through codec_bytes or vector_bytes into byte fields, and each read request also
 * carries the view made by view_message. On the way back, query_shape, render_value and
 * decode_tempids each turn one part of a reply into client terms. The functions share no state and
 * can be called in any order.
 */
#include "client/remote_wire.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/text.h"
#include "protocol/codec.h"

namespace vornix_client::remote {

using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_core::Value;

namespace {

// Kept unsigned so that saturate compares two unsigned numbers.
constexpr std::uint64_t kMaxLong = std::numeric_limits<std::int64_t>::max();

// Ids are unsigned but an EDN long is signed. An id of 2^63 or more becomes 9223372036854775807
// instead of turning negative, so such ids can no longer be told apart.
std::int64_t saturate(std::uint64_t x) { return static_cast<std::int64_t>(x > kMaxLong ? kMaxLong : x); }

std::string codec_bytes(const Edn& value) {
  auto bytes = vornix_protocol::encode_edn(value);
  return std::string(bytes.begin(), bytes.end());
}

// Copies the items into one EDN vector, so a list travels as a single value and no items travel as
// an empty vector.
std::string vector_bytes(std::span<const Edn> items) {
  return codec_bytes(Edn::make_vector(Edn::Items(items.begin(), items.end())));
}

// Borrows the text without copying; it must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Indexed by the number of a sealed value's type, so the order must follow that enum and only 0 to
// 8 have a name.
constexpr std::string_view kTypeNames[] = {"boolean", "long",    "double", "instant", "uuid",
                                           "keyword", "string", "bytes",  "ref"};

}  // namespace

pb::QueryRequest query_request(std::string_view database, const ClientView& view, const Edn& query,
                               std::span<const Edn> args, std::optional<std::uint64_t> fuel) {
  // The view field is repeated in this request, unlike in the other reads; exactly one view is
  // added.
  pb::QueryRequest r;
  *r.add_view_specs() = vornix_protocol::view_message(database, view);
  r.set_query(codec_bytes(query));
  r.set_args(vector_bytes(args));
  r.set_fuel(fuel.value_or(0));
  return r;
}

pb::PullRequest pull_request(std::string_view database, const ClientView& view, const Edn& pattern,
                             const Edn& entity) {
  pb::PullRequest r;
  *r.mutable_view_spec() = vornix_protocol::view_message(database, view);
  r.set_pattern(codec_bytes(pattern));
  r.set_entity(codec_bytes(entity));
  return r;
}

pb::DatomsRequest datoms_request(std::string_view database, const ClientView& view, std::uint8_t index,
                                 std::span<const Edn> components, std::uint64_t limit) {
  pb::DatomsRequest r;
  *r.mutable_view_spec() = vornix_protocol::view_message(database, view);
  // The index travels by name: 2 is sent as "avet". The array access is unchecked and relies on
  // the caller's index being below 4.
  r.set_index(std::string(kIndexNames[index]));
  r.set_components(vector_bytes(components));
  r.set_limit(limit);
  return r;
}

pb::DbStatsRequest stats_request(std::string_view database, const ClientView& view) {
  pb::DbStatsRequest r;
  *r.mutable_view_spec() = vornix_protocol::view_message(database, view);
  return r;
}

pb::TransactRequest transact_request(std::string_view database, std::span<const Edn> forms) {
  pb::TransactRequest r;
  // A transaction names its database directly, since it is not read through a view.
  r.set_database(std::string(database));
  r.set_protocol_revision(pb::kProtocolRevision);
  r.set_forms(vector_bytes(forms));
  return r;
}

std::uint8_t query_shape(std::span<const pb::QueryResultChunk> chunks) {
  if (chunks.empty()) return 0;
  std::uint32_t shape = chunks.front().shape();
  // Wire shapes 2 to 4 become 1 to 3, so 4 reads as a scalar (3), while 0, 1 and 7 all give 0.
  return shape >= 2 && shape <= 4 ? static_cast<std::uint8_t>(shape - 1) : 0;
}

Edn render_value(const Value& value, const vornix_core::KeywordInterner& names) {
  // std::visit chooses the overload by the type held, so a type added to the value variant needs
  // an overload here.
  struct Render {
    const vornix_core::KeywordInterner& names;
    Edn operator()(bool b) const { return Edn::make_bool(b); }
    Edn operator()(std::int64_t x) const { return Edn::make_long(x); }
    Edn operator()(vornix_core::TotalF64 d) const { return Edn::make_double(d.value); }
    // The tag wraps raw milliseconds, not a date text.
    Edn operator()(vornix_core::Instant i) const { return Edn::make_tagged("inst", Edn::make_long(i.millis)); }
    Edn operator()(vornix_core::Uuid u) const {
      // The high half comes first and no dashes are put between the parts.
      std::string hex;
      vornix_core::append_hex(hex, u.hi, 16);
      vornix_core::append_hex(hex, u.lo, 16);
      return Edn::make_tagged("uuid", Edn::make_str(std::move(hex)));
    }
    Edn operator()(vornix_core::KeywordId k) const {
      auto kw = names.resolve(k.id);
      return kw ? Edn::make_keyword(std::move(*kw)) : Edn::make_nil();
    }
    Edn operator()(const vornix_core::Str& s) const { return Edn::make_str(std::string(s.view())); }
    Edn operator()(const vornix_core::Bytes& b) const {
      return Edn::make_tagged("bytes", Edn::make_str(vornix_core::hex_bytes(b.bytes.span())));
    }
    // Comes out as a plain long, which a reader cannot tell from a long value.
    Edn operator()(EntityId e) const { return Edn::make_long(saturate(e.value)); }
    Edn operator()(const vornix_core::Sealed& s) const {
      // The epoch and the body are left out. A type number of 6 shows as :db.type/string.
      Edn::Pairs pairs;
      pairs.emplace_back(Edn::make_keyword(Keyword::make(std::nullopt, "class")),
                         Edn::make_long(saturate(s.class_id.value)));
      pairs.emplace_back(
          Edn::make_keyword(Keyword::make(std::nullopt, "type")),
          Edn::make_keyword(Keyword::make("db.type", std::string(kTypeNames[static_cast<std::uint8_t>(s.vtype)]))));
      return Edn::make_tagged("vornix/redacted", Edn::make_map(std::move(pairs)));
    }
  };
  return std::visit(Render{names}, value.data);
}

std::expected<TempIds, TempidError> decode_tempids(std::string_view payload) {
  auto decoded = vornix_protocol::decode_edn(as_bytes(payload));
  if (!decoded) return std::unexpected(TempidError{decoded.error()});
  // The kind is checked before pairs() is read; an empty map passes and gives no ids.
  if (!decoded->is(Edn::Kind::Map)) return std::unexpected(TempidError{std::string("tempids must be a map")});
  TempIds ids;
  // One bad entry fails the whole reply, and the ids gathered so far are dropped.
  for (const auto& [key, value] : decoded->pairs()) {
    if (!key.is(Edn::Kind::Str) || !value.is(Edn::Kind::Long))
      return std::unexpected(TempidError{std::string("bad tempid entry")});
    // Must come before the cast to unsigned, which would turn -1 into 18446744073709551615.
    if (value.as_long() < 0) return std::unexpected(TempidError{std::string("bad entity id")});
    ids.insert_or_assign(key.as_str(), EntityId(static_cast<std::uint64_t>(value.as_long())));
  }
  return ids;
}

}  // namespace vornix_client::remote
