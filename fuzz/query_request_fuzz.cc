// A QueryData request as protobuf bytes: the conversion to the request model,
// then every query of it run with a client that answers without a server, and
// the response sent through the wire form the plugin serves.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "mongo/exec/query.h"
#include "rpc/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel;
  static fuzz::FakeClient client;
  static mongo::Query query(fuzz::NullLogger());
  pluginv2::QueryDataRequest wire;
  if (!wire.ParseFromArray(data, static_cast<int>(size))) return 0;
  QueryDataRequest req = runtime::QueryDataRequestFromProto(wire);
  QueryDataResponse resp;
  for (const DataQuery& q : req.Queries) {
    if (q.JSON.size() > 4096) continue;  // the other targets take long texts
    mongo::QueryResult r = query.Exec(client, Context::Background(), q);
    resp.Responses[q.RefID] = DataResponse{std::move(r.Frames), r.Error, Status{}};
  }
  fuzz::Serve(std::move(resp));
  return 0;
}
