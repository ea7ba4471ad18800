/* A storage plug-in for the host's tests, written against the plug-in header alone. Its back ends
 * store blobs and roots in a directory and are scripted through their JSON configuration, a flat
 * object with these keys (all but "dir" optional):
 *   "dir"            string  the storage directory (open creates it and its blobs/ and roots/)
 *   "threaded"       bool    every future completes from a thread of the plug-in
 *   "gate"           bool    threads wait until vxtest_open_gate() (implies "threaded")
 *   "delay_ms"       number  threads sleep this long first (implies "threaded")
 *   "fail"           string  the operation that fails with "scripted failure of {op}"
 *   "fatal"          string  the operation whose future reports a fatal failure
 *   "invalid"        string  "put" answers an id that is not one; "list" lists a 63-digit id second
 *   "missing"        string  the store operation left out of the store's table
 *   "cursor_fail_at" number  the cursor call (counted from 1) that fails
 *   "modified_ms"    number  what modified_at answers for a stored blob
 *   "log"            bool    open sends one warning event to the log sink
 * Variants, chosen at compile time, spoil one thing each (see VXTEST_VARIANT below). Counters for
 * the tests are exported as vxtest_* functions. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "blake3.h"
#include "store_abi/store_abi.h"

#define EXPORT __attribute__((visibility("default")))

/* BLAKE3 detects the CPU's features lazily, unsynchronised, on its first compression. Doing one at
 * load, before any thread of the plug-in hashes, keeps that detection out of their way. */
__attribute__((constructor)) static void detect_blake3_features(void) {
  blake3_hasher h;
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_init(&h);
  /* Finalizing with no input still runs one compression, which is what triggers the detection. */
  blake3_hasher_finalize(&h, out, sizeof out);
}

/* ---- counters and the gate, for the tests ---- */

static atomic_long futures_dropped;
/* Goes up once when a future starts its thread and is not lowered on completion, so a test
   compares it with threads_done to learn how many threads are still at work. */
static atomic_long futures_pending;
static atomic_long threads_done;
static pthread_mutex_t gate_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_cond = PTHREAD_COND_INITIALIZER;
/* Guarded by gate_mutex. The gate starts closed and stays open once opened, until it is closed
   again. */
static int gate_open;

EXPORT long vxtest_futures_dropped(void) { return atomic_load(&futures_dropped); }
EXPORT long vxtest_futures_pending(void) { return atomic_load(&futures_pending); }
EXPORT long vxtest_threads_done(void) { return atomic_load(&threads_done); }
EXPORT void vxtest_open_gate(void) {
  pthread_mutex_lock(&gate_mutex);
  gate_open = 1;
  /* Broadcast, because several workers may be waiting at the gate and one opening lets them all
     through. */
  pthread_cond_broadcast(&gate_cond);
  pthread_mutex_unlock(&gate_mutex);
}
/* Holds back threads that reach the gate later; those that have already passed it carry on. */
EXPORT void vxtest_close_gate(void) {
  pthread_mutex_lock(&gate_mutex);
  gate_open = 0;
  pthread_mutex_unlock(&gate_mutex);
}

/* ---- owned buffers ---- */

static void free_buf(uint8_t* data, size_t len) {
  (void)len;
  free(data);
}
/* A buffer without a release function owns nothing. Zero-filled buffers, such as the unused
   arguments of a future, pass through here unharmed. */
static void release_buf(vx_buf b) {
  if (b.release) b.release(b.data, b.len);
}
/* Copies the bytes into memory owned by the returned buffer. Empty input still allocates one byte,
   so data does not depend on what malloc(0) returns, and memcpy is skipped because the source may
   then be null. */
static vx_buf make_buf(const void* data, size_t len) {
  vx_buf b = {malloc(len ? len : 1), len, free_buf};
  if (len) memcpy(b.data, data, len);
  return b;
}
static vx_buf make_text(const char* s) { return make_buf(s, strlen(s)); }
/* A NUL-terminated copy of a buffer's bytes. */
static char* cstr(vx_buf b) {
  char* s = malloc(b.len + 1);
  memcpy(s, b.data, b.len);
  s[b.len] = 0;
  return s;
}
/* Frees the array alone; each item has its own release function, which must be called first. */
static void free_bufs(vx_buf* items, size_t len) {
  (void)len;
  free(items);
}

/* ---- configuration ---- */

typedef struct config {
  char* dir;
  int threaded;
  int gate;
  long delay_ms;
  char* fail;
  char* fatal;
  char* invalid;
  char* missing;
  long cursor_fail_at;
  long modified_ms;
  int log;
} config;

static void free_config(config* c) {
  free(c->dir);
  free(c->fail);
  free(c->fatal);
  free(c->invalid);
  free(c->missing);
}

/* Stops at `end`, because the configuration is a counted buffer without a terminating NUL. */
static const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  return p;
}

/* Reads a JSON string at p (after its opening quote); the simple escapes only. */
static const char* read_string(const char* p, const char* end, char** out) {
  /* An escape shrinks from two characters to one, so the remaining input plus a NUL is always
     enough room. */
  size_t cap = (size_t)(end - p) + 1, n = 0;
  char* s = malloc(cap);
  while (p < end && *p != '"') {
    char c = *p++;
    if (c == '\\') {
      if (p >= end) break;
      c = *p++;
      if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
      else if (c != '"' && c != '\\' && c != '/') {
        free(s);
        return NULL;
      }
    }
    s[n++] = c;
  }
  /* Reaching the end without a closing quote is an error; otherwise the caller owns the string and
     continues just after the quote. */
  if (p >= end) {
    free(s);
    return NULL;
  }
  s[n] = 0;
  *out = s;
  return p + 1;
}

