// Byte prefixes of index keys: built from the leading components, and read back to compare datoms
// with them without building their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/datom.h"
#include "core/encoding.h"
#include "db/indexes.h"

namespace vornix_db {

// The encodings of the index's components in its order, stopping before the first absent one.
ByteBuffer key_prefix(Index index, std::optional<EntityId> e, std::optional<EntityId> a,
                      const std::optional<Value>& v);
// The same for an index selector; none for a selector outside 0-3.
std::optional<ByteBuffer> key_prefix(std::uint8_t selector, std::optional<EntityId> e,
                                     std::optional<EntityId> a, const std::optional<Value>& v);

// A byte prefix of one index's keys, split into the components it covers, so that a datom is
// compared with it without building its key.
class KeyPrefix {
 public:
  KeyPrefix(Index index, bool with_suffix, std::span<const std::uint8_t> prefix);

  bool empty() const noexcept { return bytes_.empty(); }
  // Negative when the datom's key sorts before the prefix, zero when it begins with the prefix,
  // positive when it sorts after every key that does.
  int compare(const Datom& d) const;

 private:
  enum class Field : std::uint8_t { E, A, V, Txa };
  enum class Kind : std::uint8_t {
    Whole,    // a whole id, suffix or canonical value encoding
    Partial,  // the first `width` bytes of an id or suffix
    Raw,      // the rest, compared as bytes: a cut value, or bytes no value encodes to
    Beyond,   // the prefix is longer than every key of the index
  };
  struct Part {
    Kind kind;
    Field field;
    std::uint8_t width = 0;
    std::uint64_t number = 0;
    Value value;
    std::size_t offset = 0;
  };

  Index index_;
  bool with_suffix_;
  ByteBuffer bytes_;
  std::vector<Part> parts_;
};


}  // namespace vornix_db
