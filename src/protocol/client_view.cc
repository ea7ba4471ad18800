/*
 * Builds the wire message for a database view by setting the database name and letting a visitor
 * fill in the field that matches the view.
 */
#include "protocol/client_view.h"

#include <string>

namespace vornix_protocol {
namespace {

// Writes through a reference into the caller's message. std::visit needs an overload for every
// alternative, so a new view without one fails to compile.
struct SetView {
  pb::DbViewSpec& message;
  void operator()(ViewCurrent) const {}
  void operator()(ViewAsOf v) const { message.set_as_of(v.t); }
  void operator()(ViewSince v) const { message.set_since(v.t); }
  void operator()(ViewHistory) const { message.set_history(true); }
  void operator()(ViewAsOfInstant v) const { message.set_as_of_instant(v.ms); }
  void operator()(ViewSinceInstant v) const { message.set_since_instant(v.ms); }
};

}  // namespace

pb::DbViewSpec view_message(std::string_view database, const ClientView& view) {
  pb::DbViewSpec message;
  message.set_database(std::string(database));
  std::visit(SetView{message}, view);
  return message;
}

}  // namespace vornix_protocol
