// A database value with every kind of datom a snapshot carries (keywords, a retraction, an
// attribute without history), built the way a peer builds one from reports.
#pragma once

#include <cstdint>
#include <vector>

#include "peer/peer_fixture.h"

namespace vornix_test {

// Report t of the sample: a name, an age and a colour for user(t); user(t - 1) loses its colour
// and gains a friend; a log line on user(1) that replaces the last.
inline std::vector<Datom> sample_report(std::uint64_t t, ReportWriter& w) {
  std::vector<Datom> ds{add(user(t), kName, str("n" + std::to_string(t)), t),
                        add(user(t), kAge, lng(static_cast<std::int64_t>(t % 90)), t),
                        add(user(t), kColor, w.kw(t % 2 ? "color/red" : "color/blue"), t),
                        add(user(1), kLog, str("log " + std::to_string(t)), t)};
  if (t > 1) {
    ds.push_back(retract(user(t - 1), kColor, w.kw((t - 1) % 2 ? "color/red" : "color/blue"), t));
    ds.push_back(add(user(t - 1), kFriend, ref(user(t)), t));
  }
  return ds;
}

// A replica after reports 1..last of the sample.
inline vornix_db::Db sample_db(std::uint64_t last) {
  Replica r;
  ReportWriter w;
  for (std::uint64_t t = 1; t <= last; ++t) {
    auto ok = r.apply(t, static_cast<std::int64_t>(1000 * t), w.datoms(sample_report(t, w)));
    if (!ok) throw std::runtime_error("sample report failed");
  }
  return r.db;
}

}  // namespace vornix_test
