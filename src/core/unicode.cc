/*
 * Classifies characters and changes case by binary search in the included tables, which must be
 * sorted by code point, with ranges that do not overlap. change_case drives the mapping: it
 * handles ASCII by arithmetic, looks other characters up, and for a capital sigma scans the text
 * on both sides.
 */
#include "core/unicode.h"

#include "core/text.h"

#include <algorithm>
#include <span>

namespace vornix_core {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct CaseMapping {
  char32_t cp;
  const char* utf8;
};

#include "core/unicode_tables.inc"

// The last range starting at or before cp is the only one that can hold it. With ranges 10-20 and
// 30-40, 25 finds 10-20 and fails on its end.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

// Null means the character has no entry and stays as it is. The result is text, since one
// character may map to several.
const char* mapping_of(std::span<const CaseMapping> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const CaseMapping& m, char32_t c) { return m.cp < c; });
  return it != table.end() && it->cp == cp ? it->utf8 : nullptr;
}

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char kFinalSigma[] = "\xcf\x82";

// Case-ignorable characters are skipped even where they are also cased; a malformed sequence ends
// the look-around like the end of the text.
bool cased_letter_after(std::string_view s, std::size_t i) {
  char32_t cp;
  for (std::size_t n; i < s.size() && (n = decode_utf8(s, i, cp)) != 0; i += n) {
    if (in_ranges(kCaseIgnorable, cp)) continue;
    return in_ranges(kCased, cp);
  }
  return false;
}

// The well-formed code point that ends just before s[end], with its start; false when there is
// none.
bool code_point_before(std::string_view s, std::size_t end, std::size_t& start, char32_t& cp) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    // The decoded length must match exactly: for 'a' followed by a stray 0x82, trying two bytes
    // decodes only the 'a', so no code point ends there.
    if (decode_utf8(s, end - len, cp) == len) {
      start = end - len;
      return true;
    }
  }
  return false;
}

bool cased_letter_before(std::string_view s, std::size_t i) {
  char32_t cp;
  for (std::size_t start; code_point_before(s, i, start, cp); i = start) {
    if (in_ranges(kCaseIgnorable, cp)) continue;
    return in_ranges(kCased, cp);
  }
  return false;
}

template <bool kUpper>
std::string change_case(std::string_view s) {
  std::string out;
  // Only a starting size, as a mapping can be longer than its source.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kUpper && c >= 'a' && c <= 'z') c -= 'a' - 'A';
      if (!kUpper && c >= 'A' && c <= 'Z') c += 'a' - 'A';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // Copies one bad byte and retries at the next, so valid characters after it are still
      // mapped.
      out += s[i++];
      continue;
    }
    // Must come before the table lookup, which knows no context. The last sigma of "ΟΔΟΣ" has a
    // letter before it and none after, so it takes the final form; a lone sigma goes to the table.
    if (!kUpper && cp == kCapitalSigma && cased_letter_before(s, i) &&
        !cased_letter_after(s, i + n)) {
      out += kFinalSigma;
    } else if (const char* m = mapping_of(kUpper ? std::span<const CaseMapping>(kUpperCase)
                                                 : std::span<const CaseMapping>(kLowerCase),
                                          cp)) {
      out += m;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string_view unicode_version() noexcept { return kUnicodeVersion; }

bool is_escaped_in_strings(char32_t cp) noexcept { return in_ranges(kEscapedInStrings, cp); }

std::string to_upper_case(std::string_view utf8) { return change_case<true>(utf8); }
std::string to_lower_case(std::string_view utf8) { return change_case<false>(utf8); }

}  // namespace vornix_core
