/*
 * Decodes a root record from UTF-8 text that holds one field per line. The lines have no labels,
 * so a field is known only by its position and the reads must keep this order. The version, the
 * two leading numbers and the groups are strict and reject the whole record, while the six fields
 * between the groups fall back to their defaults.
 */
#include "store/db_root.h"

#include "core/text.h"
#include "store/decimal.h"
#include "store/text_lines.h"

namespace vornix_store {
namespace {

constexpr std::string_view kHeader = "vornix-root-v";
// The first version whose records always carry the history roots.
constexpr std::uint32_t kHistoryRequired = 5;

enum class Group { Malformed, None, Ids };

// Four lines: all "-" (none), or all ids; fewer lines or a mix is malformed.
Group read_group(TextLines& lines, std::optional<std::array<BlobId, 4>>& out) {
  std::array<std::string_view, 4> texts;
  for (auto& t : texts) {
    auto line = lines.next();
    if (!line) return Group::Malformed;
    t = *line;
  }
  bool all_dash = true;
  for (auto t : texts) all_dash = all_dash && t == "-";
  if (all_dash) {
    out.reset();
    return Group::None;
  }
  std::array<std::optional<BlobId>, 4> ids;
  // A mix ends here: with three ids and one "-", the "-" is not 64 characters long and fails. The
  // output is written only after all four have parsed.
  for (std::size_t i = 0; i < 4; ++i) {
    ids[i] = BlobId::from_hex(texts[i]);
    if (!ids[i]) return Group::Malformed;
  }
  out = std::array<BlobId, 4>{std::move(*ids[0]), std::move(*ids[1]), std::move(*ids[2]), std::move(*ids[3])};
  return Group::Ids;
}

}  // namespace

std::string parse_field(std::string_view line) {
  if (line == "-") return {};
  return std::string(line);
}

std::optional<DbRoot> DbRoot::decode(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!vornix_core::is_valid_utf8(text)) return std::nullopt;
  TextLines lines(text);
  DbRoot root;

  auto first = lines.next();
  if (!first) return std::nullopt;
  std::optional<std::string_view> word_line = first;
  // With "vornix-root-v5" the version is 5 and the first number is on the next line. Without the
  // header this line is itself that number and the version stays 1.
  if (first->size() >= kHeader.size() && first->starts_with(kHeader)) {
    auto version = parse_u32(first->substr(kHeader.size()));
    if (!version) return std::nullopt;
    root.version = *version;
    word_line = lines.next();
  }
  auto word_1 = word_line ? parse_u64(*word_line) : std::nullopt;
  if (!word_1) return std::nullopt;
  root.word_1 = *word_1;

  auto basis_line = lines.next();
  auto basis_t = basis_line ? parse_u64(*basis_line) : std::nullopt;
  if (!basis_t) return std::nullopt;
  root.basis_t = *basis_t;

  if (read_group(lines, root.current_roots) == Group::Malformed) return std::nullopt;

  // The lenient fields: a missing or unparsable line keeps the default.
  if (auto l = lines.next()) root.text_1 = parse_field(*l);
  // A line that does not parse still uses up its place, so the fields after it stay aligned.
  if (auto l = lines.next()) root.int_1 = parse_i64(*l).value_or(root.int_1);
  if (auto l = lines.next()) root.text_2 = parse_field(*l);
  if (auto l = lines.next()) root.next_user = parse_u64(*l).value_or(root.next_user);
  if (auto l = lines.next()) root.int_2 = parse_i64(*l).value_or(root.int_2);
  if (auto l = lines.next()) root.word_2 = parse_u64(*l).value_or(root.word_2);

  // A version 4 record may end here, without history roots. From version 5 on, or when lines
  // remain, a full second group is required.
  if (lines.at_end() && root.version < kHistoryRequired) return root;
  if (read_group(lines, root.history_roots) == Group::Malformed) return std::nullopt;
  return root;
}

}  // namespace vornix_store
