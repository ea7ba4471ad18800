/*
 * Copies buffers across the plug-in boundary and settles who frees them. Outgoing bytes go into
 * malloc memory paired with the host's own free function, while incoming ones are copied into
 * standard containers and given back through the release function they came with. An Output starts
 * out owning a whole result; each take hands one part to the caller and marks it gone, so the
 * destructor frees just what is left.
 */
#include "store_plugin/abi_values.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vornix_store_plugin {

namespace {

void free_host(std::uint8_t* data, std::size_t) { std::free(data); }

// Clearing the buffer drops its release function too, so a second call on the same one does
// nothing.
void release(vx_buf& b) {
  if (b.release) b.release(b.data, b.len);
  b = vx_buf{};
}

}  // namespace

vx_buf host_buf(std::span<const std::uint8_t> bytes) {
  // An empty span still gets one byte, because malloc(0) may return null and that would be taken
  // for a failed allocation; the length stays 0.
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!data) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return vx_buf{data, bytes.size(), free_host};
}

vx_buf host_text(std::string_view text) {
  return host_buf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string take_text(vx_buf buf) {
  std::string s(reinterpret_cast<const char*>(buf.data), buf.data ? buf.len : 0);
  release(buf);
  return s;
}

std::vector<std::uint8_t> take_bytes(vx_buf buf) {
  std::vector<std::uint8_t> v(buf.data, buf.data ? buf.data + buf.len : buf.data);
  release(buf);
  return v;
}

std::vector<std::string> take_texts(vx_buf_vec vec) {
  std::vector<std::string> out;
  out.reserve(vec.len);
  for (std::size_t i = 0; i < vec.len; ++i) out.push_back(take_text(vec.items[i]));
  if (vec.release) vec.release(vec.items, vec.len);
  return out;
}

void release_output(vx_output& out) {
  // On failure the error text is all that is released, and the value's kind is not consulted.
  if (!out.ok) {
    release(out.error);
    return;
  }
  switch (out.kind) {
    case VX_VALUE_TEXT:
      release(out.text);
      break;
    case VX_VALUE_OPT_BYTES:
      if (out.opt_bytes.present) release(out.opt_bytes.value);
      out.opt_bytes.present = false;
      break;
    case VX_VALUE_TEXT_VEC:
      take_texts(out.texts);
      out.texts = vx_buf_vec{};
      break;
    case VX_VALUE_STORE:
      if (out.store.vtable) out.store.vtable->release(out.store.self);
      out.store = vx_store{};
      break;
    case VX_VALUE_CURSOR:
      if (out.cursor.vtable) out.cursor.vtable->release(out.cursor.self);
      out.cursor = vx_cursor{};
      break;
    default:
      break;
  }
}

Output::~Output() {
  if (held_) release_output(out_);
}

std::string Output::take_text() {
  auto s = vornix_store_plugin::take_text(out_.text);
  // The free function got a copy of the struct, so this one still points at released memory until
  // it is cleared.
  out_.text = vx_buf{};
  return s;
}

std::optional<std::vector<std::uint8_t>> Output::take_opt_bytes() {
  if (!out_.opt_bytes.present) return std::nullopt;
  out_.opt_bytes.present = false;
  return take_bytes(out_.opt_bytes.value);
}

std::vector<std::string> Output::take_texts() {
  auto v = vornix_store_plugin::take_texts(out_.texts);
  out_.texts = vx_buf_vec{};
  return v;
}

vx_store Output::take_store() {
  auto s = out_.store;
  out_.store = vx_store{};
  return s;
}

vx_cursor Output::take_cursor() {
  auto c = out_.cursor;
  out_.cursor = vx_cursor{};
  return c;
}

}  // namespace vornix_store_plugin
