/*
 * Checks a base type for errors that hold one of several kinds in a variant. Static assertions
 * cover what may be converted or compared, and one test covers asking for the kind, reaching its
 * contents and equality.
 */
#include "core/kind_error.h"

#include <gtest/gtest.h>

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace vornix_core {
namespace {

struct ProbeKinds {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Named {
    std::string name;
    bool operator==(const Named&) const = default;
  };
  using Data = std::variant<Empty, Named>;
};
// Inheriting the constructors is what lets a bare kind such as Named turn into a Probe.
struct Probe : KindError<ProbeKinds> {
  using KindError::KindError;
};

// A kind without equality, as a wrapped gRPC status is; its variant goes by another name.
struct OpaqueKinds {
  struct Boxed {
    std::shared_ptr<int> value;
  };
  using Payload = std::variant<Boxed>;
};
// Names its variant as the second argument because OpaqueKinds has no Data member.
struct Opaque : KindError<OpaqueKinds, OpaqueKinds::Payload> {
  using KindError::KindError;
};

static_assert(std::is_convertible_v<Probe::Named, Probe>, "a kind converts to its error implicitly");
static_assert(!std::is_constructible_v<Probe, std::string>, "only kinds make an error");
static_assert(std::equality_comparable<Probe>);
// Boxed defines no ==, so the error must not claim one either.
static_assert(!std::equality_comparable<Opaque>, "no equality that cannot be instantiated");
static_assert(std::is_convertible_v<OpaqueKinds::Boxed, Opaque>);

TEST(KindError, TellsItsKindAndComparesByKindAndContents) {
  const Probe named = Probe::Named{"orders"};
  EXPECT_TRUE(named.is<Probe::Named>());
  EXPECT_FALSE(named.is<Probe::Empty>());
  ASSERT_NE(named.get_if<Probe::Named>(), nullptr);
  EXPECT_EQ(named.get_if<Probe::Named>()->name, "orders");
  EXPECT_EQ(named.get_if<Probe::Empty>(), nullptr);
  // Named is the second alternative in Data, hence index 1.
  EXPECT_EQ(named.data.index(), 1U);

  EXPECT_EQ(named, Probe(Probe::Named{"orders"}));
  // The same kind with other contents must still differ.
  EXPECT_NE(named, Probe(Probe::Named{"items"}));
  EXPECT_NE(named, Probe(Probe::Empty{}));
}

}  // namespace
}  // namespace vornix_core
