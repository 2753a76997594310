// A query's JSON (query model, filter, time macros) and everything after it,
// with a client that answers without a server. The first byte picks the query
// type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mongo/exec/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel;
  static fuzz::FakeClient client;
  static mongo::Query query(fuzz::NullLogger());
  if (size == 0) return 0;
  static const char* kTypes[] = {"query", "databases", "collections", "table", "timeseries", ""};
  DataQuery dq;
  dq.RefID = "A";
  dq.QueryType = kTypes[data[0] % std::size(kTypes)];
  dq.JSON.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  dq.TimeRange.From = Instant::FromUnix(1714557600, 0);
  dq.TimeRange.To = Instant::FromUnix(1714561200, 0);
  mongo::QueryResult r = query.Exec(client, Context::Background(), dq);
  QueryDataResponse resp;
  resp.Responses["A"] = DataResponse{std::move(r.Frames), r.Error, Status{}};
  fuzz::Serve(std::move(resp));
  return 0;
}
