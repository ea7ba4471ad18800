// The one error type of the query engine. Errors are values: every fallible operation returns
// QueryResult<T>, and the display text is the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/ids.h"
#include "core/keyword.h"
#include "core/kind_error.h"

namespace vornix_query {

struct QueryErrorKinds {
  // The shape of the query, a clause, a binding, a pull pattern or a rule set is wrong.
  struct Parse {
    std::string message;
    bool operator==(const Parse&) const = default;
  };
  // Raised only by callers that read EDN text; the engine itself reads none.
  struct EdnParse {
    std::size_t offset = 0;
    std::string message;
    bool operator==(const EdnParse&) const = default;
  };
  struct UnknownIdent {
    vornix_core::Keyword keyword;
    bool operator==(const UnknownIdent&) const = default;
  };
  // The source name with its leading '$'.
  struct UnknownSource {
    std::string name;
    bool operator==(const UnknownSource&) const = default;
  };
  // As a rule a variable name with its leading '?'.
  struct Unbound {
    std::string text;
    bool operator==(const Unbound&) const = default;
  };
  struct Arity {
    std::string message;
    bool operator==(const Arity&) const = default;
  };
  struct Type {
    std::string message;
    bool operator==(const Type&) const = default;
  };
  struct Unsupported {
    std::string message;
    bool operator==(const Unsupported&) const = default;
  };
  // The evaluation budget ran out; the one kind callers keep apart.
  struct FuelExhausted {
    bool operator==(const FuelExhausted&) const = default;
  };
  // A sealed value of this protection class had to be read, compared or combined without its key.
  struct Unreadable {
    vornix_core::EntityId class_id;
    bool operator==(const Unreadable&) const = default;
  };

  // Alternative index order is the declaration order of the kinds.
  using Data = std::variant<Parse, EdnParse, UnknownIdent, UnknownSource, Unbound, Arity, Type,
                            Unsupported, FuelExhausted, Unreadable>;
};

struct QueryError : vornix_core::KindError<QueryErrorKinds> {
  using KindError::KindError;

  // "type error: division by zero", "query fuel exhausted", ...
  std::string to_string() const;
};

template <class T>
using QueryResult = std::expected<T, QueryError>;

// What a run, pull or scan ends with once its caller has gone; no caller sees it.
inline QueryError cancelled() { return QueryError::Unsupported{"operation cancelled"}; }

// Units of work (datoms read, rows, tuples or values made) between two looks at a run's stop
// token: few enough that a cancelled run stops within microseconds, many enough that the atomic
// read is lost in the work.
inline constexpr std::uint32_t kStopCheckEvery = 4096;

}  // namespace vornix_query
