/*
 * Checks two decoders over hand-built byte strings: one reads an index manifest, a magic line
 * followed by one child id per line, and the other reads a segment as keys that each follow an
 * eight-byte big-endian length. The byte helpers build the inputs, and tables of cases pair each
 * input with its keys, ids or exact error text. Malformed input has to come back as an I/O store
 * error, not as a partial result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/snapshot.h"

namespace vornix_store::snapshot {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fills from the last byte backwards, taking the low eight bits and shifting n down each round, so
// 5 becomes seven zero bytes and then 5.
Bytes be64(std::uint64_t n) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 24 characters long, so the 23-character prefix tested below lacks just the final 1.
const std::string kMagic = "vornix-index-manifest-v1";

TEST(IndexManifest, IsManifestLooksOnlyAtTheMagic) {
  EXPECT_TRUE(is_index_manifest(bytes(kMagic)));
  EXPECT_TRUE(is_index_manifest(bytes(kMagic + "garbage\xff")));
  EXPECT_FALSE(is_index_manifest(bytes(kMagic.substr(0, 23))));
  EXPECT_FALSE(is_index_manifest(bytes("")));
  EXPECT_FALSE(is_index_manifest(bytes("vornix-index-manifest-v2")));
}

TEST(IndexManifest, Decodes) {
  const std::string a(64, 'a'), b(64, 'B');
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  // A line end after the magic or after the last id adds no empty id, and \r\n ends a line as \n
  // does. The upper-case id has to come back in its own case.
  const std::vector<Case> cases = {
      {kMagic, {}},
      {kMagic + "\n", {}},
      {kMagic + "\r\n" + a, {a}},
      {kMagic + "\n" + a + "\n" + b + "\n", {a, b}},
  };
  for (const auto& c : cases) {
    auto ids = decode_index_manifest(bytes(c.text));
    ASSERT_TRUE(ids) << c.text << ": " << ids.error().to_string();
    std::vector<std::string> texts;
    for (const auto& id : *ids) texts.push_back(id.text());
    EXPECT_EQ(texts, c.ids) << c.text;
  }
}

TEST(IndexManifest, Errors) {
  const std::string a(64, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  // The first line must equal the magic exactly, so a trailing space or x fails here although the
  // prefix check alone would accept it. A blank line counts as an invalid id, before an id or
  // after the last one. The g case is still 64 characters long, so its last digit alone is at
  // fault.
  const std::vector<Case> cases = {
      {"", "store I/O failed: malformed index manifest: missing magic"},
      {kMagic + " \n" + a, "store I/O failed: malformed index manifest: missing magic"},
      {"vornix-index-manifest-v1x", "store I/O failed: malformed index manifest: missing magic"},
      {kMagic + "\n" + a + "\xff", "store I/O failed: malformed index manifest: not UTF-8"},
      {kMagic + "\n\n" + a, "store I/O failed: malformed index manifest: invalid child id"},
      {kMagic + "\n" + a + "\n\n", "store I/O failed: malformed index manifest: invalid child id"},
      {kMagic + "\n " + a, "store I/O failed: malformed index manifest: invalid child id"},
      {kMagic + "\n" + a.substr(1) + "g", "store I/O failed: malformed index manifest: invalid child id"},
  };
  for (const auto& c : cases) {
    auto r = decode_index_manifest(bytes(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    ASSERT_TRUE(r.error().is<StoreError::Io>());
    EXPECT_EQ(r.error().get_if<StoreError::Io>()->error.kind, IoErrorKind::Other);
  }
}

TEST(SegmentKeys, Decodes) {
  struct Case {
    std::string name;
    Bytes blob;
    std::vector<Bytes> keys;
  };
  const std::vector<Case> cases = {
      {"empty blob", {}, {}},
      {"one empty key", be64(0), {{}}},
      {"3 then 0", cat({be64(3), {1, 2, 3}, be64(0)}), {{1, 2, 3}, {}}},
  };
  for (const auto& c : cases) {
    auto keys = decode_segment_keys(c.blob);
    ASSERT_TRUE(keys) << c.name;
    EXPECT_EQ(*keys, c.keys) << c.name;
  }
}

TEST(SegmentKeys, Truncated) {
  struct Case {
    std::string name;
    Bytes blob;
  };
  // A length has to be compared with the bytes that remain. In the 2^64-8 case the data starts at
  // offset 8, and 8 + (2^64-8) wraps to 0, so a check on the sum would pass. In the last case one
  // good nine-byte record comes first, yet the whole decode fails.
  const std::vector<Case> cases = {
      {"seven zero bytes", Bytes(7, 0)},
      {"length 5, four bytes", cat({be64(5), {1, 2, 3, 4}})},
      {"length 2^64-1, nothing", be64(~std::uint64_t{0})},
      {"length 2^64-8, eight bytes", cat({be64(~std::uint64_t{0} - 7), Bytes(8, 0)})},
      {"good record, short length", cat({be64(1), {9}, Bytes(3, 0)})},
  };
  for (const auto& c : cases) {
    auto keys = decode_segment_keys(c.blob);
    ASSERT_FALSE(keys) << c.name;
    EXPECT_EQ(keys.error().to_string(), "store I/O failed: truncated segment") << c.name;
  }
}

}  // namespace
}  // namespace vornix_store::snapshot
