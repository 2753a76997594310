#include "args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrel::querytool {
namespace {

using ::testing::HasSubstr;

TEST(Args, CommandsAndOptionsInAnyOrder) {
  auto o = ParseArgs({"--uri", "mongodb://h/x", "query", "db.c.find({})", "--format=csv", "-o", "out", "--from",
                      "now-2h", "--max-rows", "5", "-q", "--ref", "Q"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->command, Command::kQuery);
  EXPECT_EQ(o->query_text, "db.c.find({})");
  EXPECT_EQ(o->source.uri, "mongodb://h/x");
  EXPECT_EQ(o->format, Format::kCsv);
  EXPECT_EQ(o->out_dir, "out");
  EXPECT_EQ(o->from, "now-2h");
  EXPECT_EQ(o->max_rows, 5);
  EXPECT_TRUE(o->quiet);
  EXPECT_EQ(o->ref, "Q");

  o = ParseArgs({"collections", "plant", "--secret", "tlsClientKey=KEY", "--interval", "30s", "--no-tls", "--addr",
                 ":5000", "--", "-x"});
  EXPECT_FALSE(o.ok());  // "-x" after "--" is a second positional
  o = ParseArgs({"collections", "plant", "--secret", "tlsClientKey=KEY", "--interval", "30s", "--no-tls"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->command, Command::kCollections);
  EXPECT_EQ(o->database, "plant");
  EXPECT_EQ(o->source.secret_envs, (std::vector<std::pair<std::string, std::string>>{{"tlsClientKey", "KEY"}}));
  EXPECT_EQ(o->interval_ms, 30000);
  EXPECT_FALSE(o->tls);

  o = ParseArgs({"query", "-f", "-"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->query_file, "-");
  o = ParseArgs({"--help"});
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->help);
}

TEST(Args, Refused) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "no command"},
      {{"select"}, "unknown command \"select\""},
      {{"query"}, "query: give the query TEXT or -f FILE"},
      {{"query", "a", "b"}, "give the query TEXT as one argument (quote it)"},
      {{"query", "a", "-f", "x"}, "either TEXT or -f FILE, not both"},
      {{"query", "-f", "x", "--ref", "B"}, "--ref names a single query"},
      {{"health", "-f", "x"}, "-f FILE goes with query"},
      {{"health", "extra"}, "health: unexpected argument \"extra\""},
      {{"collections", "a", "b"}, "collections: unexpected argument"},
      {{"health", "--out", "d"}, "--out goes with query"},
      {{"metrics", "--format", "csv"}, "--format csv and arrow go with query"},
      {{"query", "x", "--format", "arrow"}, "--format arrow writes files: give --out DIR"},
      {{"query", "x", "--format", "xml"}, "--format: want table, csv, json or arrow, not \"xml\""},
      {{"query", "x", "--frobnicate"}, "unknown option --frobnicate"},
      {{"query", "x", "-z"}, "unknown option -z"},
      {{"query", "x", "--uri"}, "--uri needs a value"},
      {{"query", "x", "--quiet=yes"}, "--quiet takes no value"},
      {{"query", "x", "--max-points", "0"}, "--max-points: want a whole number of at least 1"},
      {{"query", "x", "--max-cell", "1"}, "--max-cell: want 0 (no limit) or at least 2"},
      {{"query", "x", "--interval", "soon"}, "--interval: duration \"soon\""},
      {{"query", "x", "--timeout", "0s"}, "--timeout: want a duration above zero"},
      {{"query", "x", "--plugin", "p", "--addr", ":1"}, "give --plugin or --addr, not both"},
      {{"query", "x", "-q", "-v"}, "give --quiet or --verbose, not both"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto o = ParseArgs(args);
    ASSERT_FALSE(o.ok());
    EXPECT_THAT(o.error().message(), HasSubstr(want));
  }
}

// A value given to --secret by mistake may be the secret itself.
TEST(Args, MalformedSecretIsNotEchoed) {
  auto o = ParseArgs({"health", "--secret", "hunter2"});
  ASSERT_FALSE(o.ok());
  EXPECT_THAT(o.error().message(), ::testing::Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace ombrel::querytool
