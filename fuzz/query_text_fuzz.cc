// The query text (shell syntax) through the parser and the executor, with a
// client that answers without a server.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mongo/exec/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel;
  static fuzz::FakeClient client;
  static mongo::Query query(fuzz::NullLogger());
  mongo::QueryModel model;
  model.Query.assign(reinterpret_cast<const char*>(data), size);
  model.RefID = "A";
  mongo::QueryResult r = query.execQuery(client, Context::Background(), model);
  QueryDataResponse resp;
  resp.Responses["A"] = DataResponse{std::move(r.Frames), r.Error, Status{}};
  fuzz::Serve(std::move(resp));
  return 0;
}
