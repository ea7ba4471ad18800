// The registry as a process first sees it; nothing here registers anything, and this executable
// holds no other test.
#include <gtest/gtest.h>

#include "store/registry/registry.h"

namespace vornix_store::registry {
namespace {

TEST(FreshRegistry, HoldsTheTwoBuiltInBackEnds) {
  auto memory = storage_backend("memory");
  auto filesystem = storage_backend("filesystem");
  ASSERT_TRUE(memory && filesystem);
  EXPECT_EQ(memory->kind(), "memory");
  EXPECT_EQ(memory->capabilities().log_placement, LogPlacement::Memory);
  EXPECT_FALSE(memory->capabilities().direct_access);
  EXPECT_EQ(filesystem->kind(), "filesystem");
  EXPECT_EQ(filesystem->capabilities().log_placement, LogPlacement::Filesystem);
  EXPECT_TRUE(filesystem->capabilities().direct_access);
  for (auto kind : {"Memory", "s3", "", "filesystem "}) EXPECT_EQ(storage_backend(kind), nullptr) << kind;
  EXPECT_EQ(available_storage_backends(), std::vector<std::string>{"filesystem"});
}

}  // namespace
}  // namespace vornix_store::registry
