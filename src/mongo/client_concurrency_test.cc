// One client used from several threads at once, as concurrent requests for
// one data source do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mongo/client.h"
#include "mongo/driver.h"
#include "test_server.h"

namespace ombrel::mongo {
namespace {

// A test server whose collection db.c holds count documents {_id: i}, and a
// client of it (null, after a failure, when either could not be made).
struct ServedCollection {
  Result<std::unique_ptr<testmongo::TestServer>> server = testmongo::TestServer::Start();
  std::unique_ptr<Client> client;

  explicit ServedCollection(int count) { Make(count); }

 private:
  // (A void function: gtest's assertions return from it.)
  void Make(int count) {
    ASSERT_TRUE(server.ok()) << server.error().message();
    std::vector<std::string> docs;
    for (int i = 0; i < count; ++i) docs.push_back("{\"_id\": " + std::to_string(i) + "}");
    ASSERT_TRUE((*server)->Insert("db", "c", docs).ok());
    Settings s;
    s.Connection = (*server)->address() + "/db?serverSelectionTimeoutMS=5000";
    auto made = NewMongoClient(s);
    ASSERT_TRUE(made.ok()) << made.error().message();
    client = std::move(*made);
  }
};

TEST(ClientConcurrencyTest, ParallelCallsShareOneClient) {
  ServedCollection served(40);
  ASSERT_TRUE(served.client);
  Client& c = *served.client;

  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      bson_t filter = BSON_INITIALIZER;
      for (int round = 0; round < kRounds; ++round) {
        auto found = c.Find(Context::Background(), "db", "c", filter, nullptr);
        if (!found.ok() || found->size() != 40) failures++;
        if (!c.Ping(Context::Background()).ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Cancels race the end of queries: each find is cancelled at some point of
// its run (before it starts, while it reads, or as its lease goes back). A
// find either returns every document or fails with the context's error, and
// the pooled clients stay sound for the calls after it.
TEST(ClientConcurrencyTest, CancelRacesTheEndOfQueries) {
  ServedCollection served(300);
  ASSERT_TRUE(served.client);
  Client& c = *served.client;

  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bson_t filter = BSON_INITIALIZER;
      for (int round = 0; round < kRounds; ++round) {
        Context ctx = Context::Background().WithCancel();
        std::thread canceller([ctx, yields = (t * kRounds + round) % 5 * 20] {
          for (int i = 0; i < yields; ++i) std::this_thread::yield();
          ctx.Cancel();
        });
        auto found = c.Find(ctx, "db", "c", filter, nullptr);
        canceller.join();
        if (found.ok() ? found->size() != 300 : found.error().message() != "context canceled") wrong++;
      }
      auto after = c.Find(Context::Background(), "db", "c", filter, nullptr);
      if (!after.ok() || after->size() != 300) wrong++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DriverLogTest, DriverMessagesReachTheSinkNotStderr) {
  std::atomic<int> seen{0};
  SetDriverLogSink([&](DriverLogLevel, std::string_view, std::string_view) { seen++; });
  testing::internal::CaptureStderr();
  // The server lacks "endSessions": the driver logs a warning when a client that used a session goes.
  auto server = testmongo::TestServer::Start();
  ASSERT_TRUE(server.ok());
  {
    Settings s;
    s.Connection = (*server)->address();
    auto client = NewMongoClient(s);
    ASSERT_TRUE(client.ok());
    bson_t filter = BSON_INITIALIZER;
    ASSERT_TRUE((*client)->Find(Context::Background(), "db", "c", filter, nullptr).ok());
  }
  std::string err = testing::internal::GetCapturedStderr();
  SetDriverLogSink(nullptr);
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(err.find("endSessions"), std::string::npos) << err;
}

}  // namespace
}  // namespace ombrel::mongo