static int is_op(const char* key, const char* name) { return strcmp(key, name) == 0; }

/* Parses the flat configuration object; 0 and a message on failure (never quoting the input). */
static int parse_config(vx_buf json, config* c, const char** why) {
  /* Zeroed first, so that free_config works on a configuration that was only partly read when
     parsing failed. */
  memset(c, 0, sizeof *c);
  /* Zero is a valid time to report, so -1 marks the key as not given and modified_at uses the
     file's own time. */
  c->modified_ms = -1;
  const char* p = (const char*)json.data;
  const char* end = p + json.len;
  p = skip_ws(p, end);
  /* The comma expression stores the message and returns 0 in one statement; the messages are
     literals, so nobody frees them. */
  if (p >= end || *p != '{') return *why = "configuration is not an object", 0;
  p = skip_ws(p + 1, end);
  if (p < end && *p == '}') return *why = "configuration has no dir", 0;
  for (;;) {
    char* key = NULL;
    if (p >= end || *p != '"' || !(p = read_string(p + 1, end, &key))) return *why = "configuration is malformed", 0;
    p = skip_ws(p, end);
    if (p >= end || *p != ':') {
      free(key);
      return *why = "configuration is malformed", 0;
    }
    p = skip_ws(p + 1, end);
    char* text = NULL;
    long number = 0;
    int flag = 0;
    if (p < end && *p == '"') {
      p = read_string(p + 1, end, &text);
    } else if (p < end && (*p == '-' || (*p >= '0' && *p <= '9'))) {
      char* after;
      number = strtol(p, &after, 10);
      p = after;
    } else if (end - p >= 4 && memcmp(p, "true", 4) == 0) {
      flag = 1;
      p += 4;
    } else if (end - p >= 5 && memcmp(p, "false", 5) == 0) {
      p += 5;
    } else {
      p = NULL;
    }
    /* Reached with a null p both for a value of another type and for a string that read_string
       refused. */
    if (!p) {
      free(key);
      return *why = "configuration values must be strings, numbers or booleans", 0;
    }
    /* Setting text to NULL hands the string to the configuration, so the free below does nothing.
       For a key that is unknown or takes no string, text is still set and gets freed there. */
    if (is_op(key, "dir")) c->dir = text, text = NULL;
    else if (is_op(key, "threaded")) c->threaded = flag;
    else if (is_op(key, "gate")) c->gate = flag, c->threaded |= flag;
    else if (is_op(key, "delay_ms")) c->delay_ms = number, c->threaded |= number > 0;
    else if (is_op(key, "fail")) c->fail = text, text = NULL;
    else if (is_op(key, "fatal")) c->fatal = text, text = NULL;
    else if (is_op(key, "invalid")) c->invalid = text, text = NULL;
    else if (is_op(key, "missing")) c->missing = text, text = NULL;
    else if (is_op(key, "cursor_fail_at")) c->cursor_fail_at = number;
    else if (is_op(key, "modified_ms")) c->modified_ms = number;
    else if (is_op(key, "log")) c->log = flag;
    free(key);
    free(text);
    p = skip_ws(p, end);
    if (p < end && *p == ',') {
      p = skip_ws(p + 1, end);
      continue;
    }
    if (p < end && *p == '}') break;
    return *why = "configuration is malformed", 0;
  }
  /* Also catches a "dir" whose value was a number or boolean, since text was NULL then. */
  if (!c->dir) return *why = "configuration has no dir", 0;
  return 1;
}

static char* dup_or_null(const char* s) { return s ? strdup(s) : NULL; }
/* The strings are duplicated because the opening future and the store each free their own
   configuration, at different times. */
static config copy_config(const config* c) {
  config d = *c;
  d.dir = strdup(c->dir);
  d.fail = dup_or_null(c->fail);
  d.fatal = dup_or_null(c->fatal);
  d.invalid = dup_or_null(c->invalid);
  d.missing = dup_or_null(c->missing);
  return d;
}
/* A key missing from the configuration is NULL and matches no operation. */
static int scripted(const char* which, const char* op) { return which && strcmp(which, op) == 0; }

/* ---- the store's shared state ---- */

typedef struct store_state {
  /* Counted by the store handle, by each future made from it and by each cursor, so work in flight
     keeps the state alive after the host releases the store. */
  atomic_long refs;
  config cfg;
  pthread_mutex_t roots; /* compare-and-set and delete of roots are one step each */
} store_state;

static store_state* state_ref(store_state* s) {
  atomic_fetch_add(&s->refs, 1);
  return s;
}
static void state_unref(store_state* s) {
  /* fetch_sub returns the count before the subtraction, so 1 means this was the last reference. */
  if (atomic_fetch_sub(&s->refs, 1) != 1) return;
  free_config(&s->cfg);
  pthread_mutex_destroy(&s->roots);
  free(s);
}

static char* path_of(const store_state* s, const char* sub, const char* name) {
  char* p;
  if (asprintf(&p, "%s/%s/%s", s->cfg.dir, sub, name) < 0) return NULL;
  return p;
}

