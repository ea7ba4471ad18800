/*
 * Decodes hand-written database root records and checks the fields that come out, or that nothing
 * does. A record is text with one field a line: an optional version header, two required numbers,
 * four lines of current roots, six lenient fields and four lines of history roots. The tests join
 * these from the shared pieces below, so changing a piece changes what several tests expect.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/db_root.h"

namespace vornix_store {
namespace {

// The span only borrows the bytes of `text`. Callers pass temporaries and read the fields
// afterwards, so the decoded record must not point into them.
std::optional<DbRoot> decode(const std::string& text) {
  return DbRoot::decode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

const std::string kA(64, 'a');
const std::string kB(64, 'B');
const std::string kDashes = "-\n-\n-\n-\n";
// In order text_1, int_1, text_2, next_user, int_2 and word_2; the lone dash leaves text_2 empty.
const std::string kLenient = "t1\n-5\n-\n99\n-7\n3\n";

TEST(DbRoot, MinimalRecordTakesEveryDefault) {
  auto root = decode("7\n42\n" + kDashes);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->version, 1u);
  EXPECT_EQ(root->word_1, 7u);
  EXPECT_EQ(root->basis_t, 42u);
  EXPECT_FALSE(root->current_roots);
  EXPECT_EQ(root->text_1, "");
  EXPECT_EQ(root->int_1, 0);
  EXPECT_EQ(root->text_2, "");
  EXPECT_EQ(root->next_user, 0u);
  EXPECT_EQ(root->int_2, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(root->word_2, 0u);
  EXPECT_FALSE(root->history_roots);
}

TEST(DbRoot, FullRecordWithHeaderAndRoots) {
  std::string ids = kA + "\n" + kB + "\n" + kA + "\n" + kB + "\n";
  // CRLF and LF may mix in one record, and a line after the history roots does not spoil it.
  auto root = decode("vornix-root-v5\r\n1\r\n2\r\n" + ids + kLenient + ids + "ignored\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->version, 5u);
  EXPECT_EQ(root->word_1, 1u);
  EXPECT_EQ(root->basis_t, 2u);
  ASSERT_TRUE(root->current_roots);
  EXPECT_EQ((*root->current_roots)[0].text(), kA);
  EXPECT_EQ((*root->current_roots)[1].text(), kB);  // upper case kept
  EXPECT_EQ(root->text_1, "t1");
  EXPECT_EQ(root->int_1, -5);
  EXPECT_EQ(root->text_2, "");
  EXPECT_EQ(root->next_user, 99u);
  EXPECT_EQ(root->int_2, -7);
  EXPECT_EQ(root->word_2, 3u);
  ASSERT_TRUE(root->history_roots);
  EXPECT_EQ((*root->history_roots)[3].text(), kB);
}

TEST(DbRoot, CrLfDecodesLikeLf) {
  auto lf = decode("7\n42\n" + kDashes + kLenient);
  // The last field has no line end and must still be read as 3.
  std::string crlf_text = "7\r\n42\r\n-\r\n-\r\n-\r\n-\r\nt1\r\n-5\r\n-\r\n99\r\n-7\r\n3";
  auto crlf = decode(crlf_text);
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(crlf->text_1, lf->text_1);
  EXPECT_EQ(crlf->next_user, 99u);
  EXPECT_EQ(crlf->word_2, 3u);
}

TEST(DbRoot, LenientFieldsFallBackToDefaults) {
  // None of these fails the record: nope gives int_1 0, abc gives next_user 0, the blank after 12
  // sends int_2 to its minimum, and -1 leaves word_2 at 0.
  auto root = decode("7\n42\n" + kDashes + "x\nnope\ny\nabc\n12 \n-1\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text_1, "x");
  EXPECT_EQ(root->int_1, 0);
  EXPECT_EQ(root->next_user, 0u);
  EXPECT_EQ(root->int_2, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(root->word_2, 0u);
}

TEST(DbRoot, MalformedRecords) {
  const std::string ids = kA + "\n" + kA + "\n" + kA + "\n" + kA + "\n";
  struct Case {
    std::string name;
    std::string text;
  };
  // Version 5 needs its four history lines and version 1 may leave them out, but a group of two
  // fails in both. Dashes mixed with an id are refused as well.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not UTF-8", "7\n42\n" + kDashes + "\xff\n"},
      {"header without version", "vornix-root-v\n7\n42\n" + kDashes},
      {"header with bad version", "vornix-root-vx\n7\n42\n" + kDashes},
      {"header version too wide", "vornix-root-v4294967296\n7\n42\n" + kDashes},
      {"header only", "vornix-root-v1\n"},
      {"bad word_1", "x\n42\n" + kDashes},
      {"missing basis", "7\n"},
      {"negative basis", "7\n-42\n" + kDashes},
      {"basis with blank", "7\n42 \n" + kDashes},
      {"empty basis", "7\n\n" + kDashes},
      {"three roots lines", "7\n42\n-\n-\n-\n"},
      {"mixed dash and id", "7\n42\n-\n-\n-\n" + kA + "\n"},
      {"short id", "7\n42\n" + std::string(63, 'a') + "\n" + kA + "\n" + kA + "\n" + kA + "\n"},
      {"version 5 without history", "vornix-root-v5\n7\n42\n" + kDashes},
      {"version 5 lenient but no history", "vornix-root-v5\n7\n42\n" + kDashes + kLenient},
      {"two history lines v1", "7\n42\n" + kDashes + kLenient + "-\n-\n"},
      {"two history lines v5", "vornix-root-v5\n7\n42\n" + ids + kLenient + "-\n-\n"},
      {"bad history id", "7\n42\n" + kDashes + kLenient + "-\n-\n-\nzz\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.text)) << c.name;
}

TEST(DbRoot, SignedAndPlusForms) {
  auto plus = decode("7\n+42\n" + kDashes);
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->basis_t, 42u);
  // Four dashes satisfy version 5's need for history lines, yet history_roots stays empty.
  auto v5 = decode("vornix-root-v5\n7\n42\n" + kDashes + kLenient + kDashes);
  ASSERT_TRUE(v5);
  EXPECT_FALSE(v5->history_roots);
  auto v0 = decode("vornix-root-v0\n7\n42\n" + kDashes);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0u);
}

TEST(DbRoot, ParseField) {
  EXPECT_EQ(parse_field(""), "");
  EXPECT_EQ(parse_field("-"), "");
  EXPECT_EQ(parse_field("--"), "--");
  EXPECT_EQ(parse_field(" x "), " x ");
}

}  // namespace
}  // namespace vornix_store
