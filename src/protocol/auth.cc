/*
 * Builds the authorization value for a call and puts it into either a metadata map or a gRPC
 * client context. Both call overloads go through authorization(), which checks the token before
 * anything is written, and to_status turns its error into the status they return.
 */
#include "protocol/auth.h"

namespace vornix_protocol {

std::string to_string(AuthError error) {
  switch (error) {
    case AuthError::InvalidMetadata:
      return "token is not valid metadata";
    case AuthError::TooLong:
      return "token is longer than " + std::to_string(kMaxTokenBytes) + " bytes";
  }
  return {};
}

grpc::Status to_status(AuthError error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, to_string(error));
}

std::expected<std::optional<std::string>, AuthError> TokenInterceptor::authorization() const {
  if (!token) return std::optional<std::string>();
  // Counts the token alone, without the prefix: 4096 bytes pass, 4097 are refused.
  if (token->size() > kMaxTokenBytes) return std::unexpected(AuthError::TooLong);
  std::string value = "Bearer " + *token;
  for (unsigned char c : value) {
    // A token with a trailing newline (0x0A) is refused here, and so is any UTF-8 text beyond
    // ASCII, whose bytes start at 0x80.
    if (c < 0x20 || c > 0x7E) return std::unexpected(AuthError::InvalidMetadata);
  }
  return std::optional<std::string>(std::move(value));
}

grpc::Status TokenInterceptor::call(std::multimap<std::string, std::string>& metadata) const {
  auto value = authorization();
  if (!value) return to_status(value.error());
  if (!*value) return grpc::Status::OK;
  // emplace on a multimap adds a second entry beside an old one, so the old one has to go first.
  metadata.erase(std::string(kAuthorizationKey));
  metadata.emplace(std::string(kAuthorizationKey), std::move(**value));
  return grpc::Status::OK;
}

grpc::Status TokenInterceptor::call(grpc::ClientContext& context) const {
  auto value = authorization();
  if (!value) return to_status(value.error());
  // AddMetadata appends and cannot replace, hence the need for a fresh context.
  if (*value) context.AddMetadata(std::string(kAuthorizationKey), std::move(**value));
  return grpc::Status::OK;
}

}  // namespace vornix_protocol
