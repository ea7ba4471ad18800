/*
 * Puts a plug-in's back-end table behind the host's storage back-end interface. `wrap` takes the
 * table over, refuses it unless two basic operations are present, and keeps the kind text it
 * reads. `open` and `open_existing` both run through `open_with`, which sends the configuration
 * and a log sink across, awaits the plug-in's future and wraps the store it yields. Errors from
 * that path carry the stored kind.
 */
#include "store_plugin/abi_backend.h"

#include "store_plugin/abi_future.h"
#include "store_plugin/abi_result.h"
#include "store_plugin/abi_store.h"
#include "store_plugin/abi_values.h"
#include "store_plugin/tracing_log_sink.h"

namespace vornix_store_plugin {

namespace {

// `op` is a bit number, not a mask: with `available` at 7, bits 0 to 2 are set, so VX_BACKEND_OPEN
// (2) passes and VX_BACKEND_OPEN_EXISTING (3) does not. A null table provides nothing.
bool provides(const vx_backend& b, int op) { return b.vtable && ((b.vtable->available >> op) & 1u); }

}  // namespace

std::expected<std::shared_ptr<AbiBackend>, std::string> AbiBackend::wrap(vx_backend backend) {
  struct Release {
    vx_backend b;
    ~Release() {
      if (b.vtable && b.vtable->release) b.vtable->release(b.self);
    }
  } release{backend};
  if (!provides(backend, VX_BACKEND_KIND)) return std::unexpected(std::string("a backend lacks the operation kind"));
  if (!provides(backend, VX_BACKEND_CAPABILITIES)) {
    return std::unexpected(std::string("a backend lacks the operation capabilities"));
  }
  auto kind = take_text(backend.vtable->kind(backend.self));
  // Emptying the guard's copy leaves the release to the AbiBackend built next; otherwise `self`
  // would be released here and again in its destructor.
  release.b = vx_backend{};
  return std::shared_ptr<AbiBackend>(new AbiBackend(std::move(kind), backend));
}

AbiBackend::~AbiBackend() {
  if (backend_.vtable && backend_.vtable->release) backend_.vtable->release(backend_.self);
}

// Needs no check of its own, since `wrap` refuses a table without this operation.
vornix_store::registry::BackendCapabilities AbiBackend::capabilities() const {
  auto caps = backend_.vtable->capabilities(backend_.self);
  return {static_cast<vornix_store::registry::LogPlacement>(caps.log_placement), caps.direct_access};
}

vornix_runtime::Task<vornix_store::StoreResult<std::shared_ptr<AbiStore>>> AbiBackend::open_with(
    int op, const vornix_store::registry::StorageConfig& config) {
  if (!provides(backend_, op)) {
    co_return std::unexpected(vornix_store::StoreError(vornix_store::StoreError::Backend{
        kind_, op == VX_BACKEND_OPEN ? "plugin does not provide the operation open"
                                     : "plugin does not provide the operation open_existing"}));
  }
  auto json = host_text(config.to_json());
  auto sink = TracingLogSink::make(kind_);
  // Both buffers and the sink belong to the plug-in from this call on, so nothing here frees them,
  // even when the open fails.
  auto future = op == VX_BACKEND_OPEN ? backend_.vtable->open(backend_.self, json, sink)
                                      : backend_.vtable->open_existing(backend_.self, json, sink);
  auto out = abi_result(co_await await_future(future, VX_VALUE_STORE), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::make_shared<AbiStore>(kind_, out->take_store());
}

vornix_runtime::Task<vornix_store::StoreResult<std::shared_ptr<vornix_store::FullStore>>> AbiBackend::open(
    const vornix_store::registry::StorageConfig& config) {
  auto store = co_await open_with(VX_BACKEND_OPEN, config);
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return std::shared_ptr<vornix_store::FullStore>(std::move(*store));
}

vornix_runtime::Task<vornix_store::StoreResult<std::shared_ptr<vornix_store::ReadStore>>> AbiBackend::open_existing(
    const vornix_store::registry::StorageConfig& config) {
  auto store = co_await open_with(VX_BACKEND_OPEN_EXISTING, config);
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return std::shared_ptr<vornix_store::ReadStore>(std::move(*store));
}

}  // namespace vornix_store_plugin
