/*
 * Exercises the making of refIds and the reading of query files through their public functions
 * alone. The accepted forms run from one table of cases that compares each returned query with its
 * refId, type and text, and then parses its JSON again. The refused forms run from a second table
 * that looks for a piece of the error message.
 */
#include "queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ombrel::querytool {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(RefIds, FollowTheAlphabetAndSkipThoseTaken) {
  EXPECT_EQ(NextRefId({}), "A");
  EXPECT_EQ(NextRefId({"A", "C"}), "B");
  std::vector<std::string> used;
  // Each result is fed back as taken, so 26 rounds use up the single letters and the round at
  // index 26 has to go on to two.
  for (int k = 0; k < 27; ++k) used.push_back(NextRefId(used));
  EXPECT_EQ(used[25], "Z");
  EXPECT_EQ(used[26], "AA");
}

// The file forms: ref ids, types and query JSON as the request carries them.
TEST(QueryFile, LinesAndJsonLists) {
  // refs, types and texts run in parallel, one entry per expected query. An empty text stands for
  // a query object that carries no query text.
  struct Case {
    std::string what;
    std::string contents;
    std::vector<std::string> refs;
    std::vector<std::string> types;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"lines, blanks and comments skipped",
       "# plant queries\n\ndb.machines.find({})\n  // the readings\nplant.readings.find({\"v\": 1})  \r\n",
       {"A", "B"},
       {"query", "query"},
       {"db.machines.find({})", "plant.readings.find({\"v\": 1})"}},
      {"a list of texts", R"json( ["db.a.find({})", "db.b.find({})"] )json", {"A", "B"}, {"query", "query"},
       {"db.a.find({})", "db.b.find({})"}},
      {"objects keep their refId and type; the others avoid it",
       R"json([{"refId": "A", "queryType": "collections", "database": "plant"}, "db.a.find({})"])json",
       {"A", "B"},
       {"collections", "query"},
       {"", "db.a.find({})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseQueryFile(c.contents);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Stops here on a wrong count, since the loop below indexes the expected lists by k.
    ASSERT_EQ(got->size(), c.refs.size());
    for (size_t k = 0; k < got->size(); ++k) {
      const QuerySpec& q = (*got)[k];
      EXPECT_EQ(q.ref_id, c.refs[k]);
      EXPECT_EQ(q.query_type, c.types[k]);
      EXPECT_EQ(q.text, c.texts[k]);
      // Compared as parsed JSON, so the order of members and the spacing do not matter.
      const json j = json::parse(q.json);
      EXPECT_EQ(j["refId"], c.refs[k]);
      if (!c.texts[k].empty()) {
        EXPECT_EQ(j["query"], c.texts[k]);
      }
    }
  }
  // Members other than refId and queryType have to reach the query JSON as well.
  auto object = ParseQueryFile(R"([{"refId": "A", "queryType": "collections", "database": "plant"}])");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(json::parse((*object)[0].json)["database"], "plant");
}

TEST(QueryFile, Refused) {
  // The second text only has to occur within the message. List elements are numbered from 1 there.
  const std::pair<const char*, const char*> cases[] = {
      {"", "no queries"},
      {"# nothing but a comment\n\n", "no queries"},
      {"[", "not valid JSON"},
      {"[]", "no queries"},
      {"[1]", "query list element 1: want a query text or a query object"},
      {R"([{"refId": 5}])", "refId must be a text"},
  };
  for (const auto& [contents, want] : cases) {
    SCOPED_TRACE(contents);
    auto got = ParseQueryFile(contents);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace ombrel::querytool
