// Argument conversion of the module's functions and methods: each converter takes the object
// bound to a named parameter and returns the C++ value, or none with the binding's TypeError (or
// OverflowError) naming the parameter. REQUIRES: the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/tls_options.h"
#include "python/py_ref.h"

namespace vornix_python::args {

// nullptr (not given) and None are the same for every optional parameter.
bool given(PyObject* obj);

std::optional<std::string> str(const char* name, PyObject* obj);
// Some(none) for None or not given.
std::optional<std::optional<std::string>> optional_str(const char* name, PyObject* obj);
// Only True or False; `fallback` when not given.
std::optional<bool> flag(const char* name, PyObject* obj, bool fallback);
// bytes, bytearray or a sequence of ints 0-255; a str is refused.
std::optional<std::optional<std::vector<std::uint8_t>>> optional_bytes(const char* name, PyObject* obj);
// A sequence of str (a str itself is refused), order kept.
std::optional<std::vector<std::string>> str_list(const char* name, PyObject* obj);
// An int in 0..2^64-1: TypeError for a non-int, OverflowError out of range.
std::optional<std::uint64_t> u64(const char* name, PyObject* obj);
std::optional<std::optional<std::uint64_t>> optional_u64(const char* name, PyObject* obj);
// An int in -2^63..2^63-1.
std::optional<std::int64_t> i64(const char* name, PyObject* obj);
// A tuple or a tuple subclass (borrowed back).
PyObject* tuple(const char* name, PyObject* obj);

// Raises TypeError "{function}() missing required keyword-only argument: '{name}'".
std::nullptr_t missing_keyword(const char* function, const char* name);

// The arguments the connection functions share, converted in this order: the endpoints (a sequence
// of str; one str when `Endpoints` is std::string, named "endpoint"), then `database` (required),
// `token`, `tls`, `tls_ca` and `tls_domain`.
template <class Endpoints>
struct ConnectionArgs {
  Endpoints endpoints;
  std::string database;
  std::optional<std::string> token;
  bool tls = false;
  std::optional<std::vector<std::uint8_t>> tls_ca;
  std::optional<std::string> tls_domain;
};

// `objects` are the six parameters' objects in the order above, as bound by the caller's argument
// table (nullptr when not given); `function` names the caller in the missing-database TypeError.
// None with the first failure's exception raised.
template <class Endpoints>
std::optional<ConnectionArgs<Endpoints>> connection_args(const char* function, PyObject* const (&objects)[6]);

// The TLS options of the flag and the two custom settings, or ValueError when custom settings come
// without the flag or the domain is one TLS cannot send (vornix_ffi::tls_domain_fault's text).
std::optional<std::optional<vornix_ffi::ClientTlsOptions>> client_tls_options(
    bool tls, std::optional<std::vector<std::uint8_t>> tls_ca, std::optional<std::string> tls_domain);

// The checks after binding, in this order: the database name and the token must be sendable
// (ValueError with vornix_ffi::connection_text_fault's text), then client_tls_options. Moves the
// TLS settings out of `conn`.
template <class Endpoints>
std::optional<std::optional<vornix_ffi::ClientTlsOptions>> connection_options(ConnectionArgs<Endpoints>& conn);

extern template std::optional<ConnectionArgs<std::string>> connection_args(const char*, PyObject* const (&)[6]);
extern template std::optional<ConnectionArgs<std::vector<std::string>>> connection_args(const char*,
                                                                                         PyObject* const (&)[6]);
extern template std::optional<std::optional<vornix_ffi::ClientTlsOptions>> connection_options(
    ConnectionArgs<std::string>&);
extern template std::optional<std::optional<vornix_ffi::ClientTlsOptions>> connection_options(
    ConnectionArgs<std::vector<std::string>>&);

}  // namespace vornix_python::args
