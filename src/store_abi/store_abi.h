/* The binary interface between the storage host and storage plug-ins: plain C11, usable from C and
 * C++. A plug-in is a shared library built against this header that exports one function,
 * VX_ROOT_MODULE_LOADER, returning its library header.
 *
 * Loading. The host opens the library, calls the loader and checks, in this order:
 *   1. header.magic equals VX_HEADER_MAGIC and header.layer_version equals VX_LAYER_VERSION;
 *   2. header.module_name equals VX_MODULE_NAME and header.interface_package equals
 *      VX_INTERFACE_PACKAGE;
 *   3. header.module_version ("MAJOR.MINOR.PATCH") has the host's major number and, while that is 0,
 *      a minor number of at least VX_MIN_MINOR;
 *   4. header.layout lists exactly the host's entries (type, field, offset, size), in order;
 *   5. header.init_root_module returns a module.
 * Only then are the module's fields read: abi_version (the host accepts VX_ABI_VERSION),
 * plugin_version, backends.
 *
 * Ownership. Every text and byte string crosses as a vx_buf that the receiver owns and frees by
 * calling its own `release` (which may be null for a buffer that needs no freeing). Texts are
 * UTF-8 without a terminating NUL. A vector hands over its elements: the receiver takes each one
 * and frees the array alone with the vector's `release`. Interface objects (back ends, stores,
 * cursors, log sinks) are a `self` pointer and a table; the owner frees one with the table's
 * `release`.
 *
 * Tables. Each table starts with `available`, a mask of the operations present (bit i for the
 * operation numbered i below); the host never calls an operation whose bit is clear and reports
 * the call as a back-end failure instead. `release` is always present.
 *
 * Futures. Asynchronous operations return a vx_future. The host polls it with a waker; a poll
 * that returns VX_POLL_PENDING keeps (a clone of) the waker when it wants to be polled again and
 * wakes it, from any thread, when progress is possible. VX_POLL_READY fills the output, whose
 * contents the host then owns; VX_POLL_FATAL reports a failure of the plug-in's own code, which
 * the host turns into a back-end error. After READY or FATAL the future is not polled again. The
 * host calls `drop` exactly once, whether or not the future completed; the plug-in must keep
 * whatever a pending operation still uses alive by itself. A waker stays valid until dropped,
 * even after its future was dropped: waking it then does nothing. Wakers may be woken, cloned and
 * dropped from any thread. No C++ exception may cross any function of this interface.
 *
 * Output values. An operation's output carries one of the vx_value_kind tags; the host refuses a
 * tag other than the one the operation documents. A failed operation sets `ok` to false and puts
 * its error text in `error`. */
#ifndef VORNIX_STORE_ABI_H
#define VORNIX_STORE_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VX_ROOT_MODULE_LOADER _1as_0lib_1header_0root_bmodule_bloader
#define VX_ROOT_MODULE_LOADER_NAME "_1as_0lib_1header_0root_bmodule_bloader"
#define VX_HEADER_MAGIC "VXABIHDR"
#define VX_LAYER_VERSION 1u
#define VX_MODULE_NAME "vornix storage plugin"
#define VX_MODULE_VERSION "0.1.84"
#define VX_INTERFACE_PACKAGE "vornix-store-abi;0.1.84"
#define VX_MIN_MINOR 1u
#define VX_ABI_VERSION 1u

/* ---- owned values ---- */

typedef struct vx_buf {
  uint8_t* data;
  size_t len;
  void (*release)(uint8_t* data, size_t len);
} vx_buf;

typedef struct vx_opt_buf {
  bool present;
  vx_buf value;
} vx_opt_buf;

typedef struct vx_opt_u64 {
  bool present;
  uint64_t value;
} vx_opt_u64;

typedef struct vx_buf_vec {
  vx_buf* items;
  size_t len;
  void (*release)(vx_buf* items, size_t len);
} vx_buf_vec;

/* ---- plain types ---- */

typedef enum vx_log_placement { VX_LOG_MEMORY = 0, VX_LOG_FILESYSTEM = 1, VX_LOG_ROOT_STORE = 2 } vx_log_placement;
typedef enum vx_log_level { VX_LEVEL_DEBUG = 0, VX_LEVEL_INFO = 1, VX_LEVEL_WARN = 2, VX_LEVEL_ERROR = 3 } vx_log_level;

typedef struct vx_capabilities {
  uint8_t log_placement; /* a vx_log_placement */
  bool direct_access;
} vx_capabilities;

