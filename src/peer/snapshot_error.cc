/*
 * Turns a snapshot loading error into its display text by visiting the payload: wrapped store,
 * codec and decoding errors supply their own text, while the other kinds build a message from the
 * fields they carry.
 */
#include "peer/snapshot_error.h"

#include "core/text.h"

namespace vornix_peer {

std::string SnapshotError::to_string() const {
  // With no catch-all overload, a kind added to the payload fails to compile here until it is
  // given a text.
  struct Text {
    std::string operator()(const Store& v) const { return v.error.to_string(); }
    std::string operator()(const Codec& v) const { return v.error.to_string(); }
    std::string operator()(const Decode& v) const { return v.error.to_string(); }
    std::string operator()(const MalformedRoot& v) const {
      return "malformed published root for database " + vornix_core::quote(v.database);
    }
    std::string operator()(const FormatTooNew& v) const {
      return "storage format " + std::to_string(v.found) + " is newer than supported format " +
             std::to_string(v.supported);
    }
    std::string operator()(const NoMetadataRoot& v) const {
      return "published snapshot for database " + vornix_core::quote(v.database) + " has no metadata root";
    }
  };
  return std::visit(Text{}, data);
}

}  // namespace vornix_peer
