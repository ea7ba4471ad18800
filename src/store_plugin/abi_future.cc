/*
 * Drives a plug-in's future from a host coroutine. Each round puts a new waiter into a cell shared
 * with the waker's clones, polls, and parks on that waiter while the answer is pending. Guards
 * drop the future and the host's own waker on every way out, while the cell lives on for as long
 * as a clone refers to it.
 */
#include "store_plugin/abi_future.h"

#include <memory>
#include <mutex>
#include <new>

#include "runtime/waiter.h"

namespace vornix_store_plugin {

namespace {

using vornix_runtime::detail::Waiter;

// Shared by the awaiting task and every waker clone the plug-in holds.
struct WakeCell {
  // Guards `waiter`, which a plug-in thread may read while the polling loop replaces it.
  std::mutex mutex;
  std::shared_ptr<Waiter> waiter;  // the park of the current poll
};

using CellRef = std::shared_ptr<WakeCell>;

extern const vx_waker_vtable kWakerTable;

// Out of memory, a clone is a waker without a cell, which every operation accepts and ignores.
vx_waker clone_waker(void* data) noexcept {
  if (!data) return vx_waker{nullptr, &kWakerTable};
  return vx_waker{new (std::nothrow) CellRef(*static_cast<CellRef*>(data)), &kWakerTable};
}

void wake_by_ref(void* data) noexcept {
  if (!data) return;
  auto& cell = *static_cast<CellRef*>(data);
  std::shared_ptr<Waiter> w;
  {
    // Only the copy is made under the lock: `wake` then runs without it, and the copy keeps the
    // waiter alive if the loop swaps in another.
    std::lock_guard lock(cell->mutex);
    w = cell->waiter;
  }
  if (w) w->wake();
}

void drop_waker(void* data) noexcept { delete static_cast<CellRef*>(data); }

const vx_waker_vtable kWakerTable = {clone_waker, wake_by_ref, drop_waker};

vx_waker make_waker(CellRef cell) { return vx_waker{new CellRef(std::move(cell)), &kWakerTable}; }

struct FutureGuard {
  vx_future f;
  ~FutureGuard() {
    if (f.vtable && f.vtable->drop) f.vtable->drop(f.self);
  }
};

struct WakerGuard {
  vx_waker w;
  ~WakerGuard() { w.vtable->drop(w.data); }
};

}  // namespace

vornix_runtime::Task<std::expected<Output, std::string>> await_future(vx_future future, vx_value_kind want) {
  FutureGuard guard{future};
  if (!future.vtable || !future.vtable->poll) co_return std::unexpected(std::string("plugin returned no future"));
  auto cell = std::make_shared<WakeCell>();
  WakerGuard waker{make_waker(cell)};
  for (;;) {
    auto w = std::make_shared<Waiter>();
    {
      // Installed before the poll, so a wake that arrives during the poll goes to this round's
      // waiter and not to the previous one.
      std::lock_guard lock(cell->mutex);
      cell->waiter = w;
    }
    vx_output out{};
    std::int32_t state = future.vtable->poll(future.self, &waker.w, &out);
    if (state == VX_POLL_READY) {
      if (!out.ok) co_return std::unexpected(take_text(out.error));
      // Takes ownership before the kind check, so a value of the wrong kind has an owner when it
      // is refused.
      Output owned(out);
      if (out.kind != want) co_return std::unexpected(std::string("plugin answered with a value of another type"));
      co_return std::move(owned);
    }
    // Any state number outside the enumeration, such as 7, is treated like VX_POLL_FATAL.
    if (state != VX_POLL_PENDING) co_return std::unexpected(std::string("plugin operation failed fatally"));
    co_await vornix_runtime::detail::park(w);
  }
}

}  // namespace vornix_store_plugin
