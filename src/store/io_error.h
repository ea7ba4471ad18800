// An operating-system I/O failure, or an I/O-shaped failure the store makes itself.
#pragma once

#include <cstdint>
#include <string>

namespace vornix_store {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  // The errno value for a failure of the operating system; 0 for one the store makes itself.
  int os_code = 0;
  // Empty for an operating-system failure (its text is derived from os_code when displayed).
  std::string message;

  static IoError from_errno(int code);
  static IoError custom(IoErrorKind kind, std::string message);

  friend bool operator==(const IoError&, const IoError&) = default;

  // One form for every operating-system failure: the C library's text for the code in the "C"
  // locale followed by " (os error N)", e.g. "No such file or directory (os error 2)". A failure
  // the store makes itself displays its message alone.
  std::string to_string() const;
};

}  // namespace vornix_store
