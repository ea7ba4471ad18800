/*
 * Renders a ProtectError as text by visiting its variant with one overload per kind. A kind added
 * to the variant without an overload in Display does not compile.
 */
#include "db/protect_error.h"

namespace vornix_db::protect {
namespace {

// The two num overloads let the messages format entity ids and epochs alike.
std::string num(EntityId id) { return id.to_string(); }
std::string num(std::uint32_t x) { return std::to_string(x); }

struct Display {
  std::string operator()(const ProtectError::NotProtected& e) const {
    return "attribute " + num(e.attribute) + " is not protected";
  }
  std::string operator()(const ProtectError::ClassNotInstalled& e) const {
    return "protection class " + num(e.class_id) + " is not installed";
  }
  std::string operator()(const ProtectError::NoKey& e) const {
    // The epoch is the class's current one when sealing, and the one stored in the sealed value
    // when opening.
    return "no key for protection class " + num(e.class_id) + " at epoch " + num(e.epoch);
  }
  std::string operator()(const ProtectError::NotAuthenticated& e) const {
    // Reported by seal_value when sealing yields no body and by open_value when opening yields no
    // plaintext.
    return "sealed value for class " + num(e.class_id) + " epoch " + num(e.epoch) + " did not authenticate";
  }
  std::string operator()(const ProtectError::EntityScope& e) const {
    return "protection class " + num(e.class_id) +
           " uses :db.protect.scope/entity, which this build cannot seal";
  }
  std::string operator()(const ProtectError::SealPlaintext& e) const {
    return "seal plaintext: " + e.error.to_string();
  }
  std::string operator()(const ProtectError::WrongType& e) const {
    return "attribute " + num(e.attribute) + " holds " + std::string(vornix_core::debug_name(e.declared)) +
           " values; this one is not";
  }
  std::string operator()(const ProtectError::NeverSealedUnder& e) const {
    return "attribute " + num(e.attribute) + " was never sealed under class " + num(e.class_id);
  }
};

}  // namespace

std::string ProtectError::to_string() const { return std::visit(Display{}, data); }

}  // namespace vornix_db::protect
