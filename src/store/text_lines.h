// The line reading shared by the storage text records: a line feed ends a line and one carriage
// return directly before it goes with it; a last line may lack the line feed; an empty line is a
// line, but the empty text has no lines.
#pragma once

#include <optional>
#include <string_view>

namespace vornix_store {

class TextLines {
 public:
  explicit TextLines(std::string_view text) noexcept : rest_(text), done_(text.empty()) {}

  std::optional<std::string_view> next() noexcept {
    if (done_) return std::nullopt;
    auto end = rest_.find('\n');
    std::string_view line;
    if (end == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      rest_.remove_prefix(end + 1);
      done_ = rest_.empty();
    }
    return line;
  }

  bool at_end() const noexcept { return done_; }

 private:
  std::string_view rest_;
  bool done_;
};

}  // namespace vornix_store
