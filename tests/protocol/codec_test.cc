// The EDN codec: the byte examples, the reader's edge cases, the depth bound and a round-trip
// property over generated values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "support/wire_writers.h"

namespace vornix_protocol {
namespace {

using vornix_test::Bytes;
using vornix_test::hex_bytes;
using vornix_test::to_hex;

Edn kw(std::string_view text) { return Edn::keyword(text); }
Edn vec(Edn::Items items) { return Edn::make_vector(std::move(items)); }

// Either the decoded value's EDN text or the error's text.
std::string outcome(const Bytes& bytes) {
  auto v = decode_edn(bytes);
  return v ? v->to_string() : "error: " + v.error().to_string();
}

TEST(Codec, EncodingExamples) {
  struct Case {
    Edn value;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {Edn(), "00"},
      {vec({}), "A1 00"},
      {Edn::make_long(-1), "20 01"},
      {Edn::make_long(1), "20 02"},
      {Edn::make_long(64), "20 80 01"},
      {Edn::make_double(1.0), "30 BF F0 00 00 00 00 00 00"},
      {Edn::make_double(-1.0), "30 40 0F FF FF FF FF FF FF"},
      {vec({kw("a"), Edn::make_str("a"), kw("a")}), "A1 03 61 00 01 61 71 01 61 01"},
      {Edn::make_bool(true), "10 01"},
      {Edn::make_symbol("?e"), "A5 00 02 3F 65"},
      {Edn::make_tagged("inst", Edn::make_long(0)), "A4 00 04 69 6E 73 74 20 00"},
      {kw("db/ident"), "61 00 08 64 62 2F 69 64 65 6E 74"},
      {Edn::make_list({Edn()}), "A0 01 00"},
      {Edn::make_set({Edn::make_long(0)}), "A3 01 20 00"},
      // Stored order, not sorted: the writer leaves that to whoever built the value.
      {Edn::make_map({{kw("b"), Edn()}, {kw("a"), Edn()}}), "A2 02 61 00 01 62 00 61 00 01 61 00"},
      {Edn::make_long(INT64_MIN), "20 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_edn(c.value)), c.hex) << c.value.to_string();
  }
}

TEST(Codec, DecodeEdgeCases) {
  struct Case {
    std::string hex;
    std::string expected;  // EDN text, or "error: " and the message
  };
  const std::vector<Case> cases = {
      {"", "error: truncated wire payload"},
      {"30 00 00 00 00 00 00 00", "error: truncated wire payload"},
      {"00 00", "error: trailing bytes after wire payload"},
      {"40 00", "error: unknown wire tag 0x40"},
      {"FF", "error: unknown wire tag 0xff"},
      {"05", "error: unknown wire tag 0x5"},
      {"A6", "error: unknown wire tag 0xa6"},
      {"71 02", "error: invalid intern reference 2"},
      {"71 00 02 C3 28", "error: invalid UTF-8 string"},
      {"71 00 02 C0 80", "error: invalid UTF-8 string"},            // overlong
      {"71 00 03 ED A0 80", "error: invalid UTF-8 string"},         // surrogate
      {"71 00 04 F4 90 80 80", "error: invalid UTF-8 string"},      // above U+10FFFF
      {"71 00 05 61 62", "error: truncated wire payload"},
      {"20 FF FF FF FF FF FF FF FF FF FF", "error: wire length out of range"},
      {"20 80 80 80 80 80 80 80 80 80 7F", "4611686018427387904"},  // the tenth byte adds bit 63 only
      {"20 80", "error: truncated wire payload"},
      {"10 02", "true"},
      {"10 00", "false"},
      {"10", "error: truncated wire payload"},
      {"A2 03 61 00 01 62 20 02 61 00 01 61 20 04 61 01 20 06", "{:a 2, :b 1, :b 3}"},
      {"A3 03 20 06 20 02 20 06", "#{1 3}"},
      {"A1 FF FF FF FF 0F", "error: truncated wire payload"},  // a huge count with nothing behind it
      {"A2 FF FF FF FF 0F 00", "error: truncated wire payload"},
      {"A4 00 01 78 A1 01 71 00 00", "#x [\"\"]"},
      {"A4 00 01 78", "error: truncated wire payload"},
      // The same text sent as new twice takes two ids.
      {"A1 03 71 00 01 61 71 00 01 61 71 02", "[\"a\" \"a\" \"a\"]"},
      {"A1 02 71 00 01 61 71 03", "error: invalid intern reference 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(hex_bytes(c.hex)), c.expected) << c.hex;
  }
}

TEST(Codec, MapsKeepRepeatedKeysInWireOrder) {
  // {:b 1, :a 2, :b 3}: the two :b pairs keep their order after the stable sort.
  auto v = decode_edn(hex_bytes("A2 03 61 00 01 62 20 02 61 00 01 61 20 04 61 01 20 06"));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->pairs().size(), 3u);
  EXPECT_EQ(v->pairs()[1].second, Edn::make_long(1));
  EXPECT_EQ(v->pairs()[2].second, Edn::make_long(3));
}

TEST(Codec, KeywordTextSplitsAtTheFirstInnerSlash) {
  struct Case {
    std::string text;
    std::optional<std::string> ns;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"a/b", "a", "b"}, {"x/y/z", "x", "y/z"}, {"/a", std::nullopt, "/a"},
      {"a/", std::nullopt, "a/"}, {"a", std::nullopt, "a"},
  };
  for (const auto& c : cases) {
    Bytes bytes{tag::kKeyword, 0, static_cast<std::uint8_t>(c.text.size())};
    bytes.insert(bytes.end(), c.text.begin(), c.text.end());
    auto v = decode_edn(bytes);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_keyword().ns, c.ns) << c.text;
    EXPECT_EQ(v->as_keyword().name, c.name) << c.text;
  }
  // A name holding a slash does not survive the trip: it is read back with a namespace.
  auto back = decode_edn(encode_edn(Edn::make_keyword({std::nullopt, "a/b"})));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_keyword().ns, "a");
}