static char* hex_of(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  char* s = malloc(2 * len + 1);
  for (size_t i = 0; i < len; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  s[2 * len] = 0;
  return s;
}
/* Accepts lower-case digits only, the form hex_of writes, and gives -1 for anything else; valid_id
   allows upper case separately. */
static int unhex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

/* Reads a whole file: 1 and the bytes, 0 when absent, -1 on another error. */
static int read_file(const char* path, vx_buf* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return errno == ENOENT ? 0 : -1;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    fclose(f);
    return -1;
  }
  size_t len = (size_t)st.st_size;
  uint8_t* data = malloc(len ? len : 1);
  size_t got = len ? fread(data, 1, len, f) : 0;
  fclose(f);
  /* A short read counts as an error, so the caller does not receive a truncated blob. */
  if (got != len) {
    free(data);
    return -1;
  }
  out->data = data;
  out->len = len;
  out->release = free_buf;
  return 1;
}

static int write_file(const char* path, const uint8_t* data, size_t len) {
  char* tmp;
  static atomic_long serial;
  /* The temporary file sits beside its target, which lets rename replace the target in one step,
     and a reader sees either the old bytes or the new. The process-wide serial keeps two threads
     writing the same path from sharing a temporary file. */
  if (asprintf(&tmp, "%s.%ld.tmp", path, atomic_fetch_add(&serial, 1)) < 0) return -1;
  FILE* f = fopen(tmp, "wb");
  int ok = f && fwrite(data, 1, len, f) == len;
  /* fclose flushes buffered data, so its failure means the bytes may not have been written and the
     rename must not happen. */
  if (f && fclose(f) != 0) ok = 0;
  if (ok) ok = rename(tmp, path) == 0;
  if (!ok) unlink(tmp);
  free(tmp);
  return ok ? 0 : -1;
}

/* The host's text of a failed comparison, so that the contract's expectations carry over. */
static void append_debug(char** s, size_t* n, size_t* cap, const vx_buf* b) {
  char chunk[8];
  /* Each byte takes at most five characters, as in ", 255". */
  size_t need = b ? 8 + 5 * b->len : 8;
  /* The spare 64 bytes cover the closing bracket and also the ", actual " that run_root writes
     between two calls without checking the capacity. */
  if (*n + need + 64 > *cap) {
    *cap = 2 * (*n + need + 64);
    *s = realloc(*s, *cap);
  }
  if (!b) {
    *n += (size_t)sprintf(*s + *n, "None");
    return;
  }
  *n += (size_t)sprintf(*s + *n, "Some([");
  for (size_t i = 0; i < b->len; ++i) {
    /* The bytes 1 and 20 give "Some([1, 20])", while an absent value gives "None". */
    sprintf(chunk, i ? ", %u" : "%u", b->data[i]);
    *n += (size_t)sprintf(*s + *n, "%s", chunk);
  }
  *n += (size_t)sprintf(*s + *n, "])");
}

/* ---- futures ---- */

typedef enum op_code {
  /* The order must match op_names, which is indexed by these codes to compare against the scripted
     names. */
  OP_OPEN, OP_OPEN_EXISTING, OP_PUT, OP_GET, OP_CONTAINS, OP_DELETE, OP_LIST_OPEN, OP_MODIFIED_AT,
  OP_GET_ROOT, OP_CAS_ROOT, OP_DELETE_ROOT, OP_LIST_ROOTS, OP_NEXT
} op_code;
static const char* const op_names[] = {"open", "open_existing", "put", "get", "contains", "delete", "list_open",
                                       "modified_at", "get_root", "cas_root", "delete_root", "list_roots", "next"};

typedef struct cursor_state cursor_state;

typedef struct future {
  /* One reference belongs to the host's handle and a second to the worker thread once it has
     started. */
  atomic_long refs;
  op_code op;
  store_state* store;   /* absent for open */
  config open_cfg;      /* for open */
  vx_log_sink sink;     /* for open, until used */
  int has_sink;
  vx_buf arg;           /* bytes, id, name or prefix */
  vx_opt_buf expected;  /* cas_root */
  vx_buf value;         /* cas_root */
  size_t max;           /* next */
  cursor_state* cursor; /* next */
  const char* config_error; /* for open: why the configuration was refused */
  /* While a worker exists, done, taken and started change under the mutex. `taken` records that
     the host has the output, which decides who releases it. */
  int threaded, gate, started, done, taken;
  long delay_ms;
  vx_output out;
  pthread_mutex_t mutex;
  vx_waker waker;
  int has_waker;
} future;

static void release_output(vx_output* o);
static void cursor_unref(cursor_state* c);

static void future_unref(future* f) {
  if (atomic_fetch_sub(&f->refs, 1) != 1) return;
  /* An output that was produced but not collected still owns its buffers, store or cursor, for
     example when the host drops a threaded future early. */
  if (f->done && !f->taken) release_output(&f->out);
  if (f->has_waker) f->waker.vtable->drop(f->waker.data);
  if (f->has_sink) f->sink.vtable->release(f->sink.self);
  if (f->store) state_unref(f->store);
  if (f->cursor) cursor_unref(f->cursor);
  if (f->op == OP_OPEN || f->op == OP_OPEN_EXISTING) free_config(&f->open_cfg);
  release_buf(f->arg);
  if (f->expected.present) release_buf(f->expected.value);
  release_buf(f->value);
  pthread_mutex_destroy(&f->mutex);
  free(f);
}

static void fail_with(vx_output* o, const char* text) {
  o->ok = false;
  o->error = make_text(text);
}

static vx_store make_store(store_state* s);
static vx_cursor make_cursor(store_state* s);

