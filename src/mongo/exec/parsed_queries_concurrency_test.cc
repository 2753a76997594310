// The parses of one data source's texts, kept and dropped by concurrent
// queries: every handler is the one of its own text.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mongo/exec/query.h"

namespace ombrel::mongo {
namespace {

// Parsing asks the client its database only.
class DatabaseOnly final : public Client {
 public:
  Error Aggregate(const Context&, const std::string&, const std::string&, const bson_t&, const bson_t*,
                  DocSink&) override {
    return Error::New("not here");
  }
  Error Disconnect(const Context&) override { return Error(); }
  Error Find(const Context&, const std::string&, const std::string&, const bson_t&, const bson_t*,
             DocSink&) override {
    return Error::New("not here");
  }
  std::string GetDatabase() const override { return "conndb"; }
  Result<std::vector<std::string>> ListCollections(const Context&, const std::string&) override {
    return Error::New("not here");
  }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return Error::New("not here"); }
  Error Ping(const Context&) override { return Error(); }
  SingleResult RunCommand(const Context&, const std::string&, const bson_t&) override {
    return SingleResult(Error::New("not here"));
  }
};

TEST(ParsedQueriesConcurrency, EveryHandlerIsItsTexts) {
  ParsedQueries parsed;
  DatabaseOnly client;
  // More texts than entries, so that threads drop what others look up.
  const size_t texts = ParsedQueries::kMaxEntries + 64;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 3 * texts; ++i) {
        const size_t n = (i * (t + 1) * 7) % texts;
        QueryModel model;
        model.Query = "db.c" + std::to_string(n) + ".aggregate([{\"$match\": {\"n\": " + std::to_string(n) + "}}])";
        model.RefID = std::to_string(t);
        Result<QueryHandler> h = parsed.Handler(client, model);
        if (!h.ok() || h->col != "c" + std::to_string(n) || h->db != "conndb" || h->action != "aggregate" ||
            h->pipeline.size() != 1 || h->model.RefID != model.RefID || h->client != &client) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(parsed.size(), ParsedQueries::kMaxEntries);
}

}  // namespace
}  // namespace ombrel::mongo
