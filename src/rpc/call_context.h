// The Context a handler receives for one gRPC call: it ends when the host
// cancels the call (ServerContext::IsCancelled as the probe) or at the call's
// deadline, and carries the tenant id of the incoming metadata.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "model/context.h"

namespace ombrel::runtime {

// The metadata key of the tenant id. gRPC metadata keys travel in lower case,
// so the host's "tenantID" arrives as this.
inline constexpr const char* kTenantIDMetadataKey = "tenantid";

// The first value of the tenant entry of the call's metadata; empty when there
// is none (an empty value counts as none).
std::string TenantIDFromMetadata(const grpc::ServerContextBase& server);

// The call's context: cancellation probe and deadline of server, nothing else.
// server must outlive every use of the returned context (the handler's run).
Context CallContext(grpc::ServerContextBase* server);

// ctx with the deadline of server's call, if it has one (a call of the
// callback API learns of its cancellation from its reactor instead of a
// probe).
Context CallDeadline(const Context& ctx, const grpc::ServerContextBase& server);

// Tenant propagation: ctx with the call's tenant id when there is one.
Context WithTenantFromMetadata(const Context& ctx, const grpc::ServerContextBase& server);

// Header forwarding: ctx with headers as one more forwarded set when there is
// at least one header.
Context WithForwardedHeaders(const Context& ctx, HTTPHeaders headers);

}  // namespace ombrel::runtime