/* ---- wakers and futures ---- */

typedef struct vx_waker_vtable vx_waker_vtable;
typedef struct vx_waker {
  void* data;
  const vx_waker_vtable* vtable;
} vx_waker;
struct vx_waker_vtable {
  vx_waker (*clone)(void* data);
  void (*wake_by_ref)(void* data);
  void (*drop)(void* data);
};

typedef enum vx_value_kind {
  VX_VALUE_NOTHING = 0,   /* delete, delete_root, cas_root */
  VX_VALUE_BOOL = 1,      /* contains */
  VX_VALUE_TEXT = 2,      /* put: the new blob's id */
  VX_VALUE_OPT_BYTES = 3, /* get, get_root */
  VX_VALUE_OPT_U64 = 4,   /* modified_at: milliseconds since the Unix epoch */
  VX_VALUE_TEXT_VEC = 5,  /* list_roots, cursor next */
  VX_VALUE_STORE = 6,     /* back end open, open_existing */
  VX_VALUE_CURSOR = 7     /* list_open */
} vx_value_kind;

typedef struct vx_store_vtable vx_store_vtable;
typedef struct vx_store {
  void* self;
  const vx_store_vtable* vtable;
} vx_store;

typedef struct vx_cursor_vtable vx_cursor_vtable;
typedef struct vx_cursor {
  void* self;
  const vx_cursor_vtable* vtable;
} vx_cursor;

typedef struct vx_output {
  bool ok;
  vx_buf error;  /* when !ok */
  uint8_t kind;  /* a vx_value_kind, when ok */
  bool flag;
  vx_buf text;
  vx_opt_buf opt_bytes;
  vx_opt_u64 opt_u64;
  vx_buf_vec texts;
  vx_store store;
  vx_cursor cursor;
} vx_output;

typedef enum vx_poll_state { VX_POLL_PENDING = 0, VX_POLL_READY = 1, VX_POLL_FATAL = 2 } vx_poll_state;

typedef struct vx_future_vtable {
  int32_t (*poll)(void* self, const vx_waker* waker, vx_output* out);
  void (*drop)(void* self);
} vx_future_vtable;
typedef struct vx_future {
  void* self;
  const vx_future_vtable* vtable;
} vx_future;

/* ---- interfaces ---- */

/* Implemented by the host; called by the plug-in, synchronously, from any thread. The plug-in
 * owns the sink it was given and frees it with `release`. */
typedef struct vx_log_sink_vtable {
  uint64_t available; /* bit 0: event */
  void (*release)(void* self);
  void (*event)(void* self, uint8_t level, vx_buf message, vx_buf fields);
} vx_log_sink_vtable;
typedef struct vx_log_sink {
  void* self;
  const vx_log_sink_vtable* vtable;
} vx_log_sink;

enum {
  VX_BACKEND_KIND = 0,
  VX_BACKEND_CAPABILITIES = 1,
  VX_BACKEND_OPEN = 2,
  VX_BACKEND_OPEN_EXISTING = 3,
  VX_BACKEND_OPS = 4
};
typedef struct vx_backend_vtable {
  uint64_t available;
  void (*release)(void* self);
  vx_buf (*kind)(void* self);
  vx_capabilities (*capabilities)(void* self);
  /* Both yield VX_VALUE_STORE. */
  vx_future (*open)(void* self, vx_buf config_json, vx_log_sink sink);
  vx_future (*open_existing)(void* self, vx_buf config_json, vx_log_sink sink);
} vx_backend_vtable;
typedef struct vx_backend {
  void* self;
  const vx_backend_vtable* vtable;
} vx_backend;

typedef struct vx_backend_vec {
  vx_backend* items;
  size_t len;
  void (*release)(vx_backend* items, size_t len);
} vx_backend_vec;

