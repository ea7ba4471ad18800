// The requests a remote peer sends to a peer server and the readings of its replies: views,
// codec payloads, shapes, datom values rendered without a schema, and temporary ids.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids.h"
#include "core/keyword_interner.h"
#include "core/value.h"
#include "protocol/client_view.h"
#include "protocol/codec_error.h"
#include "protocol/pb.h"
#include "edn/edn.h"

namespace vornix_client::remote {

namespace pb = vornix_protocol::pb;
using vornix_protocol::ClientView;
using vornix_query::Edn;

// The index names of the index numbers 0 to 3.
inline constexpr std::string_view kIndexNames[] = {"eavt", "aevt", "avet", "vaet"};

// No budget travels as 0, the same as a budget of 0.
pb::QueryRequest query_request(std::string_view database, const ClientView& view, const Edn& query,
                               std::span<const Edn> args, std::optional<std::uint64_t> fuel);
pb::PullRequest pull_request(std::string_view database, const ClientView& view, const Edn& pattern,
                             const Edn& entity);
// REQUIRES: index < 4.
pb::DatomsRequest datoms_request(std::string_view database, const ClientView& view, std::uint8_t index,
                                 std::span<const Edn> components, std::uint64_t limit);
pb::DbStatsRequest stats_request(std::string_view database, const ClientView& view);
pb::TransactRequest transact_request(std::string_view database, std::span<const Edn> forms);

// The find shape (0 relation, 1 collection, 2 tuple, 3 scalar) named by the first chunk; a stream
// without chunks, and any shape the client does not know, read as a relation.
std::uint8_t query_shape(std::span<const pb::QueryResultChunk> chunks);

// A datom value as EDN by its variant alone: the remote side has neither schema nor idents, so a
// ref is a number, a keyword id `names` does not know is nil, and a sealed value shows only its
// class id and value type.
Edn render_value(const vornix_core::Value& value, const vornix_core::KeywordInterner& names);

using TempIds = std::map<std::string, vornix_core::EntityId>;

// Why a reply's temporary ids cannot be read: the payload does not decode, or the decoded value
// breaks the protocol (the text says how).
struct TempidError {
  std::variant<vornix_protocol::CodecError, std::string> cause;
};

// A map from temporary-id text to a non-negative long; a key met twice keeps the later id.
std::expected<TempIds, TempidError> decode_tempids(std::string_view payload);

}  // namespace vornix_client::remote
