/*
 * Renders a QueryError as text by visiting the variant it holds, with one overload of a local
 * visitor for each kind.
 */
#include "query/query_error.h"

namespace vornix_query {

std::string QueryError::to_string() const {
  // std::visit needs an overload for each alternative of Data, so a kind added there without a
  // text here does not compile.
  struct Display {
    std::string operator()(const Parse& e) const { return "query parse error: " + e.message; }
    std::string operator()(const EdnParse& e) const {
      return "EDN parse error at offset " + std::to_string(e.offset) + ": " + e.message;
    }
    std::string operator()(const UnknownIdent& e) const {
      return "unknown ident " + e.keyword.to_string();
    }
    std::string operator()(const UnknownSource& e) const {
      return "unknown database source " + e.name;
    }
    std::string operator()(const Unbound& e) const { return "unbound variable " + e.text; }
    std::string operator()(const Arity& e) const { return "arity error: " + e.message; }
    std::string operator()(const Type& e) const { return "type error: " + e.message; }
    std::string operator()(const Unsupported& e) const { return "unsupported: " + e.message; }
    std::string operator()(const FuelExhausted&) const { return "query fuel exhausted"; }
    // The error carries just the class id, so the message shows the id and no name.
    std::string operator()(const Unreadable& e) const {
      return "protection class " + e.class_id.to_string() + " is not readable without its key";
    }
  };
  return std::visit(Display{}, data);
}

}  // namespace vornix_query
