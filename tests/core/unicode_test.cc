// The generated tables against the ICU they were generated from: every code point, and texts built
// around the final-sigma rule and malformed bytes.
#include "core/unicode.h"

#include <gtest/gtest.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

namespace vornix_core {
namespace {

std::string utf8_of(char32_t cp) {
  char buf[4];
  int32_t n = 0;
  [[maybe_unused]] UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(cp), error);
  return std::string(buf, static_cast<std::size_t>(n));
}

template <bool kUpper>
std::string icu_mapped(const std::string& s) {
  std::string out(s.size() * 3 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  auto length = static_cast<int32_t>(s.size());
  auto capacity = static_cast<int32_t>(out.size());
  int32_t n = kUpper ? icu::CaseMap::utf8ToUpper("", 0, s.data(), length, out.data(), capacity,
                                                 nullptr, status)
                     : icu::CaseMap::utf8ToLower("", 0, s.data(), length, out.data(), capacity,
                                                 nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool icu_escaped(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (c == 0x20) return false;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

TEST(Unicode, EveryCodePointAgreesWithIcu) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char v[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, v);
  EXPECT_EQ(unicode_version(), v);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_escaped_in_strings(cp), icu_escaped(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s = utf8_of(cp);
    ASSERT_EQ(to_upper_case(s), icu_mapped<true>(s)) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(to_lower_case(s), icu_mapped<false>(s)) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Unicode, KnownMappings) {
  struct Case {
    std::string in, upper, lower;
  };
  const std::vector<Case> cases = {
      {"straße", "STRASSE", "straße"},
      {"ΟΔΟΣ", "ΟΔΟΣ", "οδος"},                // final sigma
      {"Σ", "Σ", "σ"},                         // alone: not final
      {"ΑΣ'Β", "ΑΣ'Β", "ασ'β"},                // an apostrophe is skipped, a letter follows
      {"ΑΣ'", "ΑΣ'", "ας'"},
      {"İ", "İ", "i\u0307"},                   // no Turkish rule
      {"ﬃ", "FFI", "ﬃ"},
      {"\xff" "a\xce", "\xff" "A\xce", "\xff" "a\xce"},  // malformed bytes copied unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper_case(c.in), c.upper) << c.in;
    EXPECT_EQ(to_lower_case(c.in), c.lower) << c.in;
  }
}

// Texts of sigmas, cased and case-ignorable characters, caseless letters and malformed bytes, so that
// every branch of the look-around meets ICU's.
TEST(Unicode, RandomTextsAgreeWithIcu) {
  const std::vector<std::string> fragments = {
      "\xce\xa3", "\xcf\x83", "A",  "a",  "'",  ".",  " ", "\xcc\x81" /* U+0301 */,
      "\xc2\xad" /* soft hyphen */, "\xca\xb0" /* U+02B0, cased and ignorable */,
      "\xe3\x81\x82" /* caseless kana */, "\xf0\x90\x90\x80" /* Deseret capital */, "\xff", "\x80",
      "\xe2\x82", "\xce", "1", "\xc3\x9f"};
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) s += fragments[rng() % fragments.size()];
    ASSERT_EQ(to_upper_case(s), icu_mapped<true>(s)) << testing::PrintToString(s);
    ASSERT_EQ(to_lower_case(s), icu_mapped<false>(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace vornix_core
