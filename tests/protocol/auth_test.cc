/*
 * Runs bearer tokens through TokenInterceptor and checks both the returned status and the
 * authorization entry left in the metadata. A sendable token becomes one "Bearer " entry, while a
 * refused one yields an INTERNAL status and adds nothing. Most checks use a plain multimap, whose
 * contents can be compared directly; the last test makes the same call on a gRPC client context
 * and looks at the status alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/auth.h"

namespace vornix_protocol {
namespace {

using Metadata = std::multimap<std::string, std::string>;

TEST(TokenInterceptor, ValuesSentOrRefused) {
  const std::string invalid = "token is not valid metadata";
  const std::string too_long = "token is longer than 4096 bytes";
  struct Case {
    std::string token;
    std::optional<std::string> sent;  // none: the call is refused with `refusal`
    std::string refusal;
  };
  // The last row breaks both rules, 100000 bytes and all newlines, and expects the length message,
  // so length takes precedence over content.
  const std::vector<Case> cases = {
      {"abc", "Bearer abc", ""},
      {"", "Bearer ", ""},
      {"a b~", "Bearer a b~", ""},
      {std::string(kMaxTokenBytes, 't'), "Bearer " + std::string(kMaxTokenBytes, 't'), ""},
      // gRPC aborts the process on these bytes in a metadata value, so each is refused.
      {"a\tb", std::nullopt, invalid},
      {"a\nb", std::nullopt, invalid},
      {"a\rb", std::nullopt, invalid},
      {"a\x7F", std::nullopt, invalid},
      {"caf\xC3\xA9", std::nullopt, invalid},
      {std::string("a\0b", 3), std::nullopt, invalid},
      // A server refuses metadata this large as ResourceExhausted.
      {std::string(kMaxTokenBytes + 1, 't'), std::nullopt, too_long},
      {std::string(100000, '\n'), std::nullopt, too_long},
  };
  for (const auto& c : cases) {
    Metadata md;
    grpc::Status status = TokenInterceptor{c.token}.call(md);
    if (c.sent) {
      EXPECT_TRUE(status.ok()) << c.token;
      // Stops the test if the entry is absent, since the next line dereferences what find returns.
      ASSERT_EQ(md.count("authorization"), 1u) << c.token;
      EXPECT_EQ(md.find("authorization")->second, *c.sent);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.token;
      EXPECT_EQ(status.error_message(), c.refusal);
      EXPECT_TRUE(md.empty()) << c.token;
    }
  }
}

TEST(TokenInterceptor, ReplacesAnExistingAuthorizationEntry) {
  // A multimap would hold both values after a plain insert, so the old entry has to be removed
  // first.
  Metadata md{{"authorization", "old"}, {"x-other", "1"}};
  ASSERT_TRUE(TokenInterceptor{"new"}.call(md).ok());
  EXPECT_EQ(md, (Metadata{{"authorization", "Bearer new"}, {"x-other", "1"}}));
}

// No token differs from an empty one, which still sends "Bearer ".
TEST(TokenInterceptor, WithoutTokenLeavesMetadataUnchanged) {
  Metadata md{{"authorization", "kept"}};
  ASSERT_TRUE(TokenInterceptor{}.call(md).ok());
  EXPECT_EQ(md, (Metadata{{"authorization", "kept"}}));
  Metadata empty;
  ASSERT_TRUE(TokenInterceptor{}.call(empty).ok());
  EXPECT_TRUE(empty.empty());
}

TEST(TokenInterceptor, RefusedTokenFailsTheCallOnAContext) {
  grpc::ClientContext context;
  grpc::Status status = TokenInterceptor{"bad\n"}.call(context);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "token is not valid metadata");
  grpc::ClientContext ok;
  EXPECT_TRUE(TokenInterceptor{"good"}.call(ok).ok());
}

}  // namespace
}  // namespace vornix_protocol
