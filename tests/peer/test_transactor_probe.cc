// Subscribes to the transactor at argv[1] and checks the handshake of the scenario that
// test_transactor_program.sh starts it with.
#include <cstdio>

#include "peer/transactor_channel.h"
#include "runtime/spawn.h"

// Each way to fail has its own exit code, from 2 for wrong arguments to 7 for a task that did not
// end normally, so the calling script can tell the steps apart.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto probe = [](std::string endpoint) -> vornix_runtime::Task<int> {
    auto channel = co_await vornix_peer::open_channel(std::move(endpoint), std::nullopt);
    if (!channel) co_return 3;
    auto client = vornix_peer::make_client(*channel, std::nullopt);
    vornix_peer::pb::SubscribeRequest req;
    req.set_database("orders");
    auto stream = co_await client.subscribe(std::move(req));
    if (!stream) co_return 4;
    auto first = co_await stream->read();
    // The order matters: a read error, then the end of the stream, must be ruled out before the
    // item is examined.
    if (!first || !*first || !(*first)->has_handshake()) co_return 5;
    const auto& h = (*first)->handshake();
    co_return h.basis_t() == 2 && h.heartbeat_interval_ms() == 1000 ? 0 : 6;
  };
  auto r = vornix_runtime::block_on(probe(argv[1]));
  int code = r ? *r : 7;
  if (code != 0) std::fprintf(stderr, "probe failed with %d\n", code);
  return code;
}
