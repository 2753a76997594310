/*
 * Checks the request model through its public calls: header accessors, status mapping, stream
 * sending, context cancellation and time range lengths. The stream tests put a local recorder
 * behind StreamSender and compare the packets it collected, so they show both what was sent and
 * that nothing was sent after a failed check. The status and canonical name tests run over tables,
 * where a new case is one more row.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace ombrel {
namespace {

TEST(Headers, StringMapAccessors) {
  QueryDataRequest req;
  req.Headers = std::map<std::string, std::string>{
      {"http_X-Custom-Header", "custom"}, {"Authorization", "Bearer t"}, {"Other", "ignored"}};
  HTTPHeaders h = req.GetHTTPHeaders();
  // The size is checked before the lookups below, because operator[] on the map would insert a
  // missing name and change the count. "Other" has no prefix and is not a special name, so two of
  // the three entries remain.
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h["X-Custom-Header"], std::vector<std::string>{"custom"});
  EXPECT_EQ(h["Authorization"], std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(req.GetHTTPHeader("x-custom-header"), "custom");
  EXPECT_EQ(req.GetHTTPHeader("other"), "");

  // The name is given without the prefix, yet the entry stored as "http_X-Custom-Header" goes.
  // "Authorization" and "Other" stay, which makes the size 2.
  req.DeleteHTTPHeader("X-Custom-Header");
  EXPECT_EQ(req.Headers->count("http_X-Custom-Header"), 0u);
  EXPECT_EQ(req.Headers->size(), 2u);

  CheckHealthRequest health;
  // The map is absent until the first SetHTTPHeader call creates it.
  EXPECT_FALSE(health.Headers.has_value());
  health.SetHTTPHeader("X-Id", "1");
  EXPECT_EQ(health.Headers->at("http_X-Id"), "1");
  // "cookie" in lower case is still taken, under its canonical name.
  health.Headers->emplace("cookie", "c=1");
  EXPECT_EQ(health.GetHTTPHeader("Cookie"), "c=1");
}

TEST(Headers, ResourceRequestMergesCanonicalNames) {
  CallResourceRequest req;
  req.Headers = {{"x-trace", {"a"}}, {"X-Trace", {"b", "c"}}, {"Accept", {"*/*"}}};
  HTTPHeaders h = req.GetHTTPHeaders();
  // The two spellings merge into one list of 1 + 2 values. Only the length is checked, not the
  // order.
  ASSERT_EQ(h["X-Trace"].size(), 3u);
  EXPECT_EQ(req.GetHTTPHeader("accept"), "*/*");
  req.DeleteHTTPHeader("ACCEPT");
  EXPECT_EQ(req.Headers.count("Accept"), 0u);
  req.SetHTTPHeader("x-new", "v");
  // The setter keeps the caller's spelling; names become canonical only when read through
  // GetHTTPHeaders.
  EXPECT_EQ(req.Headers["x-new"], std::vector<std::string>{"v"});
}

// Covers both directions of case change, a space that leaves the name unchanged, a doubled hyphen,
// the empty name, and an underscore, which starts no new word.
TEST(Headers, CanonicalKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-custom-header", "X-Custom-Header"}, {"AUTHORIZATION", "Authorization"},
      {"x id", "x id"}, {"a--b", "A--B"}, {"", ""}, {"x_y", "X_y"}};
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Status, PhrasesAndValidity) {
  EXPECT_EQ(Status{200}.String(), "OK");
  EXPECT_EQ(Status{502}.String(), "Bad Gateway");
  // 299 is in the valid range but has no phrase, so it takes the default one.
  EXPECT_EQ(Status{299}.String(), "Internal Server Error");
  EXPECT_TRUE(Status{100}.IsValid());
  // 599 and 600 pin the upper bound, which is exclusive.
  EXPECT_TRUE(Status{599}.IsValid());
  EXPECT_FALSE(Status{600}.IsValid());
  EXPECT_FALSE(Status{0}.IsValid());
  EXPECT_EQ(String(HealthStatus::Error), "ERROR");
  // HealthStatus has a fixed underlying type, so the cast of 7 is well defined though no
  // enumerator has that value.
  EXPECT_EQ(String(static_cast<HealthStatus>(7)), "7");
}

// Each row gives an error and the status expected after the walk through its causes. The wrapped
// rows prove that outer text does not hide the cause: "open" around EACCES still gives 401, and
// ECONNREFUSED two wraps down gives 502.
TEST(Status, FromErrorChain) {
  struct Case {
    const char* name;
    Error err;
    int want;
  };
  const Case cases[] = {
      {"plain", Error::New("boom"), 500},
      {"timeout", Error::Timeout("i/o timeout"), 504},
      {"wrapped timeout", Error::Wrap("query", Error::Timeout("i/o timeout")), 504},
      {"os timeout", Error::System(ETIMEDOUT, "dial: timed out"), 504},
      {"permission", Error::Wrap("open", Error::System(EACCES, "permission denied")), 401},
      {"refused deep", Error::Wrap("a", Error::Wrap("b", Error::System(ECONNREFUSED, "refused"))), 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusFromError(c.err).value, c.want);
  }
}