enum {
  VX_STORE_PUT = 0,
  VX_STORE_GET = 1,
  VX_STORE_CONTAINS = 2,
  VX_STORE_DELETE = 3,
  VX_STORE_LIST_OPEN = 4,
  VX_STORE_MODIFIED_AT = 5,
  VX_STORE_GET_ROOT = 6,
  VX_STORE_CAS_ROOT = 7,
  VX_STORE_DELETE_ROOT = 8,
  VX_STORE_LIST_ROOTS = 9,
  VX_STORE_OPS = 10
};
struct vx_store_vtable {
  uint64_t available;
  void (*release)(void* self);
  vx_future (*put)(void* self, vx_buf bytes);
  vx_future (*get)(void* self, vx_buf id);
  vx_future (*contains)(void* self, vx_buf id);
  vx_future (*delete_blob)(void* self, vx_buf id);
  vx_future (*list_open)(void* self);
  vx_future (*modified_at)(void* self, vx_buf id);
  vx_future (*get_root)(void* self, vx_buf name);
  /* A failed comparison is an error text of the plug-in's choosing. */
  vx_future (*cas_root)(void* self, vx_buf name, vx_opt_buf expected, vx_buf value);
  vx_future (*delete_root)(void* self, vx_buf name);
  /* Names in ascending bytewise order. */
  vx_future (*list_roots)(void* self, vx_buf prefix);
};

enum { VX_CURSOR_NEXT = 0, VX_CURSOR_OPS = 1 };
struct vx_cursor_vtable {
  uint64_t available;
  void (*release)(void* self);
  /* At most `max` ids; an empty vector ends the listing. */
  vx_future (*next)(void* self, size_t max);
};

/* ---- the root module and the library header ---- */

typedef struct vx_plugin_module {
  uint32_t abi_version;
  vx_buf (*plugin_version)(void);
  vx_backend_vec (*backends)(void);
} vx_plugin_module;

typedef struct vx_layout_entry {
  const char* type;
  const char* field;
  uint32_t offset;
  uint32_t size;
} vx_layout_entry;

typedef struct vx_library_header {
  char magic[8];
  uint32_t layer_version;
  const char* module_name;
  const char* module_version;
  const char* interface_package;
  const vx_layout_entry* layout;
  size_t layout_len;
  const vx_plugin_module* (*init_root_module)(void);
} vx_library_header;

/* The loader every plug-in exports. */
typedef const vx_library_header* (*vx_root_module_loader)(void);

/* The layout of the root module and everything reachable from it, as this header declares it.
 * A plug-in publishes it in its header with VX_LAYOUT_ENTRIES; the host compares it with its own. */
