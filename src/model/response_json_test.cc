/*
 * Checks the JSON form of query responses in both directions. The writing tests compare exact
 * text, including the status derived from an error, and what is left when a frame cannot be
 * written. The reading tests send written text back through UnmarshalJSON, then feed it
 * hand-written text for replacement, repeated keys and errors. Two small builders make the frames
 * and responses the cases share.
 */
#include "model/response_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "encode/frame_json.h"
#include "encode/frame_json_testing.h"

namespace ombrel {
namespace {

using ::ombrel::testing::ExpectSameFrame;
using ::testing::HasSubstr;

// One nullable column holding a number and a null, so both kinds of cell pass through the writer.
// Each call builds a new frame, which lets the tests move one into a response and build an equal
// one to compare with.
Frame SmallFrame(std::string name) {
  return NewFrame(std::move(name), NewField("v", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt}));
}

// A status of 0 stands for one that was not set, which leaves the choice to responseStatus.
DataResponse Response(int status, Error err, Frames frames = {}) {
  DataResponse dr;
  dr.Status = Status{status};
  dr.Error = std::move(err);
  dr.Frames = std::move(frames);
  return dr;
}

TEST(ResponseJSON, WritesTheFormByteForByte) {
  // The system error sits under a wrapper, so the 502 expected below shows that the status is
  // found through the chain, while the message joins both texts.
  const Error refused = Error::Wrap("connect", Error::System(ECONNREFUSED, "connection refused"));
  struct Case {
    std::string name;
    DataResponse resp;
    std::string want;
  };
  // The frame's own text is taken from its writer, so the case below checks only how responses
  // embed frames, not the frame form.
  const std::string frameText = *MarshalJSON(SmallFrame("f"));
  std::vector<Case> cases;
  cases.push_back({"status 0, nothing else", Response(0, Error()), R"({"status":200})"});
  cases.push_back({"a valid status and an error", Response(404, Error::New("not found")),
                   R"({"error":"not found","status":404})"});
  cases.push_back({"status from a refused connection", Response(0, refused),
                   R"({"error":"connect: connection refused","status":502})"});
  // 700 is not a usable status: without an error none is written and the object stays empty, while
  // the next case shows an error turning an invalid status into 500.
  cases.push_back({"an invalid status and no error", Response(700, Error()), "{}"});
  cases.push_back({"an invalid status and an error", Response(-3, Error::New("x")), R"({"error":"x","status":500})"});
  // The percent sign, the angle brackets and the lone 0xff byte go out unchanged; only the quotes
  // and the newline are escaped.
  cases.push_back({"error text escaped minimally", Response(400, Error::New("50% <b> \"q\"\n\xff")),
                   "{\"error\":\"50% <b> \\\"q\\\"\\n\xff\",\"status\":400}"});
  {
    Frames frames;
    // Two frames are the fewest that show the comma between them.
    frames.push_back(SmallFrame("f"));
    frames.push_back(SmallFrame("f"));
    cases.push_back({"frames", Response(200, Error(), std::move(frames)),
                     R"({"status":200,"frames":[)" + frameText + "," + frameText + "]}"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = MarshalJSON(c.resp);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(c.want, text);
  }

  QueryDataResponse resp;
  auto [empty, err] = MarshalJSON(resp);
  EXPECT_EQ(R"({"results":{}})", empty);
  // Inserted out of order on purpose: the bytes 0x41, 0x42 and 0x61 put A" before B and B before a
  // in the text.
  resp.Responses["B"] = Response(0, Error());
  resp.Responses["A\""] = Response(0, refused);
  resp.Responses["a"] = Response(201, Error());
  EXPECT_EQ(R"({"results":{"A\"":{"error":"connect: connection refused","status":502},"B":{"status":200},)"
            R"("a":{"status":201}}})",
            MarshalJSON(resp).first);
}

TEST(ResponseJSON, AFrameThatCannotBeWrittenGivesItsErrorAndTheRest) {
  QueryDataResponse resp;
  // Fields of length 1 and 0 make the frame writer fail.
  Frame uneven = NewFrame("u", NewField("a", std::nullopt, std::vector<int8_t>{1}),
                          NewField("b", std::nullopt, std::vector<int8_t>{}));
  Frames frames;
  frames.push_back(std::move(uneven));
  resp.Responses["A"] = Response(0, Error(), std::move(frames));
  resp.Responses["B"] = Response(0, Error::New("later"));
  auto [text, err] = MarshalJSON(resp);
  // "later" is B's content, not a failure to write, so the error returned is the one from A's
  // frame.
  EXPECT_EQ("frame has different field lengths, field 0 is len 1 but field 1 is len 0", err.message());
  // B and the closing braces still follow the failed frame. A's own text is left unchecked.
  EXPECT_THAT(text, HasSubstr(R"("B":{"error":"later","status":500}}})"));
}

TEST(ResponseJSON, ReadsBackStatusesErrorsAndFrames) {
  QueryDataResponse resp;
  Frames frames;
  frames.push_back(testing::AllKindsFrame());
  frames.push_back(SmallFrame("second"));
  resp.Responses["A"] = Response(0, Error(), std::move(frames));
  // The percent sign and the quotes in the message must come back as they were.
  resp.Responses["B"] = Response(0, Error::Wrap("q", Error::System(ECONNREFUSED, "100% refused \"x\"")));
  resp.Responses["C"] = Response(418, Error());
  resp.Responses["D"] = Response(999, Error());

  auto [text, err] = MarshalJSON(resp);
  ASSERT_TRUE(err.ok()) << err.message();
  QueryDataResponse back;
  // An entry the text does not contain, to show that reading replaces the map instead of merging
  // into it.
  back.Responses["stale"] = Response(200, Error());
  Error readErr = UnmarshalJSON(text, back);
  ASSERT_TRUE(readErr.ok()) << readErr.message();

  ASSERT_EQ(4u, back.Responses.size());  // "stale" went with the old map
  const DataResponse& a = back.Responses["A"];
  EXPECT_EQ(200, a.Status.value);
  EXPECT_TRUE(a.Error.ok());
  ASSERT_EQ(2u, a.Frames.size());
  // The one cell the form cannot carry (invalid UTF-8) is fixed as the frame
  // tests do; the rest must match.
  Frame want = testing::AllKindsFrame();
  // The bytes ef bf bd are U+FFFD, the replacement character, in UTF-8.
  want.FieldByName("s").first->Set(4, CellValue(std::in_place_index<FieldTypeString>, "x\xef\xbf\xbd"));
  ExpectSameFrame(want, a.Frames[0]);
  ExpectSameFrame(SmallFrame("second"), a.Frames[1]);
  // B was built with status 0; the 502 was derived when writing and is now a plain stored value.
  EXPECT_EQ(502, back.Responses["B"].Status.value);
  EXPECT_EQ("q: 100% refused \"x\"", back.Responses["B"].Error.message());
  EXPECT_EQ(418, back.Responses["C"].Status.value);
  // No status was written for 999: it reads back as 0, which goes out as 200.
  EXPECT_EQ(0, back.Responses["D"].Status.value);
  EXPECT_EQ(*responseStatus(back.Responses["D"]), Status{200});
}

TEST(ResponseJSON, ResultsMemberReplacesTheMapOnlyWhenPresent) {
  QueryDataResponse resp;
  resp.Responses["A"] = Response(200, Error());
  // With no "results" member nothing clears the map, so A stays; the empty "results" below does
  // clear it.
  ASSERT_TRUE(UnmarshalJSON("{}", resp).ok());
  EXPECT_EQ(1u, resp.Responses.size());
  ASSERT_TRUE(UnmarshalJSON(R"({"results":{}})", resp).ok());
  EXPECT_TRUE(resp.Responses.empty());
  // A status is kept as read, valid or not; a repeated refId keeps the last.
  ASSERT_TRUE(UnmarshalJSON(R"({"results":{"A":{"status":700},"A":{"status":-1,"error":"e"}}})", resp).ok());
  ASSERT_EQ(1u, resp.Responses.size());
  EXPECT_EQ(-1, resp.Responses["A"].Status.value);
  EXPECT_EQ("e", resp.Responses["A"].Error.message());
}

TEST(ResponseJSON, ReadingErrors) {
  // Each pair is a JSON text and the error text expected for it. 2147483648 is one more than the
  // largest 32-bit integer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"result":{}})", "bind l1: unexpected field: result"},
      {R"({"results":{},"results":{}})", "read results: already found results"},
      {R"({"results":{"A":{"Status":200}}})", "bind l2: unexpected field: Status"},
      {R"({"results":{"A":{"error":5}}})", "readDataResponseJSON: expected string"},
      {R"({"results":{"A":{"status":"200"}}})", "readDataResponseJSON: expected number"},
      {R"({"results":{"A":{"status":2.5}}})", "readDataResponseJSON: expected integer"},
      {R"({"results":{"A":{"status":2147483648}}})", "readDataResponseJSON: integer out of range"},
      {R"({"results":{"A":{"frames":[{"data":{"values":[[1]]}}]}}})",
       "fields is nil, malformed key order or frame without schema"},
      {R"({"results":{"A":{}},)", "expected member name"},
  };
  testing::ExpectReadErrors<QueryDataResponse>(cases);
  // What was read before the error stays.
  QueryDataResponse resp;
  // A is complete and stored before B's unknown field fails; B itself is never stored.
  ASSERT_FALSE(UnmarshalJSON(R"({"results":{"A":{"status":201},"B":{"bad":1}}})", resp).ok());
  ASSERT_EQ(1u, resp.Responses.size());
  EXPECT_EQ(201, resp.Responses["A"].Status.value);
}

}  // namespace
}  // namespace ombrel
