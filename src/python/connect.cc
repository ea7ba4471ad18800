/*
 * Parses the Python arguments of the two connect functions, turns them into C++ values under
 * guarded, and hands the connecting operation to bridge with peer_object as its converter.
 * Arguments are checked in sequence and the first failure returns null with its Python exception
 * set, so no connection is begun on bad input. The local form also builds the direct storage and
 * segment cache settings, which depend on one another. The remote form has no such settings and
 * takes a single endpoint text.
 */
#include "python/connect.h"

#include <algorithm>

#include "python/arguments.h"
#include "python/bridge.h"
#include "python/guarded.h"
#include "python/objects.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_python {
namespace {

using vornix_ffi::FfiResult;
using vornix_ffi::PeerHandle;

// The memory tier a cache gets when none is given: at most 64 MiB.
constexpr std::uint64_t kDefaultMemoryBytes = 64ull * 1024 * 1024;

PyObject* peer_object(PeerHandle&& handle) { return new_peer_object(std::move(handle)); }

}  // namespace

PyObject* connect_local(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"endpoints",
                                    "database",
                                    "token",
                                    "tls",
                                    "tls_ca",
                                    "tls_domain",
                                    "direct_storage",
                                    "segment_cache_directory",
                                    "segment_cache_capacity_bytes",
                                    "segment_cache_memory_bytes",
                                    nullptr};
  // Slots for the parser, in the order of kKeywords: c takes the six connection arguments, o the
  // four storage ones. An argument the caller leaves out keeps its null, which the args functions
  // then receive.
  PyObject* c[6] = {};
  PyObject* o[4] = {};
  // The $ makes what follows endpoints keyword-only. The parser itself accepts a call without
  // database, whose slot then stays null.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOO:connect_local", const_cast<char**>(kKeywords), &c[0],
                                   &c[1], &c[2], &c[3], &c[4], &c[5], &o[0], &o[1], &o[2], &o[3])) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto conn = args::connection_args<std::vector<std::string>>("connect_local", c);
    if (!conn) return nullptr;
    auto direct_storage = args::flag("direct_storage", o[0], false);
    if (!direct_storage) return nullptr;
    auto directory = args::optional_str("segment_cache_directory", o[1]);
    if (!directory) return nullptr;
    auto capacity = args::optional_u64("segment_cache_capacity_bytes", o[2]);
    if (!capacity) return nullptr;
    auto memory = args::optional_u64("segment_cache_memory_bytes", o[3]);
    if (!memory) return nullptr;

    // Must come before the fields of conn are moved into the connect call below.
    auto options = args::connection_options(*conn);
    if (!options) return nullptr;

    std::optional<vornix_store::segment_cache::SegmentCacheConfig> cache;
    // With neither directory nor capacity there is no cache, and a memory size given alone is
    // refused rather than ignored. One of the two without the other is refused as well.
    if (!*directory || !*capacity) {
      if (*directory || *capacity || *memory) {
        PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
        return nullptr;
      }
    } else {
      // A capacity of 16 MiB gives a 16 MiB memory tier and one of 1 GiB gives 64 MiB. A size the
      // caller states is taken as it is, without comparing it to the capacity.
      const std::uint64_t memory_bytes = memory->value_or(std::min(**capacity, kDefaultMemoryBytes));
      if (!*direct_storage) {
        PyErr_SetString(PyExc_ValueError, "segment cache requires direct_storage=True");
        return nullptr;
      }
      cache = vornix_store::segment_cache::SegmentCacheConfig{std::move(**directory), **capacity, memory_bytes};
    }
    // Empty means no direct storage. Direct storage without a cache is a present value holding an
    // empty cache.
    std::optional<vornix_ffi::DirectStorage> direct;
    if (*direct_storage) direct = vornix_ffi::DirectStorage{std::move(cache)};

    return bridge(PeerHandle::connect_local(std::move(conn->endpoints), std::move(conn->database),
                                            std::move(conn->token), std::move(*options), std::move(direct)),
                  peer_object);
  });
}

PyObject* connect_remote(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"endpoint", "database", "token", "tls", "tls_ca", "tls_domain", nullptr};
  PyObject* o[6] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:connect_remote", const_cast<char**>(kKeywords), &o[0],
                                   &o[1], &o[2], &o[3], &o[4], &o[5])) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto conn = args::connection_args<std::string>("connect_remote", o);
    if (!conn) return nullptr;
    auto options = args::connection_options(*conn);
    if (!options) return nullptr;
    // The endpoint is examined by the operation, not here.
    return bridge(PeerHandle::connect_remote(std::move(conn->endpoints), std::move(conn->database),
                                             std::move(conn->token), std::move(*options)),
                  peer_object);
  });
}

}  // namespace vornix_python
