// The shared store behaviour, run over the file-system store and the memory store.
#include "store/fs_store.h"
#include "store/memory_store.h"
#include "store_contract.h"
#include "temp_dir.h"

namespace vornix_test {
namespace {

// Each contract test runs once per factory, under names such as
// Stores/StoreContract.DeleteRoot/Memory. The memory store needs nothing kept alive and leaves the
// holder empty.
INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContract,
    testing::Values(StoreFactory{"Memory",
                                 [](std::shared_ptr<void>&) { return std::make_shared<vornix_store::MemoryStore>(); }},
                    StoreFactory{"Filesystem",
                                 [](std::shared_ptr<void>& holder) -> std::shared_ptr<vornix_store::FullStore> {
                                   // The holder shares ownership of the directory, so it outlasts
                                   // this function and is removed once the fixture has let go of
                                   // the store.
                                   auto dir = std::make_shared<TempDir>();
                                   holder = dir;
                                   return *vornix_store::FsStore::open(dir->path() + "/store");
                                 }}),
    factory_name);

}  // namespace
}  // namespace vornix_test
