/*
 * Turns the text form of a key manifest into checked structures, and those into usable keys.
 * decode walks the lines once in a fixed order: header with version, key-encryption key id, a
 * count and its storage keys, a count and its class keys, then the end. Small readers turn one
 * line into one entry, and the first failure goes up to the caller. validate then applies the
 * rules that span several entries, and unwrap_storage_keys builds its map on the distinct epochs
 * those rules ensure.
 */
#include "store/key_manifest.h"

#include "core/text.h"
#include "store/decimal.h"
#include "store/text_lines.h"

namespace vornix_store::key_manifest {
namespace {

// The version follows with no separator: in "vornix-keys-v1" the text after these 13 characters is
// "1".
constexpr std::string_view kHeader = "vornix-keys-v";
constexpr std::string_view kAlgorithm = "aes-256";
// read_storage_key indexes fields 0 to 7, so this number and those indexes must change together.
constexpr std::size_t kStorageKeyFields = 8;

std::unexpected<StoreError> fail(std::string message) { return std::unexpected(invalid(std::move(message))); }

std::unexpected<StoreError> empty_identity() {
  return std::unexpected(StoreError(StoreError::KeyUnavailable{vornix_crypt::KeyError::EmptyIdentity{}}));
}

// Fields separated by single spaces; two spaces make an empty field. At most `limit` fields: the
// last one takes the rest of the line.
std::vector<std::string_view> split(std::string_view line, std::size_t limit) {
  // With limit 3, "7 2 a b" gives "7", "2" and "a b". An empty line still gives one empty field,
  // so the result is never empty. The views point into the line and own nothing.
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < limit) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) break;
    fields.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  fields.push_back(line);
  return fields;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

StoreResult<StorageKey> read_storage_key(std::optional<std::string_view> line) {
  if (!line) return fail("truncated storage key");
  // One more than the fields, so a ninth field is seen.
  auto f = split(*line, kStorageKeyFields + 1);
  if (f.size() < kStorageKeyFields) return fail("truncated storage key");
  StorageKey key;
  auto epoch = parse_u32(f[0]);
  if (!epoch) return fail("invalid storage-key epoch");
  auto kek_epoch = parse_u32(f[1]);
  if (!kek_epoch) return fail("invalid KEK epoch");
  if (f[2] != kAlgorithm) return std::unexpected(StoreError::UnsupportedAlgorithm{std::string(f[2])});
  auto state = parse_state(f[3]);
  if (!state) return fail("invalid storage-key state");
  auto timestamp = parse_i64(f[4]);
  if (!timestamp) return fail("invalid storage-key timestamp");
  auto basis = parse_u64(f[5]);
  if (!basis) return fail("invalid storage-key basis");
  auto live = parse_u64(f[6]);
  if (!live) return fail("invalid live-object count");
  auto wrapped = unhex(f[7]);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // Checked last, so a bad value in the first eight fields is reported ahead of the surplus. The
  // ninth field holds the whole rest of the line, which keeps the wrapped key in f[7] free of it.
  if (f.size() > kStorageKeyFields) return fail("trailing storage-key field");
  return StorageKey{*epoch, *kek_epoch, *state, *timestamp, *basis, *live, std::move(*wrapped)};
}

StoreResult<ProtectionClassKey> read_class_key(std::optional<std::string_view> line) {
  if (!line) return fail("truncated class key");
  // A limit of 3 gives the key id the rest of the line, including spaces.
  auto f = split(*line, 3);
  if (f.size() < 3) return fail("truncated class key");
  auto class_id = parse_u64(f[0]);
  if (!class_id) return fail("invalid class id");
  auto epoch = parse_u32(f[1]);
  if (!epoch) return fail("invalid class epoch");
  auto key_id = vornix_crypt::KeyId::make(std::string(f[2]));
  if (!key_id) return empty_identity();
  return ProtectionClassKey{vornix_core::EntityId(*class_id), *epoch, std::move(*key_id)};
}

}  // namespace

std::string keys_root_name(std::string_view database) { return "keys:" + std::string(database); }

std::optional<StorageKeyState> parse_state(std::string_view text) noexcept {
  if (text == "active") return StorageKeyState::Active;
  if (text == "retiring") return StorageKeyState::Retiring;
  if (text == "retired") return StorageKeyState::Retired;
  return std::nullopt;
}

StoreError invalid(std::string message) { return StoreError::InvalidKeyManifest{std::move(message)}; }

StoreResult<std::uint64_t> parse_count(std::optional<std::string_view> line) {
  auto count = line ? parse_u64(*line) : std::nullopt;
  if (!count) return fail("missing entry count");
  return *count;
}

