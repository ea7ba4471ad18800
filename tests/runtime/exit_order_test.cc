// At exit the runtime stops before the TLS library's own exit handler tears down what its threads
// use, although that library starts after the runtime (with the first TLS channel).
#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "runtime/grpc_connect.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vornix_runtime {
namespace {

// Runs inside the TLS library's exit handler.
void runtime_must_be_stopped() {
  if (!is_shut_down()) std::_Exit(5);
}

TEST(ExitOrder, TheRuntimeStopsBeforeTheTlsLibraryCleansUp) {
  EXPECT_EXIT(
      {
        if (!block_on([]() -> Task<int> { co_return 1; }())) std::_Exit(2);
        prepare_channels();
        auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::SslCredentials(grpc::SslCredentialsOptions()));
        if (!channel || OPENSSL_atexit(runtime_must_be_stopped) != 1) std::_Exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornix_runtime
