/*
 * Carries out the host's store operations by calling a plug-in's store table. Each operation
 * checks its bit, starts the plug-in's future with freshly made buffers, awaits an output of the
 * documented kind and turns it into the host's type; failures become Backend errors with the
 * store's kind. Listing differs: it opens a cursor and leaves a spawned task to pull batches from
 * it and feed them into a channel that the returned listing reads.
 */
#include "store_plugin/abi_store.h"

#include <chrono>
#include <limits>

#include "core/text.h"
#include "runtime/channel.h"
#include "runtime/spawn.h"
#include "store_plugin/abi_future.h"
#include "store_plugin/abi_result.h"
#include "store_plugin/abi_values.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_store_plugin {

namespace {

using vornix_runtime::Task;
using vornix_store::BlobId;
using vornix_store::BlobListing;
using vornix_store::Bytes;
using vornix_store::ByteView;
using vornix_store::StoreError;
using vornix_store::StoreResult;
using vornix_store::TimeStamp;

StoreError backend_error(const std::string& kind, std::string message) {
  return StoreError::Backend{kind, std::move(message)};
}

std::string lacks(const char* op) { return std::string("plugin does not provide the operation ") + op; }

// Tests bit `op` of the mask, so VX_STORE_PUT (0) looks at the lowest bit and VX_STORE_LIST_ROOTS
// (9) at the tenth. It also covers a null table, which lets callers use `vtable` freely once it
// returns true.
bool provides(const vx_store& s, int op) { return s.vtable && ((s.vtable->available >> op) & 1u); }

vx_buf id_text(const BlobId& id) { return host_text(id.text()); }

// The cursor, released when the listing task ends.
struct CursorOwner {
  vx_cursor cursor;
  explicit CursorOwner(vx_cursor c) : cursor(c) {}
  // The source is emptied so that only one of the two objects releases the cursor; the destructor
  // skips a null table.
  CursorOwner(CursorOwner&& o) noexcept : cursor(o.cursor) { o.cursor = vx_cursor{}; }
  ~CursorOwner() {
    if (cursor.vtable) cursor.vtable->release(cursor.self);
  }
};

using Item = StoreResult<BlobId>;

// Runs apart from the `list` call that started it, so it can report trouble only as an item in the
// channel. It holds its own cursor and copy of the kind and does not refer to the AbiStore. One
// batch is sent completely before the next is requested.
Task<void> pull_listing(std::shared_ptr<CursorOwner> owner, vornix_runtime::Sender<Item> sender, std::string kind) {
  const vx_cursor c = owner->cursor;
  for (;;) {
    // A cursor without `next` gives a listing with a single error item, not an empty one that
    // would look like a store without blobs.
    if (!c.vtable || !((c.vtable->available >> VX_CURSOR_NEXT) & 1u)) {
      co_await sender.send(std::unexpected(backend_error(kind, lacks("next"))));
      co_return;
    }
    auto future = c.vtable->next(c.self, kListBatch);
    auto out = co_await await_future(future, VX_VALUE_TEXT_VEC);
    // A failed batch ends the listing: the error is its last item, after the ids already sent.
    if (!out) {
      co_await sender.send(std::unexpected(backend_error(kind, std::move(out.error()))));
      co_return;
    }
    auto texts = out->take_texts();
    // An empty batch is the end mark; a batch that is merely shorter than kListBatch is not, and
    // leads to another request.
    if (texts.empty()) co_return;
    for (auto& text : texts) {
      auto id = BlobId::from_hex(text);
      // A text that is no valid id becomes an error item in its place, and the rest of the batch
      // still follows.
      Item item = id ? Item(std::move(*id))
                     : Item(std::unexpected(backend_error(kind, "plugin listed invalid blob id " + vornix_core::quote(text))));
      bool sent = co_await sender.send(std::move(item));
      // A refused send stops the pull at once, so no more batches are requested for a listing that
      // takes no more items.
      if (!sent) co_return;
    }
  }
}

std::optional<TimeStamp> from_unix_millis(std::uint64_t ms) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The largest whole number of milliseconds that the time stamp's own duration can hold. Anything
  // above it would overflow in the conversion below, so it yields no time stamp instead.
  constexpr auto max_ms = std::chrono::duration_cast<milliseconds>(TimeStamp::duration::max()).count();
  if (ms > static_cast<std::uint64_t>(max_ms)) return std::nullopt;
  // Splits the count into whole seconds and the remainder: 1500 becomes 1 second plus 500
  // milliseconds.
  return TimeStamp(seconds(ms / 1000)) + milliseconds(ms % 1000);
}

}  // namespace

AbiStore::~AbiStore() {
  if (store_.vtable) store_.vtable->release(store_.self);
}

