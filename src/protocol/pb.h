// The generated vornix.v1 messages and client stubs, under the protocol's namespace.
#pragma once

#include "vornix/v1/vornix.grpc.pb.h"
#include "vornix/v1/vornix.pb.h"

namespace vornix_protocol::pb {

using namespace ::vornix::v1;

using TransactorClient = ::vornix::v1::Transactor::Stub;
using PeerServerClient = ::vornix::v1::PeerServer::Stub;
using CatalogClient = ::vornix::v1::Catalog::Stub;

// The only revision this library speaks; sent in every subscribe and transact request.
inline constexpr std::uint32_t kProtocolRevision = 3;

}  // namespace vornix_protocol::pb
