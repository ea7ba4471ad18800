/*
 * Turns a client view into the request message by visiting its alternatives, each of which sets at
 * most one field besides the database name.
 */
#include "protocol/view_spec.h"

#include <string>

namespace vornix_protocol {
namespace {

struct SetView {
  pb::DbViewSpec& spec;
  // The current view sets nothing: a spec with only its database stands for it.
  void operator()(ViewCurrent) const {}
  void operator()(ViewAsOf v) const { spec.set_as_of(v.t); }
  void operator()(ViewSince v) const { spec.set_since(v.t); }
  void operator()(ViewHistory) const { spec.set_history(true); }
  // The instant forms carry `ms` in fields of their own, apart from the `t` forms.
  void operator()(ViewAsOfInstant v) const { spec.set_as_of_instant(v.ms); }
  void operator()(ViewSinceInstant v) const { spec.set_since_instant(v.ms); }
};

}  // namespace

pb::DbViewSpec make_view_spec(std::string_view database, const ClientView& view) {
  pb::DbViewSpec spec;
  spec.set_database(std::string(database));
  std::visit(SetView{spec}, view);
  return spec;
}

}  // namespace vornix_protocol
