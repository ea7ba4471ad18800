// The sample of snapshot_fixture.h served by the scripted transactor, so that a snapshot of any
// prefix of it can be followed by the reports after it.
#pragma once

#include <cstdint>

#include "peer/snapshot_fixture.h"
#include "peer/transactor_fixture.h"

namespace vornix_test {

// The sample's schema as the handshake announces it.
inline Bytes sample_wire_schema() {
  WireSchema s;
  s.attributes = {{kName.value, 6, 0, 0, 0}, {kAge.value, 1, 0, 0, 2}, {kFriend.value, 8, 1, 0, 0},
                  {kLog.value, 6, 0, 0, 4},  {kColor.value, 5, 0, 0, 0}};
  return write_schema(s);
}

// A transactor whose log holds reports 1..last of the sample.
inline void publish_sample(TestTransactor& tx, std::uint64_t last) {
  tx.set_schema(sample_wire_schema());
  ReportWriter w;
  for (std::uint64_t t = 1; t <= last; ++t) {
    tx.publish_report(t, static_cast<std::int64_t>(1000 * t), w.datoms(sample_report(t, w)));
  }
}

}  // namespace vornix_test
