// Reads EDN text into an Edn value, so that test tables can be written as queries are read:
// "[:find ?e :where [?e :a 1]]". A fixture for trusted text: it aborts on what it cannot read.
// Knows nil, booleans, longs, doubles (with a point or an exponent), strings with \" \\ \n \t
// escapes, keywords, symbols, lists, vectors, maps, sets and #tag values; commas are blanks.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "edn/edn.h"

namespace vornix_query::testing {

class EdnText {
 public:
  explicit EdnText(std::string_view text) : s_(text) {}

  Edn read() {
    skip();
    if (i_ >= s_.size()) std::abort();
    char c = s_[i_];
    if (c == '(') return Edn::make_list(seq(')'));
    if (c == '[') return Edn::make_vector(seq(']'));
    if (c == '{') {
      Edn::Items items = seq('}');
      Edn::Pairs pairs;
      for (std::size_t k = 0; k + 1 < items.size(); k += 2) pairs.emplace_back(items[k], items[k + 1]);
      return Edn::make_map(std::move(pairs));
    }
    if (c == '#' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
      ++i_;
      return Edn::make_set(seq('}'));
    }
    if (c == '#') {
      ++i_;
      std::string tag(token());
      return Edn::make_tagged(std::move(tag), read());
    }
    if (c == '"') return Edn::make_str(string());
    if (c == ':') {
      ++i_;
      return Edn::keyword(token());
    }
    std::string_view t = token();
    if (t == "nil") return Edn();
    if (t == "true" || t == "false") return Edn::make_bool(t == "true");
    bool signed_digit = t.size() > 1 && (t[0] == '-' || t[0] == '+') && std::isdigit(t[1]);
    if (std::isdigit(static_cast<unsigned char>(t[0])) || signed_digit) {
      std::string n(t);
      if (n.find_first_of(".eE") != std::string::npos) return Edn::make_double(std::strtod(n.c_str(), nullptr));
      return Edn::make_long(std::strtoll(n.c_str(), nullptr, 10));
    }
    return Edn::make_symbol(std::string(t));
  }

 private:
  void skip() {
    while (i_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[i_])) || s_[i_] == ',')) ++i_;
  }
  Edn::Items seq(char close) {
    ++i_;
    Edn::Items items;
    for (skip(); i_ < s_.size() && s_[i_] != close; skip()) items.push_back(read());
    if (i_ >= s_.size()) std::abort();
    ++i_;
    return items;
  }
  std::string_view token() {
    std::size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) &&
           std::string_view("()[]{}\",").find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    if (i_ == start) std::abort();
    return s_.substr(start, i_ - start);
  }
  std::string string() {
    std::string out;
    for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        char e = s_[++i_];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += s_[i_];
      }
    }
    ++i_;
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

inline Edn edn(std::string_view text) { return EdnText(text).read(); }

}  // namespace vornix_query::testing
