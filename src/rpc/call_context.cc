#include "rpc/call_context.h"

#include <chrono>

namespace ombrel::runtime {

std::string TenantIDFromMetadata(const grpc::ServerContextBase& server) {
  const auto& md = server.client_metadata();
  // A multimap keeps the values of one key in arrival order: the first counts.
  auto it = md.lower_bound(kTenantIDMetadataKey);
  if (it == md.end() || it->first != kTenantIDMetadataKey) return "";
  return std::string(it->second.data(), it->second.size());
}

Context CallDeadline(const Context& ctx, const grpc::ServerContextBase& server) {
  // The call's deadline is on the system clock; an infinite deadline arrives
  // as the largest time point. Anything beyond a year counts as none.
  const auto systemNow = std::chrono::system_clock::now();
  const auto deadline = server.deadline();
  if (deadline >= systemNow + std::chrono::hours(24 * 365)) return ctx;
  auto left = std::chrono::duration_cast<Context::Clock::duration>(deadline - systemNow);
  return ctx.WithDeadline(Context::Clock::now() + left);
}

Context CallContext(grpc::ServerContextBase* server) {
  return CallDeadline(Context::Background().WithCancelProbe([server] { return server->IsCancelled(); }), *server);
}

Context WithTenantFromMetadata(const Context& ctx, const grpc::ServerContextBase& server) {
  std::string tenant = TenantIDFromMetadata(server);
  if (tenant.empty()) return ctx;
  return ctx.WithTenantID(std::move(tenant));
}

Context WithForwardedHeaders(const Context& ctx, HTTPHeaders headers) {
  if (headers.empty()) return ctx;
  return ctx.WithForwardedHeaders(std::move(headers));
}

}  // namespace ombrel::runtime
