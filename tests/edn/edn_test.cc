/*
 * Tests the Edn value type: its two text forms, total order, equality, hashing, map lookup,
 * copying, moving and kind-checked access. Short builder functions let the tables write nested
 * values almost as they print. Printing, order and hash are held to the same rule that a container
 * keeps its stored order and its duplicates, so two sets with the same members in another order
 * are different values. The last test repeats these operations on very deep values in a thread
 * with a small stack, which a walk recursing once per level would overflow.
 */
#include "edn/edn.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace vornix_query {
namespace {

using vornix_core::Keyword;

Edn L(std::int64_t x) { return Edn::make_long(x); }
Edn D(double d) { return Edn::make_double(d); }
Edn S(std::string s) { return Edn::make_str(std::move(s)); }
Edn K(std::string_view text) { return Edn::keyword(text); }
Edn Sym(std::string s) { return Edn::make_symbol(std::move(s)); }
// The elements of an initializer list are const, so each item is copied into the result even when
// the caller moved it into the list.
Edn V(std::initializer_list<Edn> items) { return Edn::make_vector(items); }
Edn Lst(std::initializer_list<Edn> items) { return Edn::make_list(items); }
Edn St(std::initializer_list<Edn> items) { return Edn::make_set(items); }
Edn M(std::initializer_list<Edn::Pair> pairs) { return Edn::make_map(pairs); }
Edn T(std::string tag, Edn v) { return Edn::make_tagged(std::move(tag), std::move(v)); }

const double kInf = std::numeric_limits<double>::infinity();
// The NaNs are built from their bits because order and equality look at the sign and payload,
// which arithmetic would not fix reliably. This one has an empty payload, kNaN1 differs in the
// lowest bit and kNegNaN in the sign bit.
const double kNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
const double kNaN1 = std::bit_cast<double>(std::uint64_t{0x7FF8000000000001});
const double kNegNaN = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

TEST(EdnTest, PrintsDoublesByTheDoubleRule) {
  struct Case {
    double d;
    const char* text;
  };
  // Plain notation covers magnitudes from 0.0001 up to but not including 1e16; outside that range
  // an exponent is used. So 9999999999999998 prints in full with .0 and 1e16 does not, while
  // 0.00001 becomes 1e-5. Zero stays plain and keeps its sign, but NaN loses it.
  const Case cases[] = {
      {1, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {0.000015, "1.5e-5"},
      {-0.000015, "-1.5e-5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {kNaN, "NaN"},
      {kNegNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(D(c.d).to_string(), c.text) << c.d;
}

TEST(EdnTest, PrintsStringsByTheStringRule) {
  struct Case {
    std::string s;
    const char* text;
  };
  const Case cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\t\r", R"("\t\r")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01", R"("\u{1}")"},
      {"\x7f", R"("\u{7f}")"},
      {"e\u0301", R"("e\u{301}")"},    // combining acute: Grapheme_Extend
      {"a\u200Bb", R"("a\u{200b}b")"},  // zero width space: Cf
      {"\u00E9", "\"\u00E9\""},          // precomposed e-acute stays raw
      {"it's", R"("it's")"},
      {"a b", R"("a b")"},
      {"\u00A0", R"("\u{a0}")"},         // no-break space: Zs
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\uE000", R"("\u{e000}")"},       // private use: Co
      {"\uFFFF", R"("\u{ffff}")"},       // noncharacter: permanently Cn
      {"\u65E5\U0001F600", "\"\u65E5\U0001F600\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(S(c.s).to_string(), c.text) << c.text;
}

TEST(EdnTest, PrintsEveryKind) {
  struct Case {
    Edn value;
    const char* text;
  };
  // Containers print their items in stored order, so the set built from 2, 1, 2 shows all three.
  // An empty namespace is not the same as none: it prints its slash, as in :/x.
  const Case cases[] = {
      {Edn(), "nil"},
      {Edn::make_bool(true), "true"},
      {Edn::make_bool(false), "false"},
      {L(0), "0"},
      {L(-42), "-42"},
      {L(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {K("name"), ":name"},
      {K("db/ident"), ":db/ident"},
      {Edn::make_keyword(Keyword::make("", "x")), ":/x"},
      {Sym("?e"), "?e"},
      {Sym("..."), "..."},
      {Lst({}), "()"},
      {Lst({Sym("pull"), Sym("?e"), V({Sym("*")})}), "(pull ?e [*])"},
      {V({}), "[]"},
      {V({L(1), D(2), S("x")}), R"([1 2.0 "x"])"},
      {M({}), "{}"},
      {M({{K("a"), L(1)}, {K("b"), S("x")}}), R"({:a 1, :b "x"})"},
      {M({{V({L(1)}), M({{L(2), L(3)}})}}), "{[1] {2 3}}"},
      {St({}), "#{}"},
      {St({L(2), L(1), L(2)}), "#{2 1 2}"},
      {T("inst", L(1700)), "#inst 1700"},
      {T("vornix/redacted", V({L(1)})), "#vornix/redacted [1]"},
      {V({T("a", T("b", Edn())), St({V({})})}), "[#a #b nil #{[]}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_string(), c.text);
}

TEST(EdnTest, DiagnosticForm) {
  struct Case {
    Edn value;
    const char* text;
  };
  // This form names each kind, so values that could be confused in the other one stay distinct,
  // and a keyword shows whether its namespace is None or present.
  const Case cases[] = {
      {V({L(1), K("db/ident")}),
       R"(Vector([Long(1), Keyword(Keyword { namespace: Some("db"), name: "ident" })]))"},
      {Edn(), "Nil"},
      {Edn::make_bool(false), "Bool(false)"},
      {L(-3), "Long(-3)"},
      {D(1.5), "Double(TotalF64(1.5))"},
      {D(1e-5), "Double(TotalF64(1e-5))"},
      {S("a\"\n"), R"(Str("a\"\n"))"},
      {Sym("?e"), R"(Symbol("?e"))"},
      {K("x"), R"(Keyword(Keyword { namespace: None, name: "x" }))"},
      {Lst({}), "List([])"},
      {Lst({Sym("?x"), Edn()}), R"(List([Symbol("?x"), Nil]))"},
      {St({L(1), L(2)}), "Set([Long(1), Long(2)])"},
      {M({}), "Map([])"},
      {M({{L(1), L(2)}, {L(3), V({})}}), "Map([(Long(1), Long(2)), (Long(3), Vector([]))])"},
      {T("inst", L(1700)), R"(Tagged("inst", Long(1700)))"},
      {T("t", M({{L(1), T("u", Edn())}})), R"(Tagged("t", Map([(Long(1), Tagged("u", Nil))])))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.diagnostic(), c.text);
}

TEST(EdnTest, TotalOrderAndEquality) {
  struct Case {
    Edn a;
    Edn b;
    // The result of a <=> b. Rows are written with the smaller value first, and the loop derives
    // the reverse direction.
    std::strong_ordering expected;
  };
  const auto lt = std::strong_ordering::less;
  const auto eq = std::strong_ordering::equal;
  // The kind is compared first, so Long 5 is below Double 1.0. Keywords go by namespace and then
  // name, with an absent namespace lowest: a/z is below ab/a because a is below ab. Sequences
  // compare item by item, and length decides only after a common prefix: [1 2] is below [1 2 0],
  // but [0 9 9] is below [1 2].
  const Case cases[] = {
      {L(5), D(1.0), lt},  // rank decides; no numeric comparison across kinds
      {L(1), D(1.0), lt},
      {Edn(), Edn::make_bool(false), lt},
      {Edn::make_bool(false), Edn::make_bool(true), lt},
      {L(-1), L(0), lt},
      {K("name"), K("a/name"), lt},
      {K("a/b"), K("b/a"), lt},
      {K("a/z"), K("ab/a"), lt},
      {Edn::make_keyword(Keyword::make("", "z")), K("a/a"), lt},  // empty namespace is present
      {K("x"), Edn::make_keyword(Keyword::make("", "a")), lt},
      {S("ab"), S("abc"), lt},
      {S("abc"), S("b"), lt},
      {S("a~"), S("a\u00E9"), lt},  // bytes compare unsigned
      {Sym("?a"), Sym("?b"), lt},
      {S("z"), Sym("a"), lt},
      {D(-0.0), D(0.0), lt},
      {D(kNaN), D(kNaN), eq},
      {D(kInf), D(kNaN), lt},
      {D(kNegNaN), D(-kInf), lt},
      {D(kNaN), D(kNaN1), lt},  // payloads differ
      {V({L(1), L(2)}), V({L(1), L(2), L(0)}), lt},
      {V({L(0), L(9), L(9)}), V({L(1), L(2)}), lt},
      {Lst({L(9)}), V({L(0)}), lt},
      {V({L(9)}), M({}), lt},
      {M({{K("a"), L(1)}}), M({{K("a"), L(2)}}), lt},
      {M({{K("a"), L(1)}}), M({{K("a"), L(1)}, {K("b"), L(0)}}), lt},
      {M({{K("a"), L(9)}}), M({{K("b"), L(0)}}), lt},  // key before value
      {M({{K("a"), L(1)}, {K("b"), L(2)}}), M({{K("b"), L(2)}, {K("a"), L(1)}}), lt},
      {St({L(1), L(2)}), St({L(2), L(1)}), lt},  // stored order, no set semantics
      {St({}), T("a", Edn()), lt},
      {T("a", L(9)), T("b", L(0)), lt},
      {T("a", L(0)), T("a", L(1)), lt},
      {V({V({V({L(1)})})}), V({V({V({L(1)}), L(0)})}), lt},
      {M({{V({L(1)}), St({S("x")})}}), M({{V({L(1)}), St({S("x")})}}), eq},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.to_string() + " vs " + c.b.to_string());
    EXPECT_EQ(c.a <=> c.b, c.expected);
    // Comparing 0 with an ordering reverses it, so less becomes greater and equal stays equal.
    EXPECT_EQ(c.b <=> c.a, 0 <=> (c.expected <=> 0));
    EXPECT_EQ(c.a == c.b, c.expected == eq);
    EXPECT_EQ(c.b == c.a, c.expected == eq);
    // Equal values must hash alike for hashed containers to work. Unequal rows are left out
    // because the order says nothing about their hashes.
    if (c.expected == eq) {
      EXPECT_EQ(c.a.hash(), c.b.hash());
    }
  }
}

TEST(EdnTest, HashSeparatesStructures) {
  // Same leaves, different trees.
  const Edn values[] = {V({V({L(1)}), L(2)}), V({V({L(1), L(2)})}), V({L(1), L(2)}),
                        Lst({L(1), L(2)}),    St({L(1), L(2)}),      M({{L(1), L(2)}}),
                        K("a"),               Edn::make_keyword(Keyword::make("", "a")),
                        D(0.0),               D(-0.0),               S("a"), Sym("a")};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // Starting at i + 1 visits each pair once, which makes 66 pairs for the 12 values. The two
    // zeros are among them: they are equal as plain doubles but differ as Edn values.
    for (std::size_t j = i + 1; j < std::size(values); ++j) {
      EXPECT_NE(values[i].hash(), values[j].hash()) << values[i].diagnostic() << values[j].diagnostic();
    }
  }
  // NaN equals itself here, unlike a plain double, so a value holding one can be found again by
  // its hash.
  EXPECT_EQ(std::hash<Edn>{}(V({D(kNaN)})), V({D(kNaN)}).hash());
}

TEST(EdnTest, GetScansMapPairsInOrder) {
  Edn m = M({{K("a"), L(1)}, {L(1), S("long")}, {K("a"), L(2)}});
  // Stops the test before the next line would dereference a null result.
  ASSERT_NE(m.get(K("a")), nullptr);
  EXPECT_EQ(*m.get(K("a")), L(1));  // first of repeated keys
  EXPECT_EQ(*m.get(L(1)), S("long"));
  EXPECT_EQ(m.get(D(1.0)), nullptr);  // full equality: Double 1.0 is not Long 1
  EXPECT_EQ(m.get(K("b")), nullptr);
  // Lookup works on maps only. A vector that alternates keys and values gives null, and so does
  // Nil.
  EXPECT_EQ(V({K("a"), L(1)}).get(K("a")), nullptr);
  EXPECT_EQ(Edn().get(Edn()), nullptr);
}

TEST(EdnTest, KeywordFromText) {
  struct Case {
    const char* text;
    std::optional<std::string> ns;
    const char* name;
  };
  // The split is at the first slash, provided there is text on both sides: a/b/c gives namespace a
  // and name b/c. With a leading or trailing slash the whole text becomes the name and no
  // namespace is set.
  const Case cases[] = {
      {"db/ident", "db", "ident"}, {"a/b/c", "a", "b/c"}, {"/abc", std::nullopt, "/abc"},
      {"abc/", std::nullopt, "abc/"}, {"find", std::nullopt, "find"},
      {":db/ident", ":db", "ident"},  // no colon is removed
  };
  for (const Case& c : cases) {
    Edn k = Edn::keyword(c.text);
    ASSERT_TRUE(k.is(Edn::Kind::Keyword));
    EXPECT_EQ(k.as_keyword().ns, c.ns);
    EXPECT_EQ(k.as_keyword().name, c.name);
  }
}

TEST(EdnTest, CopiesAreDeepAndMovesLeaveNil) {
  Edn original = M({{K("a"), V({S("x"), T("t", L(1))})}});
  Edn copy = original;
  EXPECT_EQ(copy, original);
  // Changes are made two levels down in the copy; if any level were shared, the original's text
  // would change as well.
  copy.pairs()[0].second.items()[0] = S("changed");
  copy.pairs()[0].second.items()[1].tagged_value() = L(2);
  EXPECT_EQ(original.to_string(), R"({:a ["x" #t 1]})");
  EXPECT_EQ(copy.to_string(), R"({:a ["changed" #t 2]})");

  Edn moved = std::move(copy);
  EXPECT_TRUE(copy.is_nil());  // NOLINT: a moved-from value is Nil
  EXPECT_EQ(moved.to_string(), R"({:a ["changed" #t 2]})");

  // Assigning a value its own member.
  moved = std::move(moved.pairs()[0].second);
  // The source was part of the tree being overwritten, so the assignment has to take it out before
  // the old tree is released.
  EXPECT_EQ(moved.to_string(), R"(["changed" #t 2])");
  // The copying form of the same situation: the item must be duplicated before the vector that
  // owns it goes away.
  moved = moved.items()[1];
  EXPECT_EQ(moved.to_string(), "#t 2");
  moved = std::move(moved.tagged_value());
  EXPECT_EQ(moved, L(2));
}

TEST(EdnTest, AccessorsCheckTheKind) {
  EXPECT_THROW(L(1).as_str(), std::bad_variant_access);
  EXPECT_THROW(M({}).items(), std::bad_variant_access);
  // Strings and symbols both hold text, but each accessor accepts its own kind only.
  EXPECT_THROW(S("x").as_symbol(), std::bad_variant_access);
  // The items accessor serves sets as well as vectors and lists; a map is refused, since it stores
  // pairs.
  EXPECT_EQ(St({L(1)}).items().size(), 1u);
  EXPECT_EQ(Lst({}).kind(), Edn::Kind::List);
}

// Builds a value nested `depth` levels deep, cycling through every kind of branch. Moves only:
// an initializer list would copy the whole inner value at every level.
Edn nested(int depth, std::int64_t leaf) {
  Edn e = L(leaf);
  auto items = [](Edn a, Edn b) {
    Edn::Items v;
    v.push_back(std::move(a));
    // Nil stands for "no second item", which lets the vector case build a one-element container
    // with the same helper.
    if (!b.is_nil()) v.push_back(std::move(b));
    return v;
  };
  for (int i = 0; i < depth; ++i) {
    switch (i % 5) {
      case 0: e = Edn::make_vector(items(std::move(e), Edn())); break;
      case 1: {
        Edn::Pairs p;
        p.emplace_back(K("k"), std::move(e));
        e = Edn::make_map(std::move(p));
        break;
      }
      case 2: e = T("t", std::move(e)); break;
      // The inner value comes second here but first in the set, so a walk has to descend from
      // different positions.
      case 3: e = Edn::make_list(items(L(i), std::move(e))); break;
      default: e = Edn::make_set(items(std::move(e), L(i))); break;
    }
  }
  return e;
}

// Runs `body` on a thread whose stack is far too small for a walk that recurses once per level.
void on_small_stack(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Set through pthread attributes because std::thread offers no way to choose a stack size. 512
  // KiB over 50000 levels is about 10 bytes per level, less than a call frame needs.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create expects,
  // so the body travels through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // The thread uses a pointer to this function's parameter, so it must finish before the function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(EdnTest, DeepNestingDoesNotGrowTheStack) {
  constexpr int kDepth = 50000;
  on_small_stack([] {
    Edn a = nested(kDepth, 1);
    Edn b = a;  // copy
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a <=> b, std::strong_ordering::equal);
    EXPECT_EQ(a.hash(), b.hash());
    // The difference is in the innermost leaf, so both comparisons must go through all the levels
    // before they can decide.
    Edn c = nested(kDepth, 2);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(a <=> c, std::strong_ordering::less);
    std::string text = a.to_string();
    // The outermost levels come from the last loop steps: i = 49999 makes the set, 49998 the list
    // that starts with its own number, and 49997 the tag.
    EXPECT_EQ(text.substr(0, 12), "#{(49998 #t ");
    EXPECT_EQ(a.diagnostic().substr(0, 30), "Set([List([Long(49998), Tagged");
    // The two values are moved into the initializer list and then copied out of it, so this line
    // also copies and destroys deep trees.
    Edn d = Lst({std::move(b), std::move(c)});
    d = nested(3, 0);  // the deep members are destroyed here
  });
}

}  // namespace
}  // namespace vornix_query
