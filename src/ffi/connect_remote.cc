// Opening a remote peer from a peer-server endpoint text.
#include <cstdint>
#include <string_view>
#include <utility>

#include "client/remote_peer.h"
#include "ffi/handles.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_ffi {

namespace {

// The code points with the Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the UTF-8 text is empty once white space is trimmed from both ends, that is, whether it
// holds nothing but white space. Text that is not UTF-8 is not blank.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont >> 6) != 0x2) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!white_space(c)) return false;
    i += n;
  }
  return true;
}

}  // namespace

Task<FfiResult<PeerHandle>> PeerHandle::connect_remote(std::string endpoint, std::string database,
                                                       std::optional<std::string> token,
                                                       std::optional<ClientTlsOptions> tls) {
  if (blank(endpoint)) {
    co_return std::unexpected(
        FfiError{"a peer-server endpoint is required", std::nullopt, FfiErrorKind::ConnectionFailed});
  }
  std::optional<vornix_peer::TlsConfig> config;
  if (tls) config = std::move(*tls).into_config();
  // The endpoint goes on exactly as written: the trimmed text served only the test above.
  auto peer = co_await vornix_client::remote::RemotePeer::connect(std::move(endpoint), std::move(database),
                                                                  std::move(token), std::move(config));
  if (!peer) co_return std::unexpected(FfiError::from_client(std::move(peer.error())));
  co_return PeerHandle(std::move(*peer));
}

}  // namespace vornix_ffi