static int fail_scripted(future* f, vx_output* o) {
  const char* op = op_names[f->op];
  /* An open has no store yet, so its script comes from the configuration it carries itself. */
  const char* fail = f->store ? f->store->cfg.fail : f->open_cfg.fail;
  if (!scripted(fail, op)) return 0;
  char text[64];
  snprintf(text, sizeof text, "scripted failure of %s", op);
  fail_with(o, text);
  return 1;
}

static void run_open(future* f, vx_output* o) {
  config* c = &f->open_cfg;
  int existing = f->op == OP_OPEN_EXISTING;
  char *blobs, *roots;
  /* The directories hold blobs under their ids and roots under their encoded names; both must
     exist for an existing store to count as one. */
  if (asprintf(&blobs, "%s/blobs", c->dir) < 0 || asprintf(&roots, "%s/roots", c->dir) < 0) return fail_with(o, "out of memory");
  struct stat st;
  int ok = 1;
  if (existing) {
    ok = stat(blobs, &st) == 0 && S_ISDIR(st.st_mode) && stat(roots, &st) == 0 && S_ISDIR(st.st_mode);
  } else {
    /* Results are ignored because a directory that already exists is fine; the stat calls below
       decide. Each mkdir makes a single level, so the parent of dir must already exist. */
    mkdir(c->dir, 0777);
    mkdir(blobs, 0777);
    mkdir(roots, 0777);
    ok = stat(blobs, &st) == 0 && stat(roots, &st) == 0;
  }
  free(blobs);
  free(roots);
  if (!ok) return fail_with(o, existing ? "the storage directory does not exist" : "cannot create the storage directory");
  /* Bit 0 of the sink's mask is checked before its event function is called. */
  if (c->log && f->has_sink && (f->sink.vtable->available & 1)) {
    f->sink.vtable->event(f->sink.self, VX_LEVEL_WARN, make_text("store opened"),
                          make_text(existing ? "existing=true" : "existing=false"));
  }
  store_state* s = calloc(1, sizeof *s);
  /* This first reference passes to the store handle in the output, and store_release gives it
     back. */
  atomic_init(&s->refs, 1);
  s->cfg = copy_config(c);
  pthread_mutex_init(&s->roots, NULL);
  o->ok = true;
  o->kind = VX_VALUE_STORE;
  o->store = make_store(s);
}

/* An id is exactly 64 hex digits in either case. That also rules out slashes and dots, so the name
   built from it stays directly inside blobs/. */
static int valid_id(vx_buf id) {
  if (id.len != 64) return 0;
  for (size_t i = 0; i < 64; ++i)
    if (unhex((char)id.data[i]) < 0 && !(id.data[i] >= 'A' && id.data[i] <= 'F')) return 0;
  return 1;
}

/* The file's bytes as an optional value: absent when there is no such file. */
static void read_into(const char* path, vx_output* o, const char* failure) {
  vx_buf b;
  int rc = read_file(path, &b);
  if (rc < 0) fail_with(o, failure);
  o->kind = VX_VALUE_OPT_BYTES;
  /* A missing file is a successful answer with nothing present, not a failure. The caller has
     already set ok, and it changes here just when reading fails. */
  o->opt_bytes.present = rc > 0;
  if (rc > 0) o->opt_bytes.value = b;
}

static void run_blob(future* f, vx_output* o) {
  store_state* s = f->store;
  if (f->op != OP_PUT && !valid_id(f->arg)) return fail_with(o, "not a blob id");
  if (f->op == OP_PUT) {
    uint8_t hash[BLAKE3_OUT_LEN];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, f->arg.data, f->arg.len);
    /* The blob's name is the hash of its contents, so storing equal bytes again rewrites the same
       file. */
    blake3_hasher_finalize(&h, hash, BLAKE3_OUT_LEN);
    char* id = hex_of(hash, BLAKE3_OUT_LEN);
    char* path = path_of(s, "blobs", id);
    int rc = write_file(path, f->arg.data, f->arg.len);
    free(path);
    if (rc != 0) {
      free(id);
      return fail_with(o, "cannot write the blob");
    }
    o->ok = true;
    o->kind = VX_VALUE_TEXT;
    /* The blob is written under its real id even when the script asks for a bad answer; the reply
       alone is spoiled. */
    o->text = scripted(s->cfg.invalid, "put") ? make_text("not-an-id") : make_text(id);
    free(id);
    return;
  }
  char* name = cstr(f->arg);
  char* path = path_of(s, "blobs", name);
  free(name);
  struct stat st;
  o->ok = true;
  switch (f->op) {
    case OP_GET:
      read_into(path, o, "cannot read the blob");
      break;
    case OP_CONTAINS:
      o->kind = VX_VALUE_BOOL;
      o->flag = stat(path, &st) == 0 && S_ISREG(st.st_mode);
      break;
    case OP_DELETE:
      o->kind = VX_VALUE_NOTHING;
      /* Deleting a blob that is not there succeeds, so a delete can be repeated. */
      if (unlink(path) != 0 && errno != ENOENT) fail_with(o, "cannot delete the blob");
      break;
    case OP_MODIFIED_AT:
      o->kind = VX_VALUE_OPT_U64;
      o->opt_u64.present = stat(path, &st) == 0;
      if (o->opt_u64.present) {
        /* Milliseconds since the epoch: 2 seconds and 500000000 nanoseconds give 2500. */
        o->opt_u64.value = s->cfg.modified_ms >= 0
                               ? (uint64_t)s->cfg.modified_ms
                               : (uint64_t)st.st_mtim.tv_sec * 1000u + (uint64_t)st.st_mtim.tv_nsec / 1000000u;
      }
      break;
    default:
      break;
  }
  free(path);
}

