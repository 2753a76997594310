// The wire form of a query response against protobuf's own serialization of
// the same response (query_data_proto_testing.h).
#include "rpc/query_data_wire.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

#include "frame/field.h"
#include "rpc/query_data_proto_testing.h"

namespace ombrel::runtime {
namespace {

// The wire form is byte for byte what protobuf writes for the same response,
// whether read whole or as the slices gRPC sends.
TEST(QueryDataWire, BytesAreTheProtobufSerialization) {
  struct Case {
    // A function rather than a stored response, because the conversion consumes its input and each
    // use below needs a fresh one.
    const char* name;
    std::function<QueryDataResponse()> make;
  };
  // With the defaults an entry has no error and Status 0, so a case can tell a status the caller
  // set from one derived from the error.
  auto entry = [](std::vector<Frame> frames, Error err = Error(), int status = 0) {
    DataResponse dr;
    dr.Frames = std::move(frames);
    dr.Error = std::move(err);
    dr.Status = Status{status};
    return dr;
  };
  const Case cases[] = {
      {"no entries", [] { return QueryDataResponse(); }},
      {"one small frame", [&] {
         QueryDataResponse r;
         r.Responses["A"] = entry({Int64TestFrame("f", 3)});
         return r;
       }},
      {"frames past the inline size, between small ones (multi-byte lengths)", [&] {
         QueryDataResponse r;
         // 5000 int64 values are 40000 bytes and 300000 are 2400000, both above the 16384 byte
         // inline limit, so these two files become pieces of their own. The framing between them
         // has to be listed in the right order around them.
         r.Responses["A"] = entry({Int64TestFrame("s1", 1), Int64TestFrame("big", 5000), Int64TestFrame("s2", 2),
                                   Int64TestFrame("bigger", 300000)});
         return r;
       }},
      {"several refIds, empty key, non-ASCII key, a frame's own refId", [&] {
         QueryDataResponse r;
         Frame own = Int64TestFrame("own", 2);
         own.RefID = "mine";
         r.Responses["B"] = entry({Int64TestFrame("b", 4000)});
         r.Responses[""] = entry({Int64TestFrame("e", 1)});
         // The keys go in out of order on purpose. The expected order compares bytes as unsigned
         // values: the empty key, A, B, then this one, whose first byte 0xc3 is above any ASCII
         // letter.
         r.Responses["\xc3\xa9t\xc3\xa9"] = entry({std::move(own)});
         r.Responses["A"] = entry({Int64TestFrame("a", 2)});
         return r;
       }},
      {"empty frames and an entry without frames", [&] {
         QueryDataResponse r;
         // Two different kinds of empty: a frame with no field at all, and a frame with one field
         // of zero rows.
         r.Responses["A"] = entry({NewFrame("no fields"), NewFrame("no rows", NewField("v", std::nullopt,
                                                                                        std::vector<int64_t>{}))});
         r.Responses["B"] = entry({});
         return r;
       }},
      {"errors and statuses", [&] {
         QueryDataResponse r;
         r.Responses["plain"] = entry({}, Error::New("boom"));
         // An entry may carry frames, an error and a status of its own together; none of them
         // displaces the others.
         r.Responses["kept"] = entry({Int64TestFrame("f", 2)}, Error::New("not here"), 404);
         // No status is set here, so whatever status goes out has to come from the error itself.
         r.Responses["timeout"] = entry({}, Error::Timeout("context deadline exceeded"));
         r.Responses["invalid"] = entry({}, Error(), 700);
         r.Responses["created"] = entry({}, Error(), 201);
         return r;
       }},
      {"non-ASCII and invalid UTF-8 error texts", [&] {
         QueryDataResponse r;
         r.Responses["A"] = entry({}, Error::New("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 ok"));
         // The bytes 0xff and 0xfe can't occur in UTF-8, while the accented letter after them is
         // valid.
         r.Responses["B"] = entry({}, Error::New("db.c\xff\xfe.find({\"caf\xc3\xa9\": 1})"));
         // The text ends in the first byte of a two-byte sequence whose second byte is missing. At
         // over 127 bytes it also needs a two-byte length.
         r.Responses["C"] = entry({}, Error::New(std::string(300, 'x') + "\xc3"));
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = QueryDataResponseProtoBytes(c.make());
    Result<QueryDataWire> wire = QueryDataResponseToWire(c.make());
    ASSERT_TRUE(wire.ok()) << wire.error().message();
    EXPECT_EQ(wire->size(), want.size());
    EXPECT_TRUE(wire->ToString() == want) << "the wire form differs from protobuf's bytes";
    grpc::ByteBuffer buffer = wire->ToByteBuffer();
    std::vector<grpc::Slice> slices;
    // Dump may report a failure for the empty message, which is accepted only when no bytes are
    // expected.
    ASSERT_TRUE(buffer.Dump(&slices).ok() || want.empty());
    std::string sent;
    for (const grpc::Slice& slice : slices) sent.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    EXPECT_TRUE(sent == want) << "the slices differ from protobuf's bytes";
    QueryDataResponse source = c.make();
    Result<pluginv2::QueryDataResponse> proto = QueryDataResponseToProto(source);
    ASSERT_TRUE(proto.ok());
    pluginv2::QueryDataResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(sent));
    // Comparing parsed messages as well as bytes shows that a protobuf reader gets the same fields
    // from the slices.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, *proto))
        << "the served bytes parse as the protobuf conversion's message";
    // Plain SerializeToString promises no order for map entries, so it can be compared byte for
    // byte only when there is a single entry.
    if (c.make().Responses.size() == 1) {
      QueryDataResponse one = c.make();
      std::string plain;
      ASSERT_TRUE(QueryDataResponseToProto(one)->SerializeToString(&plain));
      EXPECT_TRUE(wire->ToString() == plain) << "one entry: no order to settle";
    }
  }
}

// The slices keep the Arrow files alive after the wire form itself is gone,
// as gRPC may still be sending them.
TEST(QueryDataWire, SlicesOutliveTheWireForm) {
  QueryDataResponse resp;
  resp.Responses["A"].Frames = {Int64TestFrame("big", 200000)};
  // Taken before resp is moved into the conversion below, which empties its frames.
  const std::string want = QueryDataResponseProtoBytes(resp);
  grpc::ByteBuffer buffer;
  {
    // The inner block destroys wire before the slices are read, so from there on only the buffer
    // keeps the pieces alive.
    Result<QueryDataWire> wire = QueryDataResponseToWire(std::move(resp));
    ASSERT_TRUE(wire.ok());
    buffer = wire->ToByteBuffer();
  }
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(buffer.Dump(&slices).ok());
  std::string sent;
  for (const grpc::Slice& slice : slices) sent.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  EXPECT_TRUE(sent == want);
}

// An entry that would take the message past the limit gets an error instead
// of its frames; the entries before it and after it keep theirs.
TEST(QueryDataWire, EntryBeyondTheMessageLimitGetsAnError) {
  auto make = [] {
    QueryDataResponse r;
    r.Responses["A"].Frames = {Int64TestFrame("a", 10)};
    r.Responses["B"].Frames = {Int64TestFrame("b", 100000)};
    r.Responses["C"].Frames = {Int64TestFrame("c", 10)};
    return r;
  };
  // B holds 100000 int64 values, 800000 bytes before any Arrow overhead, so it can't fit under
  // this limit, while A and C with 10 values each can.
  const size_t limit = 100000;
  Result<QueryDataWire> wire = QueryDataResponseToWire(make(), limit);
  ASSERT_TRUE(wire.ok()) << wire.error().message();
  EXPECT_LE(wire->size(), limit);
  pluginv2::QueryDataResponse back;
  ASSERT_TRUE(back.ParseFromString(wire->ToString()));
  // C is written after the refused entry, so its frame shows that the conversion carries on past
  // B.
  EXPECT_EQ(back.responses().at("A").frames_size(), 1);
  EXPECT_EQ(back.responses().at("C").frames_size(), 1);
  const pluginv2::DataResponse& b = back.responses().at("B");
  EXPECT_EQ(b.frames_size(), 0);
  EXPECT_EQ(b.status(), 500);
  EXPECT_THAT(b.error(), ::testing::MatchesRegex("result too large: 8[0-9]{5} bytes of frames, the response limit is "
                                                 "100000 bytes"));
}

}  // namespace
}  // namespace ombrel::runtime
