/*
 * Splits keyword text into namespace and name, orders keywords and prints them.
 */
#include "core/keyword.h"

#include "core/text.h"

namespace vornix_core {

Keyword Keyword::parse(std::string_view text) {
  std::size_t slash = text.find('/');
  // "a/b/c" splits into "a" and "b/c", while "/x", "x/" and "/" stay whole as names.
  if (slash != std::string_view::npos && slash != 0 && slash + 1 < text.size()) {
    return Keyword{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
  }
  return Keyword{std::nullopt, std::string(text)};
}

std::strong_ordering operator<=>(const Keyword& a, const Keyword& b) noexcept {
  // Settled first, so that below either both namespaces are present or neither is.
  if (a.ns.has_value() != b.ns.has_value()) {
    return a.ns.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.ns) {
    if (auto c = a.ns->compare(*b.ns); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  int c = a.name.compare(b.name);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::string Keyword::to_string() const {
  // The colon is added whatever the name holds, so a keyword parsed from ":a" prints as "::a".
  std::string out = ":";
  if (ns) {
    out += *ns;
    out += '/';
  }
  out += name;
  return out;
}

std::string Keyword::debug() const {
  std::string out = "Keyword { namespace: ";
  if (ns) {
    out += "Some(";
    append_quoted(out, *ns);
    out += ')';
  } else {
    out += "None";
  }
  out += ", name: ";
  append_quoted(out, name);
  out += " }";
  return out;
}

}  // namespace vornix_core