static void run_root(future* f, vx_output* o) {
  store_state* s = f->store;
  /* Hex lets a root name contain slashes or any other byte and still be one file name; "db"
     becomes "r6462". */
  char* hex = hex_of(f->arg.data, f->arg.len);
  /* A name is stored as "r" and its hex digits, so the empty name is a file too. */
  char* file;
  if (asprintf(&file, "r%s", hex) < 0) file = NULL;
  free(hex);
  char* path = path_of(s, "roots", file);
  free(file);
  o->ok = true;
  if (f->op == OP_GET_ROOT) {
    read_into(path, o, "cannot read the root");
  } else if (f->op == OP_DELETE_ROOT) {
    o->kind = VX_VALUE_NOTHING;
    pthread_mutex_lock(&s->roots);
    if (unlink(path) != 0 && errno != ENOENT) fail_with(o, "cannot delete the root");
    pthread_mutex_unlock(&s->roots);
  } else {
    o->kind = VX_VALUE_NOTHING;
    /* The lock spans the read, the comparison and the write. Without it two swaps could both see
       the expected value and both succeed. It covers users of this store state; a second open of
       the same directory has its own lock. */
    pthread_mutex_lock(&s->roots);
    vx_buf current = {0};
    int rc = read_file(path, &current);
    /* An absent root matches only an absent expectation. A root that exists with no bytes is a
       different case and needs an expected value of length zero. */
    int same = rc == 0 ? !f->expected.present
                       : rc > 0 && f->expected.present && f->expected.value.len == current.len &&
                             (current.len == 0 || memcmp(current.data, f->expected.value.data, current.len) == 0);
    if (rc < 0) {
      fail_with(o, "cannot read the root");
    } else if (!same) {
      size_t n = 0, cap = 64;
      char* text = malloc(cap);
      n += (size_t)sprintf(text, "root CAS failed: expected ");
      append_debug(&text, &n, &cap, f->expected.present ? &f->expected.value : NULL);
      n += (size_t)sprintf(text + n, ", actual ");
      append_debug(&text, &n, &cap, rc > 0 ? &current : NULL);
      fail_with(o, text);
      free(text);
    } else if (write_file(path, f->value.data, f->value.len) != 0) {
      fail_with(o, "cannot write the root");
    }
    if (rc > 0) release_buf(current);
    pthread_mutex_unlock(&s->roots);
  }
  free(path);
}

/* Bytewise order with the shorter buffer first when one is a prefix of the other, so "ab" comes
   before "abc". */
static int compare_bufs(const void* a, const void* b) {
  const vx_buf* x = a;
  const vx_buf* y = b;
  size_t n = x->len < y->len ? x->len : y->len;
  int c = n ? memcmp(x->data, y->data, n) : 0;
  return c ? c : (x->len > y->len) - (x->len < y->len);
}

static void run_list_roots(future* f, vx_output* o) {
  char* dirpath;
  if (asprintf(&dirpath, "%s/roots", f->store->cfg.dir) < 0) return fail_with(o, "out of memory");
  DIR* d = opendir(dirpath);
  free(dirpath);
  if (!d) return fail_with(o, "cannot list the roots");
  size_t n = 0, cap = 16;
  vx_buf* items = malloc(cap * sizeof *items);
  struct dirent* e;
  while ((e = readdir(d))) {
    const char* name = e->d_name;
    size_t len = strlen(name);
    /* An encoded name is "r" plus two digits per byte, hence an odd length. Length alone does not
       exclude temporary files: "r6462.0.tmp" has 11 characters, so the suffix is tested too. */
    if (name[0] != 'r' || len % 2 != 1 || strstr(name, ".tmp")) continue;
    size_t bytes = (len - 1) / 2;
    uint8_t* decoded = malloc(bytes ? bytes : 1);
    for (size_t i = 0; i < bytes; ++i) decoded[i] = (uint8_t)(unhex(name[1 + 2 * i]) << 4 | unhex(name[2 + 2 * i]));
    /* The prefix is compared with the decoded name; an empty prefix accepts every root. */
    if (bytes < f->arg.len || (f->arg.len && memcmp(decoded, f->arg.data, f->arg.len) != 0)) {
      free(decoded);
      continue;
    }
    if (n == cap) items = realloc(items, (cap *= 2) * sizeof *items);
    /* The decoded bytes now belong to the item and are freed by its release function. */
    items[n++] = (vx_buf){decoded, bytes, free_buf};
  }
  closedir(d);
  /* readdir returns entries in no particular order, so sorting makes the answer predictable. */
  qsort(items, n, sizeof *items, compare_bufs);
  o->ok = true;
  o->kind = VX_VALUE_TEXT_VEC;
  o->texts = (vx_buf_vec){items, n, free_bufs};
}

/* ---- cursors ---- */

struct cursor_state {
  atomic_long refs;
  store_state* store;
  char** names;
  /* names is filled once when the listing opens, and pos marks the next one to hand out. Blobs
     added later do not appear in this cursor. */
  size_t len, pos;
  long calls;
};

static void cursor_unref(cursor_state* c) {
  if (atomic_fetch_sub(&c->refs, 1) != 1) return;
  for (size_t i = 0; i < c->len; ++i) free(c->names[i]);
  free(c->names);
  state_unref(c->store);
  free(c);
}