#define VX_LAYOUT_ENTRY(T, F) {#T, #F, (uint32_t)offsetof(T, F), (uint32_t)sizeof(((T*)0)->F)}
#define VX_LAYOUT_ENTRIES                                                                          \
  {"vx_plugin_module", "", 0, (uint32_t)sizeof(vx_plugin_module)},                                 \
  VX_LAYOUT_ENTRY(vx_plugin_module, abi_version), VX_LAYOUT_ENTRY(vx_plugin_module, plugin_version), \
  VX_LAYOUT_ENTRY(vx_plugin_module, backends),                                                     \
  {"vx_buf", "", 0, (uint32_t)sizeof(vx_buf)}, VX_LAYOUT_ENTRY(vx_buf, data),                      \
  VX_LAYOUT_ENTRY(vx_buf, len), VX_LAYOUT_ENTRY(vx_buf, release),                                  \
  {"vx_opt_buf", "", 0, (uint32_t)sizeof(vx_opt_buf)}, VX_LAYOUT_ENTRY(vx_opt_buf, present),       \
  VX_LAYOUT_ENTRY(vx_opt_buf, value),                                                              \
  {"vx_opt_u64", "", 0, (uint32_t)sizeof(vx_opt_u64)}, VX_LAYOUT_ENTRY(vx_opt_u64, present),       \
  VX_LAYOUT_ENTRY(vx_opt_u64, value),                                                              \
  {"vx_buf_vec", "", 0, (uint32_t)sizeof(vx_buf_vec)}, VX_LAYOUT_ENTRY(vx_buf_vec, items),         \
  VX_LAYOUT_ENTRY(vx_buf_vec, len), VX_LAYOUT_ENTRY(vx_buf_vec, release),                          \
  {"vx_capabilities", "", 0, (uint32_t)sizeof(vx_capabilities)},                                   \
  VX_LAYOUT_ENTRY(vx_capabilities, log_placement), VX_LAYOUT_ENTRY(vx_capabilities, direct_access), \
  {"vx_waker", "", 0, (uint32_t)sizeof(vx_waker)}, VX_LAYOUT_ENTRY(vx_waker, data),                \
  VX_LAYOUT_ENTRY(vx_waker, vtable),                                                               \
  {"vx_waker_vtable", "", 0, (uint32_t)sizeof(vx_waker_vtable)},                                   \
  VX_LAYOUT_ENTRY(vx_waker_vtable, clone), VX_LAYOUT_ENTRY(vx_waker_vtable, wake_by_ref),          \
  VX_LAYOUT_ENTRY(vx_waker_vtable, drop),                                                          \
  {"vx_output", "", 0, (uint32_t)sizeof(vx_output)}, VX_LAYOUT_ENTRY(vx_output, ok),               \
  VX_LAYOUT_ENTRY(vx_output, error), VX_LAYOUT_ENTRY(vx_output, kind), VX_LAYOUT_ENTRY(vx_output, flag), \
  VX_LAYOUT_ENTRY(vx_output, text), VX_LAYOUT_ENTRY(vx_output, opt_bytes),                         \
  VX_LAYOUT_ENTRY(vx_output, opt_u64), VX_LAYOUT_ENTRY(vx_output, texts),                          \
  VX_LAYOUT_ENTRY(vx_output, store), VX_LAYOUT_ENTRY(vx_output, cursor),                           \
  {"vx_future_vtable", "", 0, (uint32_t)sizeof(vx_future_vtable)},                                 \
  VX_LAYOUT_ENTRY(vx_future_vtable, poll), VX_LAYOUT_ENTRY(vx_future_vtable, drop),                \
  {"vx_future", "", 0, (uint32_t)sizeof(vx_future)}, VX_LAYOUT_ENTRY(vx_future, self),             \
  VX_LAYOUT_ENTRY(vx_future, vtable),                                                              \
  {"vx_log_sink_vtable", "", 0, (uint32_t)sizeof(vx_log_sink_vtable)},                             \
  VX_LAYOUT_ENTRY(vx_log_sink_vtable, available), VX_LAYOUT_ENTRY(vx_log_sink_vtable, release),    \
  VX_LAYOUT_ENTRY(vx_log_sink_vtable, event),                                                      \
  {"vx_log_sink", "", 0, (uint32_t)sizeof(vx_log_sink)},                                           \
  {"vx_backend_vtable", "", 0, (uint32_t)sizeof(vx_backend_vtable)},                               \
  VX_LAYOUT_ENTRY(vx_backend_vtable, available), VX_LAYOUT_ENTRY(vx_backend_vtable, release),      \
  VX_LAYOUT_ENTRY(vx_backend_vtable, kind), VX_LAYOUT_ENTRY(vx_backend_vtable, capabilities),      \
  VX_LAYOUT_ENTRY(vx_backend_vtable, open), VX_LAYOUT_ENTRY(vx_backend_vtable, open_existing),     \
  {"vx_backend", "", 0, (uint32_t)sizeof(vx_backend)},                                             \
  {"vx_backend_vec", "", 0, (uint32_t)sizeof(vx_backend_vec)}, VX_LAYOUT_ENTRY(vx_backend_vec, items), \
  VX_LAYOUT_ENTRY(vx_backend_vec, len), VX_LAYOUT_ENTRY(vx_backend_vec, release),                  \
  {"vx_store_vtable", "", 0, (uint32_t)sizeof(vx_store_vtable)},                                   \
  VX_LAYOUT_ENTRY(vx_store_vtable, available), VX_LAYOUT_ENTRY(vx_store_vtable, release),          \
  VX_LAYOUT_ENTRY(vx_store_vtable, put), VX_LAYOUT_ENTRY(vx_store_vtable, get),                    \
  VX_LAYOUT_ENTRY(vx_store_vtable, contains), VX_LAYOUT_ENTRY(vx_store_vtable, delete_blob),       \
  VX_LAYOUT_ENTRY(vx_store_vtable, list_open), VX_LAYOUT_ENTRY(vx_store_vtable, modified_at),      \
  VX_LAYOUT_ENTRY(vx_store_vtable, get_root), VX_LAYOUT_ENTRY(vx_store_vtable, cas_root),          \
  VX_LAYOUT_ENTRY(vx_store_vtable, delete_root), VX_LAYOUT_ENTRY(vx_store_vtable, list_roots),     \
  {"vx_cursor_vtable", "", 0, (uint32_t)sizeof(vx_cursor_vtable)},                                 \
  VX_LAYOUT_ENTRY(vx_cursor_vtable, available), VX_LAYOUT_ENTRY(vx_cursor_vtable, release),        \
  VX_LAYOUT_ENTRY(vx_cursor_vtable, next)

#ifdef __cplusplus
}
#endif

#endif /* VORNIX_STORE_ABI_H */