TEST(Codec, DoublesKeepTheirBits) {
  const std::uint64_t patterns[] = {
      0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
      0x7FF8000000000001, 0xFFF8000000000ABC, 0x0000000000000001, 0x3FF0000000000000,
  };
  for (std::uint64_t bits : patterns) {
    auto v = decode_edn(encode_edn(Edn::make_double(std::bit_cast<double>(bits))));
    ASSERT_TRUE(v);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_double()), bits) << std::hex << bits;
  }
}

Bytes nested(std::uint8_t open, std::size_t depth, const Bytes& leaf) {
  Bytes out;
  for (std::size_t i = 0; i < depth; ++i) {
    out.push_back(open);
    if (open == tag::kTagged) {
      // Tag "t": new text on the first level, id 1 after that.
      if (i == 0) {
        out.insert(out.end(), {0, 1, 't'});
      } else {
        out.push_back(1);
      }
    } else {
      out.push_back(1);  // one element
    }
  }
  out.insert(out.end(), leaf.begin(), leaf.end());
  return out;
}

TEST(Codec, NestingIsBoundedAtMaxDepth) {
  for (std::uint8_t open : {tag::kVector, tag::kList, tag::kSet, tag::kTagged}) {
    auto ok = decode_edn(nested(open, kMaxDepth, {tag::kNil}));
    EXPECT_TRUE(ok) << int(open) << ": " << ok.error().to_string();
    auto deep = decode_edn(nested(open, kMaxDepth + 1, {tag::kNil}));
    ASSERT_FALSE(deep) << int(open);
    EXPECT_EQ(deep.error(), CodecError::length_out_of_range());
  }
  // Maps nest through their keys.
  Bytes map_nest;
  for (std::size_t i = 0; i < kMaxDepth + 1; ++i) map_nest.insert(map_nest.end(), {tag::kMap, 1});
  map_nest.insert(map_nest.end(), {tag::kNil, tag::kNil});
  EXPECT_EQ(decode_edn(map_nest).error(), CodecError::length_out_of_range());
}