StoreResult<std::vector<std::uint8_t>> unhex(std::string_view text) {
  // The loop reads text[i + 1] for each even i, so an odd length would take the last read past the
  // end. Empty text gives an empty vector, not an error.
  if (text.size() % 2 != 0) return fail("wrapped key is not hex");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("wrapped key is not hex");
    // The first digit of a pair is the high one: "1aF0" gives 1*16+10 = 26 and 15*16+0 = 240.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

StoreResult<KeyManifest> KeyManifest::decode(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!vornix_core::is_valid_utf8(text)) return fail("manifest is not UTF-8");
  TextLines lines(text);

  auto header = lines.next();
  if (!header || header->size() < kHeader.size() || !header->starts_with(kHeader)) {
    return fail("missing manifest header");
  }
  auto version = parse_u32(header->substr(kHeader.size()));
  if (!version) return fail("missing manifest header");
  // Tested before another line is read, so a newer layout is reported as too new rather than as a
  // malformed entry.
  if (*version > kSupportedFormat) return std::unexpected(StoreError::KeyManifestTooNew{*version, kSupportedFormat});

  auto kek_line = lines.next();
  if (!kek_line) return fail("missing key-encryption key");
  auto kek_id = vornix_crypt::KeyId::make(std::string(*kek_line));
  if (!kek_id) return empty_identity();

  KeyManifest manifest{*version, std::move(*kek_id), {}, {}};
  // Counts come from the file: entries are appended as they are read, never reserved.
  auto storage_count = parse_count(lines.next());
  if (!storage_count) return std::unexpected(std::move(storage_count.error()));
  // A count larger than the number of lines left ends the loop at the first absent line with
  // "truncated storage key".
  for (std::uint64_t i = 0; i < *storage_count; ++i) {
    auto key = read_storage_key(lines.next());
    if (!key) return std::unexpected(std::move(key.error()));
    manifest.storage_keys.push_back(std::move(*key));
  }
  auto class_count = parse_count(lines.next());
  if (!class_count) return std::unexpected(std::move(class_count.error()));
  for (std::uint64_t i = 0; i < *class_count; ++i) {
    auto key = read_class_key(lines.next());
    if (!key) return std::unexpected(std::move(key.error()));
    manifest.class_keys.push_back(std::move(*key));
  }
  if (lines.next()) return fail("trailing content after the class entries");
  if (auto ok = manifest.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return manifest;
}

StoreResult<void> KeyManifest::validate() const {
  // Starting at 1 pairs each entry with the one before it and skips lists of zero or one entry.
  // Epochs 1, 2, 2 fail at i = 2. Equal bases pass; only a falling one fails.
  for (std::size_t i = 1; i < storage_keys.size(); ++i) {
    if (storage_keys[i].epoch <= storage_keys[i - 1].epoch) return fail("storage-key epochs are not strictly ascending");
    if (storage_keys[i].basis < storage_keys[i - 1].basis) return fail("storage-key epochs are not ordered in t");
  }
  for (std::size_t i = 1; i < class_keys.size(); ++i) {
    if (class_keys[i].class_id <= class_keys[i - 1].class_id) return fail("class entries are not strictly ascending");
  }
  // A manifest without storage keys is valid, so the active count matters only when there are
  // some. Each comparison below adds 1 or 0.
  if (!storage_keys.empty()) {
    std::size_t active = 0;
    for (const auto& key : storage_keys) active += key.state == StorageKeyState::Active;
    if (active == 0) return fail("no active storage-key epoch");
    if (active > 1) return fail("more than one active storage-key epoch");
  }
  return {};
}

vornix_runtime::Task<StoreResult<std::map<std::uint32_t, vornix_crypt::SecretKey>>> KeyManifest::unwrap_storage_keys(
    std::shared_ptr<vornix_crypt::Keyring> keyring) const {
  std::map<std::uint32_t, vornix_crypt::SecretKey> keys;
  // Keys are unwrapped one at a time in line order, so the error returned belongs to the earliest
  // failing entry. The keyring pointer is taken by value and so keeps the keyring alive across
  // suspensions.
  for (const auto& entry : storage_keys) {
    // The call is built outside the co_await: g++ 12 may destroy temporaries there twice.
    auto unwrap = keyring->unwrap_storage_key(kek_id, entry.kek_epoch, entry.wrapped);
    auto key = co_await std::move(unwrap);
    // Returning drops (and so wipes) the keys gathered so far.
    if (!key) co_return std::unexpected(StoreError::KeyUnavailable{std::move(key.error())});
    // After validate the epochs are distinct; in a manifest that skipped it, a repeated epoch
    // would keep the later key.
    keys.insert_or_assign(entry.epoch, std::move(*key));
  }
  co_return keys;
}

}  // namespace vornix_store::key_manifest