TEST(StreamSenderTest, SendJSONChecksValidity) {
  struct Recorder : StreamPacketSender {
    std::vector<std::string> sent;
    Error Send(const StreamPacket& p) override {
      sent.push_back(p.Data);
      return Error();
    }
  } rec;
  StreamSender s(&rec);
  EXPECT_TRUE(s.SendJSON("{\"a\":1}").ok());
  EXPECT_EQ(s.SendJSON("{bad").message(), "invalid JSON data");
  // The text SendJSON has just refused passes through SendBytes, which checks nothing; the refused
  // attempt leaves no packet in sent.
  EXPECT_TRUE(s.SendBytes("{bad").ok());
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"{\"a\":1}", "{bad"}));
}

TEST(StreamSenderTest, SendFrameSendsTheChosenPartsOrNothing) {
  struct Recorder : StreamPacketSender {
    std::vector<std::string> sent;
    Error fail;
    Error Send(const StreamPacket& p) override {
      // Records before returning fail, so a packet counts as handed over even when the send
      // reports an error. A default Error is OK, so sends succeed until the test sets fail.
      sent.push_back(p.Data);
      return fail;
    }
  } rec;
  StreamSender s(&rec);
  const Frame frame = NewFrame("f", NewField("v", std::nullopt, std::vector<int8_t>{1, 2}));
  EXPECT_TRUE(s.SendFrame(frame, FrameIncludeDataOnly).ok());
  EXPECT_TRUE(s.SendFrame(frame, FrameIncludeSchemaOnly).ok());
  EXPECT_EQ(rec.sent, (std::vector<std::string>{*FrameToJSON(frame, FrameIncludeDataOnly),
                                                *FrameToJSON(frame, FrameIncludeSchemaOnly)}));

  // An encoding error is returned and nothing goes out.
  const Frame uneven = NewFrame("u", NewField("a", std::nullopt, std::vector<int8_t>{1}),
                                NewField("b", std::nullopt, std::vector<int8_t>{}));
  EXPECT_EQ(s.SendFrame(uneven, FrameIncludeAll).message(),
            "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
  // Still the two packets from before: the field lengths 1 and 0 made the encoding fail ahead of
  // the send.
  EXPECT_EQ(rec.sent.size(), 2u);

  // The packet sender's error comes back as it is.
  rec.fail = Error::New("stream closed");
  EXPECT_EQ(s.SendFrame(frame, FrameIncludeAll).message(), "stream closed");
  // The packet did reach the sender before the error came back, and including all parts gives the
  // same text as MarshalJSON.
  EXPECT_EQ(rec.sent.back(), *MarshalJSON(frame));
}

TEST(ContextTest, CancelDeadlineAndValues) {
  Context base = Context::Background();
  EXPECT_TRUE(base.Err().ok());
  Context c = base.WithCancel().WithTenantID("t1");
  // Copied before the cancel, so the error seen through copy shows that the state is shared and
  // not taken over at copy time. base, from which c was derived, stays OK.
  Context copy = c;
  c.Cancel();
  EXPECT_EQ(copy.Err().message(), "context canceled");
  EXPECT_EQ(copy.TenantID(), "t1");
  EXPECT_TRUE(base.Err().ok());

  // A deadline 1 ms in the past is over at once, so the test needs no sleep.
  Context d = base.WithDeadline(Context::Clock::now() - std::chrono::milliseconds(1));
  EXPECT_TRUE(d.Err().timeout());
  EXPECT_EQ(d.Err().message(), "context deadline exceeded");

  bool probe = false;
  Context p = base.WithCancelProbe([&] { return probe; });
  EXPECT_FALSE(p.Done());
  // Changing the answer after a false one shows that Done() asks the probe again instead of
  // remembering the first reply.
  probe = true;
  EXPECT_TRUE(p.Done());
}

TEST(TimeRangeTest, Duration) {
  TimeRange tr{Instant::FromUnixMillis(1000), Instant::FromUnixMillis(3500)};
  EXPECT_EQ(tr.Duration(), std::chrono::milliseconds(2500));
  // An end before the start gives a negative length, not zero: 2 - 1,000,000,001 = -999,999,999
  // ns. The two instants also lie in different seconds, so the result must carry across that
  // boundary.
  TimeRange neg{Instant::FromUnixNanos(1'000'000'001), Instant::FromUnixNanos(2)};
  EXPECT_EQ(neg.Duration().count(), -999'999'999);
}

}  // namespace
}  // namespace ombrel
