// The fixed texts of the sealed-value format. They are shared with every writer and reader of the
// same data (the transactor included): changing any of them makes every stored sealed value and
// redaction unreadable or different. They hold no secret.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vornix_crypt {

// The one nonce of deterministic sealing. GCM-SIV stays secure under nonce reuse (it reveals only
// equality of identical inputs), which is exactly what indexing sealed values needs.
inline constexpr std::array<std::uint8_t, 12> kSealNonce = {'v', 'o', 'r', 'n', 'i', 'x',
                                                            '-', 's', 'e', 'a', 'l', '1'};
// First field of a sealed value's associated data.
inline constexpr std::string_view kSealAadLabel = "vornix-sealed1";
// First input of the digest that stands for a value shown redacted.
inline constexpr std::string_view kRedactionLabel = "vornix-redacted-value-v01";

static_assert(kSealAadLabel.size() == 14);
static_assert(kRedactionLabel.size() == 25);

}  // namespace vornix_crypt
