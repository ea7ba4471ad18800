/*
 * Builds I/O errors from errno values or from the store's own messages and renders them as text. A
 * nonzero os_code selects the system's text; with 0 the stored message is shown, so from_errno(0)
 * displays as empty.
 */
#include "store/io_error.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

namespace vornix_store {
namespace {

// Both permission codes share one kind; os_code still tells them apart.
IoErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    default:
      return IoErrorKind::Other;
  }
}

// The text in the "C" locale, so a host that sets its own message locale does not change it.
std::string os_text(int code) {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale != static_cast<locale_t>(nullptr)) return strerror_l(code, c_locale);
  char buf[256];
  // This form returns a pointer that need not be buf, so the result is used, not the buffer.
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace

IoError IoError::from_errno(int code) { return IoError{kind_of(code), code, {}}; }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

std::string IoError::to_string() const {
  if (os_code == 0) return message;
  return os_text(os_code) + " (os error " + std::to_string(os_code) + ")";
}

}  // namespace vornix_store
