// The temporary ids of a transaction reply, as the local peer reads them from the transactor and
// the remote peer from the peer server: neither decoder crashes, and both agree on every payload.
#include <string>
#include <vector>

#include "client/remote_wire.h"
#include "peer/transact.h"
#include "protocol/codec.h"

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  using vornix_query::Edn;
  auto map = [](Edn::Pairs pairs) { return vornix_protocol::encode_edn(Edn::make_map(std::move(pairs))); };
  return {
      map({}),
      map({{Edn::make_str("a"), Edn::make_long(17592186045418)}, {Edn::make_str("b"), Edn::make_long(0)}}),
      map({{Edn::make_str("a"), Edn::make_long(1)}, {Edn::make_str("a"), Edn::make_long(2)}}),
      map({{Edn::make_str("neg"), Edn::make_long(-1)}}),
      map({{Edn::make_keyword(vornix_core::Keyword::parse("k")), Edn::make_long(1)}}),
      vornix_protocol::encode_edn(Edn::make_vector({Edn::make_str("a")})),
      {},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto local = vornix_peer::decode_tempids({data, size});
  auto remote = vornix_client::remote::decode_tempids(std::string_view(reinterpret_cast<const char*>(data), size));
  if (local.has_value() != remote.has_value()) __builtin_trap();
  if (local && *local != *remote) __builtin_trap();
  return 0;
}
