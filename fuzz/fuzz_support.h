// Shared pieces of the fuzz targets: a Client that answers every call
// without a server (so that whole queries run, from the query JSON to the
// frames and their Arrow files), the silent logger of the served-path
// checks, and Serve, which sends a response through the wire form the
// plugin serves.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mongo/client.h"
#include "mongo/exec/served_testing.h"
#include "proto/backend.pb.h"
#include "rpc/query_data_wire.h"

namespace ombrel::fuzz {

class FakeClient final : public mongo::Client {
 public:
  FakeClient() {
    // Two documents of mixed shapes, a time column and a nested document:
    // enough for the converters to take their usual paths.
    const char* json[] = {
        R"({"_id": 1, "time": {"$date": "2024-05-01T10:00:00Z"}, "v": 1.5, "s": "a", "d": {"x": [1, 2]}})",
        R"({"_id": 2, "time": {"$date": "2024-05-01T10:01:00Z"}, "v": 2, "s": null, "__metric": "m"})",
    };
    for (const char* j : json) {
      bson_error_t err;
      bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j), -1, &err);
      docs_.Append(b);
      bson_destroy(b);
    }
  }
  Error Aggregate(const Context&, const std::string&, const std::string&, const bson_t&, const bson_t*,
                  mongo::DocSink& sink) override {
    return feed(sink);
  }
  Error Disconnect(const Context&) override { return Error(); }
  Error Find(const Context&, const std::string&, const std::string&, const bson_t&, const bson_t*,
             mongo::DocSink& sink) override {
    return feed(sink);
  }
  std::string GetDatabase() const override { return "fuzzdb"; }
  Result<std::vector<std::string>> ListCollections(const Context&, const std::string&) override {
    return std::vector<std::string>{"a", "b"};
  }
  Result<std::vector<std::string>> ListDatabases(const Context&) override {
    return std::vector<std::string>{"admin"};
  }
  Error Ping(const Context&) override { return Error(); }
  mongo::SingleResult RunCommand(const Context&, const std::string&, const bson_t&) override {
    bson_t b = docs_[0].View();
    return mongo::SingleResult(&b);
  }

 private:
  Error feed(mongo::DocSink& sink) const {
    for (size_t i = 0; i < docs_.size(); ++i) {
      bson_t b = docs_[i].View();
      if (Error err = sink.Add(b); !err.ok()) return err;
    }
    return Error();
  }

  mongo::Docs docs_;
};

using mongo::testing::NullLogger;

// Turns resp into the bytes gRPC sends for it (the slices of the wire form)
// and parses them back: a response that cannot be served, or whose bytes are
// not the message they stand for, stops the run.
inline void Serve(QueryDataResponse&& resp) {
  const size_t entries = resp.Responses.size();
  Result<runtime::QueryDataWire> wire = runtime::QueryDataResponseToWire(std::move(resp));
  if (!wire.ok()) return;  // an Arrow encoding error is an answer of its own
  const std::string bytes = mongo::testing::ServedBytes(*wire);
  pluginv2::QueryDataResponse parsed;
  if (bytes.size() != wire->size() || !parsed.ParseFromString(bytes) ||
      static_cast<size_t>(parsed.responses_size()) != entries) {
    std::fprintf(stderr, "the served bytes are not the response they stand for\n");
    std::abort();
  }
}

}  // namespace ombrel::fuzz
