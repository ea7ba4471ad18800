/*
 * Accepts a name if it parses as an IP address, and otherwise checks it label by label as a host
 * name.
 */
#include "peer/tls_domain.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <string>

namespace vornix_peer {
namespace {

// DNS limits of a host name: its text without a final dot, and each of its labels.
constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

}  // namespace

bool is_tls_domain(std::string_view name) {
  if (name.find('\0') == std::string_view::npos) {
    const std::string text(name);
    in6_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1) {
      return true;
    }
  }
  // Just one dot goes: "a.." becomes "a.", whose empty last label is refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostNameLength) return false;
  for (;;) {
    const std::string_view label = name.substr(0, name.find('.'));
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (label.size() == name.size()) return true;
    name.remove_prefix(label.size() + 1);
  }
}

}  // namespace vornix_peer
