// Values crossing the plug-in boundary, held on the host's side: buffers the host hands over (freed
// by the plug-in through the host's release function) and an operation's output, whose parts the
// host takes over and otherwise releases through the plug-in's functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store_abi/store_abi.h"

namespace vornix_store_plugin {

// A copy of the bytes that the receiver frees with the buffer's own release function.
vx_buf host_buf(std::span<const std::uint8_t> bytes);
vx_buf host_text(std::string_view text);

// Takes a buffer the plug-in handed over: copies its bytes out and releases it.
std::string take_text(vx_buf buf);
std::vector<std::uint8_t> take_bytes(vx_buf buf);
// Takes every element of the vector, then the vector.
std::vector<std::string> take_texts(vx_buf_vec vec);

// The output of a completed plug-in future; what is not taken is released with it.
class Output {
 public:
  explicit Output(const vx_output& out) : out_(out), held_(true) {}
  Output(Output&& o) noexcept : out_(o.out_), held_(o.held_) { o.held_ = false; }
  Output& operator=(Output&&) = delete;
  ~Output();

  vx_value_kind kind() const { return static_cast<vx_value_kind>(out_.kind); }
  bool flag() const { return out_.flag; }
  std::optional<std::uint64_t> opt_u64() const {
    return out_.opt_u64.present ? std::optional<std::uint64_t>(out_.opt_u64.value) : std::nullopt;
  }
  std::string take_text();
  std::optional<std::vector<std::uint8_t>> take_opt_bytes();
  std::vector<std::string> take_texts();
  vx_store take_store();
  vx_cursor take_cursor();

 private:
  vx_output out_;
  bool held_;
};

// Releases everything an output holds (its error text on failure, its value on success).
void release_output(vx_output& out);

}  // namespace vornix_store_plugin