static void run_list_open(future* f, vx_output* o) {
  char* dirpath;
  if (asprintf(&dirpath, "%s/blobs", f->store->cfg.dir) < 0) return fail_with(o, "out of memory");
  DIR* d = opendir(dirpath);
  free(dirpath);
  if (!d) return fail_with(o, "cannot list the blobs");
  o->ok = true;
  o->kind = VX_VALUE_CURSOR;
  /* The cursor goes into the output before it is filled, and c points at that same state. */
  o->cursor = make_cursor(f->store);
  cursor_state* c = o->cursor.self;
  size_t cap = 16;
  c->names = malloc(cap * sizeof *c->names);
  struct dirent* e;
  while ((e = readdir(d))) {
    /* Skips "." and ".." as well as temporary files, whose suffix makes them longer than 64
       characters. */
    if (strlen(e->d_name) != 64) continue;
    /* Keeps two slots free, because the first entry may be followed by a scripted bad one in the
       same pass. */
    if (c->len + 1 >= cap) c->names = realloc(c->names, (cap *= 2) * sizeof *c->names);
    c->names[c->len++] = strdup(e->d_name);
    if (c->len == 1 && scripted(f->store->cfg.invalid, "list")) c->names[c->len++] = strndup(e->d_name, 63);
  }
  closedir(d);
}

static void run_next(future* f, vx_output* o) {
  cursor_state* c = f->cursor;
  /* Counts from 1 and includes failing calls. The failure leaves pos alone, so the following call
     continues with the names this one would have given. Calls on one cursor must not overlap, as
     nothing here locks it. */
  long call = ++c->calls;
  if (c->store->cfg.cursor_fail_at == call) return fail_with(o, "scripted failure of next");
  /* Takes the smaller of what is left and what was asked: with 5 names, pos 4 and max 3 it returns
     one. An exhausted cursor answers with an empty list. */
  size_t n = c->len - c->pos < f->max ? c->len - c->pos : f->max;
  vx_buf* items = malloc((n ? n : 1) * sizeof *items);
  for (size_t i = 0; i < n; ++i) items[i] = make_text(c->names[c->pos + i]);
  c->pos += n;
  o->ok = true;
  o->kind = VX_VALUE_TEXT_VEC;
  o->texts = (vx_buf_vec){items, n, free_bufs};
}

static void run(future* f, vx_output* o) {
  /* Clears the output first, so fields an operation does not set are zero. Refused configurations
     and scripted failures are then answered before any file is touched. */
  memset(o, 0, sizeof *o);
  if (f->config_error) return fail_with(o, f->config_error);
  if (fail_scripted(f, o)) return;
  switch (f->op) {
    case OP_OPEN:
    case OP_OPEN_EXISTING: return run_open(f, o);
    case OP_GET_ROOT:
    case OP_CAS_ROOT:
    case OP_DELETE_ROOT: return run_root(f, o);
    case OP_LIST_ROOTS: return run_list_roots(f, o);
    case OP_LIST_OPEN: return run_list_open(f, o);
    case OP_NEXT: return run_next(f, o);
    default: return run_blob(f, o);
  }
}