Task<StoreResult<BlobId>> AbiStore::put(ByteView bytes) {
  if (!provides(store_, VX_STORE_PUT)) co_return std::unexpected(backend_error(kind_, lacks("put")));
  // The buffer made from `bytes` is the plug-in's to release, and the view itself is not read
  // again after this call.
  auto future = store_.vtable->put(store_.self, host_buf(bytes));
  auto out = abi_result(co_await await_future(future, VX_VALUE_TEXT), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  auto text = out->take_text();
  // The plug-in's id is parsed, not taken on trust as text: a malformed one turns a put that the
  // plug-in reported as successful into an error.
  auto id = BlobId::from_hex(text);
  if (!id) co_return std::unexpected(backend_error(kind_, "plugin returned invalid blob id " + vornix_core::quote(text)));
  co_return std::move(*id);
}

Task<StoreResult<std::optional<Bytes>>> AbiStore::get(const BlobId& id) {
  if (!provides(store_, VX_STORE_GET)) co_return std::unexpected(backend_error(kind_, lacks("get")));
  auto future = store_.vtable->get(store_.self, id_text(id));
  auto out = abi_result(co_await await_future(future, VX_VALUE_OPT_BYTES), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  // An optional without a value is a successful answer, kept apart from the error path above.
  co_return out->take_opt_bytes();
}

Task<StoreResult<bool>> AbiStore::contains(const BlobId& id) {
  if (!provides(store_, VX_STORE_CONTAINS)) co_return std::unexpected(backend_error(kind_, lacks("contains")));
  auto future = store_.vtable->contains(store_.self, id_text(id));
  auto out = abi_result(co_await await_future(future, VX_VALUE_BOOL), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return out->flag();
}

Task<StoreResult<void>> AbiStore::delete_blob(const BlobId& id) {
  if (!provides(store_, VX_STORE_DELETE)) co_return std::unexpected(backend_error(kind_, lacks("delete")));
  auto future = store_.vtable->delete_blob(store_.self, id_text(id));
  auto out = abi_result(co_await await_future(future, VX_VALUE_NOTHING), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return StoreResult<void>{};
}

// Returns as soon as the cursor is open. Only a failure to open it shows up in this result; later
// ones arrive as items of the listing.
Task<StoreResult<BlobListing>> AbiStore::list() {
  if (!provides(store_, VX_STORE_LIST_OPEN)) co_return std::unexpected(backend_error(kind_, lacks("list_open")));
  auto future = store_.vtable->list_open(store_.self);
  auto out = abi_result(co_await await_future(future, VX_VALUE_CURSOR), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  auto owner = std::make_shared<CursorOwner>(out->take_cursor());
  // The channel is made with the same number that `next` is given as its batch limit.
  auto [tx, rx] = vornix_runtime::make_channel<Item>(kListBatch);
  vornix_runtime::spawn(pull_listing(std::move(owner), std::move(tx), kind_));
  co_return BlobListing::from_channel(std::move(rx));
}

Task<StoreResult<std::optional<TimeStamp>>> AbiStore::modified_at(const BlobId& id) {
  if (!provides(store_, VX_STORE_MODIFIED_AT)) co_return std::unexpected(backend_error(kind_, lacks("modified_at")));
  auto future = store_.vtable->modified_at(store_.self, id_text(id));
  auto out = abi_result(co_await await_future(future, VX_VALUE_OPT_U64), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  auto ms = out->opt_u64();
  // Empty both when the plug-in reports no time and when its number is too large for a time stamp;
  // neither is an error.
  co_return ms ? from_unix_millis(*ms) : std::nullopt;
}

Task<StoreResult<std::optional<Bytes>>> AbiStore::get_root(std::string_view name) {
  if (!provides(store_, VX_STORE_GET_ROOT)) co_return std::unexpected(backend_error(kind_, lacks("get_root")));
  auto future = store_.vtable->get_root(store_.self, host_text(name));
  auto out = abi_result(co_await await_future(future, VX_VALUE_OPT_BYTES), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return out->take_opt_bytes();
}

Task<StoreResult<void>> AbiStore::cas_root(std::string_view name, std::optional<ByteView> expected, ByteView value) {
  if (!provides(store_, VX_STORE_CAS_ROOT)) co_return std::unexpected(backend_error(kind_, lacks("cas_root")));
  // Starts as absent, meaning that the caller expects no value. An expected value of zero length
  // is different: it crosses with `present` set and a length of 0.
  vx_opt_buf want{};
  if (expected) want = vx_opt_buf{true, host_buf(*expected)};
  auto future = store_.vtable->cas_root(store_.self, host_text(name), want, host_buf(value));
  // A failed comparison comes back as an ordinary Backend error holding the plug-in's text;
  // nothing here tells it apart from other failures.
  auto out = abi_result(co_await await_future(future, VX_VALUE_NOTHING), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return StoreResult<void>{};
}

Task<StoreResult<void>> AbiStore::delete_root(std::string_view name) {
  if (!provides(store_, VX_STORE_DELETE_ROOT)) co_return std::unexpected(backend_error(kind_, lacks("delete_root")));
  auto future = store_.vtable->delete_root(store_.self, host_text(name));
  auto out = abi_result(co_await await_future(future, VX_VALUE_NOTHING), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return StoreResult<void>{};
}

Task<StoreResult<std::vector<std::string>>> AbiStore::list_roots(std::string_view prefix) {
  if (!provides(store_, VX_STORE_LIST_ROOTS)) co_return std::unexpected(backend_error(kind_, lacks("list_roots")));
  auto future = store_.vtable->list_roots(store_.self, host_text(prefix));
  auto out = abi_result(co_await await_future(future, VX_VALUE_TEXT_VEC), kind_);
  if (!out) co_return std::unexpected(std::move(out.error()));
  // The names arrive in one vector, without a cursor, and are passed on in the plug-in's order;
  // they are neither sorted nor checked against `prefix` here.
  co_return out->take_texts();
}

}  // namespace vornix_store_plugin