TEST(Codec, HostileDepthIsRefusedNotCrashedOn) {
  auto v = decode_edn(nested(tag::kVector, 100000, {tag::kNil}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "wire length out of range");
  // Truncated as well as deep: the depth bound is met first.
  EXPECT_EQ(decode_edn(nested(tag::kTagged, 100000, {})).error(), CodecError::length_out_of_range());
}

TEST(Codec, EncodingADeepValueBuiltInMemoryDoesNotRecurse) {
  Edn v;
  for (int i = 0; i < 100000; ++i) {
    Edn::Items one;
    one.push_back(std::move(v));  // an initializer list would copy the whole chain
    v = vec(std::move(one));
  }
  Bytes bytes = encode_edn(v);
  EXPECT_EQ(bytes.size(), 2u * 100000 + 1);
  EXPECT_EQ(decode_edn(bytes).error(), CodecError::length_out_of_range());
}

// ---- round-trip property ----

class Generator {
 public:
  // A raw generator also makes what only a value built in memory can hold: maps and sets in any
  // order with repeats, keyword parts with slashes or empty, texts that are not UTF-8, and chains
  // of nesting around the codec's depth bound.
  explicit Generator(std::uint64_t seed, bool raw = false) : rng_(seed), raw_(raw) {}

  // A normal value: maps sorted by key, sets sorted without repeats, keyword parts without slashes.
  Edn value(int depth) {
    if (raw_ && depth == 4 && pick(20) == 0) {
      Edn v = value(0);
      for (std::size_t n = kMaxDepth - 2 + pick(5); n > 0; --n) {
        Edn::Items one;
        one.push_back(std::move(v));
        v = Edn::make_vector(std::move(one));
      }
      return v;
    }
    int kinds = depth > 0 ? 12 : 7;
    switch (pick(kinds)) {
      case 0: return Edn();
      case 1: return Edn::make_bool(pick(2));
      case 2: return Edn::make_long(any_long());
      case 3: return Edn::make_double(std::bit_cast<double>(rng_()));
      case 4: return Edn::make_str(text());
      case 5: {
        std::optional<std::string> ns;
        if (pick(2)) ns = word();
        return Edn::make_keyword({ns, word()});
      }
      case 6: return Edn::make_symbol(text());
      case 7: return Edn::make_list(items(depth));
      case 8: return Edn::make_vector(items(depth));
      case 9: {
        Edn::Pairs pairs;
        for (std::size_t n = pick(5); n > 0; --n) pairs.emplace_back(value(depth - 1), value(depth - 1));
        if (raw_ && pick(2)) {
          if (!pairs.empty()) pairs.push_back(pairs.front());
          return Edn::make_map(std::move(pairs));
        }
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const Edn::Pair& a, const Edn::Pair& b) { return a.first < b.first; });
        return Edn::make_map(std::move(pairs));
      }
      case 10: {
        Edn::Items xs = items(depth);
        if (raw_ && pick(2)) {
          if (!xs.empty()) xs.push_back(xs.front());
          return Edn::make_set(std::move(xs));
        }
        std::sort(xs.begin(), xs.end());
        xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
        return Edn::make_set(std::move(xs));
      }
      default: return Edn::make_tagged(word(), value(depth - 1));
    }
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  std::int64_t any_long() {
    switch (pick(3)) {
      case 0: return static_cast<std::int64_t>(pick(200)) - 100;
      case 1: return pick(2) ? INT64_MAX : INT64_MIN;
      default: return static_cast<std::int64_t>(rng_());
    }
  }
  // A small alphabet so that texts repeat and the intern table is exercised.
  std::string word() {
    static const char* kWords[] = {"a", "b", "db", "ident", "x-y", "?e", "inst", "é", "名"};
    static const char* kRaw[] = {"", "/", "a/b", "/a", "a/", "\xC3", "\xFF"};
    if (raw_ && pick(4) == 0) return kRaw[pick(std::size(kRaw))];
    return kWords[pick(std::size(kWords))];
  }
  std::string text() {
    static const char* kPieces[] = {"", "a", "/", " ", "\"", "\\", "\n", "é", "名", "😀", "\x01", "ab/cd"};
    std::string out;
    for (std::size_t n = pick(4); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    if (raw_ && pick(30) == 0) out += pick(2) ? "\xE6\x97" : "\xC0\x80";
    return out;
  }
  Edn::Items items(int depth) {
    Edn::Items xs;
    for (std::size_t n = pick(5); n > 0; --n) xs.push_back(value(depth - 1));
    return xs;
  }

  std::mt19937_64 rng_;
  bool raw_ = false;
};

TEST(Codec, RoundTripOfNormalValues) {
  Generator gen(42);
  for (int i = 0; i < 5000; ++i) {
    Edn v = gen.value(4);
    Bytes bytes = encode_edn(v);
    auto back = decode_edn(bytes);
    ASSERT_TRUE(back) << v.to_string() << ": " << back.error().to_string();
    ASSERT_EQ(*back, v) << v.to_string();
    ASSERT_EQ(encode_edn(*back), bytes) << v.to_string();
  }
}

// The in-place form must be exactly what a trip through the bytes gives, error for error.
TEST(Codec, DecodedFormAgreesWithTheTripThroughBytes) {
  Generator gen(7, /*raw=*/true);
  int errors = 0;
  for (int i = 0; i < 5000; ++i) {
    const Edn v = gen.value(4);
    auto through_bytes = decode_edn(encode_edn(v));
    Edn in_place = v;
    auto settled = to_decoded_form(in_place);
    if (!through_bytes) {
      ++errors;
      ASSERT_FALSE(settled) << v.to_string();
      ASSERT_EQ(settled.error().to_string(), through_bytes.error().to_string()) << v.to_string();
      continue;
    }
    ASSERT_TRUE(settled) << v.to_string() << ": " << settled.error().to_string();
    ASSERT_EQ(in_place, *through_bytes) << v.to_string();
    ASSERT_EQ(in_place.to_string(), through_bytes->to_string());
  }
  // Both refusals occur: the generator reaches texts that are not UTF-8 and the depth bound.
  EXPECT_GT(errors, 50);
}

}  // namespace
}  // namespace vornix_protocol