static void* worker(void* arg) {
  future* f = arg;
  /* The gate comes before the delay and both before the work, so a closed gate holds back the
     operation itself and not just its answer. */
  if (f->gate) {
    pthread_mutex_lock(&gate_mutex);
    while (!gate_open) pthread_cond_wait(&gate_cond, &gate_mutex);
    pthread_mutex_unlock(&gate_mutex);
  }
  if (f->delay_ms > 0) {
    struct timespec ts = {f->delay_ms / 1000, (f->delay_ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
  vx_output out;
  /* Runs without the future's mutex, so a poll in the meantime can return pending instead of
     waiting for the file work. */
  run(f, &out);
  pthread_mutex_lock(&f->mutex);
  f->out = out;
  f->done = 1;
  /* The waker is moved out under the mutex and called after unlocking, because waking may lead the
     host to poll this future again at once, and that needs the same mutex. */
  vx_waker w = f->waker;
  int has = f->has_waker;
  f->has_waker = 0;
  pthread_mutex_unlock(&f->mutex);
  /* The host may have dropped the future by now; its waker must still take the call. */
  if (has) {
    w.vtable->wake_by_ref(w.data);
    w.vtable->drop(w.data);
  }
  /* The reference is given up before the count rises, so a test that sees threads_done move knows
     this thread no longer holds the future. */
  future_unref(f);
  atomic_fetch_add(&threads_done, 1);
  return NULL;
}

static int32_t future_poll(void* self, const vx_waker* waker, vx_output* out) {
  future* f = self;
  const char* fatal = f->store ? f->store->cfg.fatal : f->open_cfg.fatal;
  /* Checked before anything runs, so a fatal operation does no work and starts no thread. */
  if (scripted(fatal, op_names[f->op])) return VX_POLL_FATAL;
  if (!f->threaded) {
    run(f, out);
    /* The output went straight to the host, so it is marked as taken and future_unref will not
       release it a second time. */
    f->done = f->taken = 1;
    return VX_POLL_READY;
  }
  pthread_mutex_lock(&f->mutex);
  if (f->done) {
    *out = f->out;
    /* Ownership of the buffers passes to the host with the copy above. */
    f->taken = 1;
    pthread_mutex_unlock(&f->mutex);
    return VX_POLL_READY;
  }
  /* The waker of the latest poll replaces the earlier one, since the task may have moved between
     polls. Cloning is needed because the one passed in is only borrowed. */
  if (f->has_waker) f->waker.vtable->drop(f->waker.data);
  f->waker = waker->vtable->clone(waker->data);
  f->has_waker = 1;
  if (!f->started) {
    f->started = 1;
    /* The worker's reference is taken before the thread exists; otherwise a quick drop by the host
       could free the future under it. */
    atomic_fetch_add(&f->refs, 1);
    atomic_fetch_add(&futures_pending, 1);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    /* Detached, as no one joins these threads; tests watch vxtest_threads_done instead. */
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&t, &attr, worker, f);
    pthread_attr_destroy(&attr);
  }
  pthread_mutex_unlock(&f->mutex);
  return VX_POLL_PENDING;
}

static void future_drop(void* self) {
  /* Counts drops by the host, not frees: a running worker may keep the memory a little longer. */
  atomic_fetch_add(&futures_dropped, 1);
  future_unref(self);
}

static const vx_future_vtable future_table = {future_poll, future_drop};

static future* new_future(op_code op, store_state* s) {
  future* f = calloc(1, sizeof *f);
  atomic_init(&f->refs, 1);
  f->op = op;
  pthread_mutex_init(&f->mutex, NULL);
  /* Opens have no store and get these settings in open_common after parsing. The store reference
     lets the future outlive the host's store handle. */
  if (s) {
    f->store = state_ref(s);
    f->threaded = s->cfg.threaded;
    f->gate = s->cfg.gate;
    f->delay_ms = s->cfg.delay_ms;
  }
  return f;
}
static vx_future as_future(future* f) { return (vx_future){f, &future_table}; }

static void release_output(vx_output* o) {
  /* A failed output holds just its error text; the value fields are not looked at. */
  if (!o->ok) return release_buf(o->error);
  switch (o->kind) {
    case VX_VALUE_TEXT: release_buf(o->text); break;
    case VX_VALUE_OPT_BYTES:
      if (o->opt_bytes.present) release_buf(o->opt_bytes.value);
      break;
    case VX_VALUE_TEXT_VEC:
      /* Items go first, because releasing the vector frees the array they sit in. */
      for (size_t i = 0; i < o->texts.len; ++i) release_buf(o->texts.items[i]);
      o->texts.release(o->texts.items, o->texts.len);
      break;
    case VX_VALUE_STORE: o->store.vtable->release(o->store.self); break;
    case VX_VALUE_CURSOR: o->cursor.vtable->release(o->cursor.self); break;
    default: break;
  }
}

/* ---- the store's and the cursor's tables ---- */

static void store_release(void* self) { state_unref(self); }
static vx_future store_put(void* self, vx_buf bytes) {
  future* f = new_future(OP_PUT, self);
  f->arg = bytes;
  return as_future(f);
}
/* Defines a store operation with a single buffer argument. The future takes over the buffer and
   releases it in future_unref; nothing touches the disk until the future is polled. */
#define ID_OP(fn, code)                          \
  static vx_future fn(void* self, vx_buf arg) {  \
    future* f = new_future(code, self);          \
    f->arg = arg;                                \
    return as_future(f);                         \
  }
ID_OP(store_get, OP_GET)
ID_OP(store_contains, OP_CONTAINS)
ID_OP(store_delete, OP_DELETE)
ID_OP(store_modified_at, OP_MODIFIED_AT)
ID_OP(store_get_root, OP_GET_ROOT)
ID_OP(store_delete_root, OP_DELETE_ROOT)
ID_OP(store_list_roots, OP_LIST_ROOTS)
static vx_future store_list_open(void* self) { return as_future(new_future(OP_LIST_OPEN, self)); }
static vx_future store_cas_root(void* self, vx_buf name, vx_opt_buf expected, vx_buf value) {
  future* f = new_future(OP_CAS_ROOT, self);
  f->arg = name;
  f->expected = expected;
  f->value = value;
  return as_future(f);
}

/* The position of a name is its bit in the table's mask, so the order must follow the operations
   in the vtable. */
static const char* const store_op_names[VX_STORE_OPS] = {"put", "get", "contains", "delete", "list_open",
                                                         "modified_at", "get_root", "cas_root", "delete_root",
                                                         "list_roots"};
/* The mask sets one bit per operation; ten operations give 1023. */
static const vx_store_vtable full_store_table = {
    (1u << VX_STORE_OPS) - 1, store_release, store_put, store_get, store_contains, store_delete,
    store_list_open, store_modified_at, store_get_root, store_cas_root, store_delete_root, store_list_roots};
/* One table per store operation that a configuration may leave out. */
static vx_store_vtable lacking_tables[VX_STORE_OPS];
/* Stores may be created on several worker threads at once, so the tables are filled exactly once. */
static pthread_once_t lacking_once = PTHREAD_ONCE_INIT;
static void init_lacking(void) {
  for (int i = 0; i < VX_STORE_OPS; ++i) {
    lacking_tables[i] = full_store_table;
    /* Clears the bit and leaves the function pointer in place, so the mask alone says the
       operation is missing. */
    lacking_tables[i].available &= ~(1ull << i);
  }
}

/* Takes over the caller's reference and adds none. */
static vx_store make_store(store_state* s) {
  pthread_once(&lacking_once, init_lacking);
  for (int i = 0; i < VX_STORE_OPS; ++i)
    if (scripted(s->cfg.missing, store_op_names[i])) return (vx_store){s, &lacking_tables[i]};
  return (vx_store){s, &full_store_table};
}

static void cursor_release(void* self) { cursor_unref(self); }
static vx_future cursor_next(void* self, size_t max) {
  cursor_state* c = self;
  future* f = new_future(OP_NEXT, c->store);
  /* The future keeps the cursor alive if the host releases it while a call is pending. */
  atomic_fetch_add(&c->refs, 1);
  f->cursor = c;
  f->max = max;
  return as_future(f);
}
static const vx_cursor_vtable cursor_table = {1, cursor_release, cursor_next};

static vx_cursor make_cursor(store_state* s) {
  cursor_state* c = calloc(1, sizeof *c);
  atomic_init(&c->refs, 1);
  /* The extra reference lets a cursor outlive the store handle it was opened from. */
  c->store = state_ref(s);
  return (vx_cursor){c, &cursor_table};
}

/* ---- back ends ---- */

typedef struct backend_info {
  const char* kind;
  vx_capabilities caps;
} backend_info;

/* The back ends point into the static infos array, so there is nothing to free. */
static void backend_release(void* self) { (void)self; }
static vx_buf backend_kind(void* self) { return make_text(((backend_info*)self)->kind); }
static vx_capabilities backend_capabilities(void* self) { return ((backend_info*)self)->caps; }

static vx_future open_common(op_code op, vx_buf config_json, vx_log_sink sink) {
  future* f = new_future(op, NULL);
  f->sink = sink;
  f->has_sink = 1;
  const char* why = NULL;
  if (!parse_config(config_json, &f->open_cfg, &why)) {
    /* Frees what was read so far and clears the pointers, because future_unref will call
       free_config on the same struct again. The cleared flags also make this future answer on its
       first poll without a thread, and run reports config_error. */
    free_config(&f->open_cfg);
    memset(&f->open_cfg, 0, sizeof f->open_cfg);
    f->config_error = why;
  }
  release_buf(config_json);
  f->threaded = f->open_cfg.threaded;
  f->gate = f->open_cfg.gate;
  f->delay_ms = f->open_cfg.delay_ms;
  return as_future(f);
}

static vx_future backend_open(void* self, vx_buf config_json, vx_log_sink sink) {
  (void)self;
  return open_common(OP_OPEN, config_json, sink);
}
static vx_future backend_open_existing(void* self, vx_buf config_json, vx_log_sink sink) {
  (void)self;
  return open_common(OP_OPEN_EXISTING, config_json, sink);
}

#ifndef VXTEST_VARIANT
#define VXTEST_VARIANT 0
#endif
/* 0 good, 1 interface version 2, 2 no back ends, 3 bad kind, 4 duplicate kind, 5 bad version,
 * 6 bad layout, 7 a back end without its kind operation */

static backend_info infos[] = {
#if VXTEST_VARIANT == 0
    {"testdir", {VX_LOG_ROOT_STORE, true}},
    {"testdir-private", {VX_LOG_FILESYSTEM, false}},
#elif VXTEST_VARIANT == 3
    {"testgood", {VX_LOG_ROOT_STORE, true}},
    {"Bad-Kind", {VX_LOG_ROOT_STORE, true}},
#elif VXTEST_VARIANT == 4
    {"testdup", {VX_LOG_ROOT_STORE, true}},
    {"testdup", {VX_LOG_ROOT_STORE, true}},
#else
    {"testother", {VX_LOG_ROOT_STORE, true}},
#endif
};

static const vx_backend_vtable backend_table = {
#if VXTEST_VARIANT == 7
    (1u << VX_BACKEND_OPS) - 1 - (1u << VX_BACKEND_KIND),
#else
    (1u << VX_BACKEND_OPS) - 1,
#endif
    backend_release, backend_kind, backend_capabilities, backend_open, backend_open_existing};

static void free_backends(vx_backend* items, size_t len) {
  (void)len;
  free(items);
}

static vx_backend_vec module_backends(void) {
#if VXTEST_VARIANT == 2
  size_t n = 0;
#else
  size_t n = sizeof infos / sizeof infos[0];
#endif
  /* The array is allocated for each call and freed by free_backends, whereas the entries refer to
     static data. Variant 2 returns a valid array of length zero. */
  vx_backend* items = malloc((n ? n : 1) * sizeof *items);
  for (size_t i = 0; i < n; ++i) items[i] = (vx_backend){&infos[i], &backend_table};
  return (vx_backend_vec){items, n, free_backends};
}
static vx_buf module_plugin_version(void) { return make_text("test-plugin 1"); }

static const vx_plugin_module module = {
#if VXTEST_VARIANT == 1
    2,
#else
    VX_ABI_VERSION,
#endif
    module_plugin_version, module_backends};

static const vx_plugin_module* init_root_module(void) { return &module; }

/* Not const, because variant 6 changes an entry before the header is handed out; the header points
   at this same array, so the host sees the change. */
static vx_layout_entry layout[] = {VX_LAYOUT_ENTRIES};

static vx_library_header header = {
    VX_HEADER_MAGIC, VX_LAYER_VERSION, VX_MODULE_NAME,
#if VXTEST_VARIANT == 5
    "0.0.9",
#else
    VX_MODULE_VERSION,
#endif
    VX_INTERFACE_PACKAGE, layout, sizeof layout / sizeof layout[0], init_root_module};

EXPORT const vx_library_header* VX_ROOT_MODULE_LOADER(void) {
#if VXTEST_VARIANT == 6
  layout[3].offset += 4; /* vx_plugin_module.backends */
#endif
  return &header;
}
