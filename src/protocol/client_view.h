// The database view a read applies to, and its form on the wire.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "protocol/pb.h"

namespace vornix_protocol {

struct ViewCurrent {
  friend bool operator==(ViewCurrent, ViewCurrent) = default;
};
struct ViewAsOf {
  std::uint64_t t = 0;
  friend bool operator==(ViewAsOf, ViewAsOf) = default;
};
struct ViewSince {
  std::uint64_t t = 0;
  friend bool operator==(ViewSince, ViewSince) = default;
};
struct ViewHistory {
  friend bool operator==(ViewHistory, ViewHistory) = default;
};
struct ViewAsOfInstant {
  std::int64_t ms = 0;
  friend bool operator==(ViewAsOfInstant, ViewAsOfInstant) = default;
};
struct ViewSinceInstant {
  std::int64_t ms = 0;
  friend bool operator==(ViewSinceInstant, ViewSinceInstant) = default;
};

// Alternatives in tag order 0 to 5.
using ClientView =
    std::variant<ViewCurrent, ViewAsOf, ViewSince, ViewHistory, ViewAsOfInstant, ViewSinceInstant>;

// The current view sends no oneof member; every other view sets its member, a zero value included.
pb::DbViewSpec view_message(std::string_view database, const ClientView& view);

}  // namespace vornix_protocol
