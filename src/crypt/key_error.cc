/*
 * Gives a KeyError its message by visiting the variant it holds. Where a text names a key it uses
 * the identity, and some add an epoch or a reason.
 */
#include "crypt/key_error.h"

namespace vornix_crypt {
namespace {

// std::visit needs an overload for every alternative of Data, so a kind added there without one
// here fails to compile.
struct Display {
  std::string operator()(const KeyError::EmptyIdentity&) const { return "key identity must not be empty"; }
  std::string operator()(const KeyError::NoMaterialForEpoch& e) const {
    return "key " + e.key + " has no material for epoch " + std::to_string(e.epoch);
  }
  std::string operator()(const KeyError::NoCurrentEpoch& e) const {
    return "key " + e.key + " has no current epoch";
  }
  std::string operator()(const KeyError::WrappedKeyNot256&) const {
    return "wrapped key did not contain a 256-bit key";
  }
  std::string operator()(const KeyError::UnresolvableSource& e) const {
    return "key " + e.key +
           " names a key source this build cannot resolve; file: and env: are always available";
  }
  std::string operator()(const KeyError::Unreadable& e) const {
    return "key " + e.key + " could not be read: " + e.reason;
  }
  std::string operator()(const KeyError::BadMaterial& e) const {
    return "key " + e.key + " does not hold 32 bytes of key material (raw or 64 hex characters)";
  }
  // Found 7 with expected 9 gives "wrapped key uses epoch 7, expected 9".
  std::string operator()(const KeyError::WrappedEpochMismatch& e) const {
    return "wrapped key uses epoch " + std::to_string(e.found) + ", expected " +
           std::to_string(e.expected);
  }
  // The cipher error's own text is passed on, with no key named.
  std::string operator()(const KeyError::Crypt& e) const { return e.error.to_string(); }
};

}  // namespace

std::string KeyError::to_string() const { return std::visit(Display{}, data); }

}  // namespace vornix_crypt
