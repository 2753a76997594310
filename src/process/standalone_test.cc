/*
 * Checks flag parsing, address naming, process lookup and manifest reading through the public
 * functions of standalone.h. The flag and manifest tests are tables whose rows run in a loop under
 * SCOPED_TRACE, so a failure names its row. GetInfo and the server itself are not run here, since
 * they can end the process or block until a signal. Only the manifest test touches the disk, with
 * a fresh temporary directory for each row.
 */
#include "process/standalone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ombrel::runtime {
namespace {

// Each row gives the outcome together with the flags, because flags parsed before an error or a
// stop are kept: "--nope=1" fails, yet the "-standalone" before it stays true.
TEST(StandaloneFlags, ParsesTheWaysFlagsAreWritten) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    bool standalone;
    bool debug;
    std::string firstLine;  // of the text to print, when any
  };
  const Case cases[] = {
      {{}, FlagParse::kOk, false, false, ""},
      {{"-standalone"}, FlagParse::kOk, true, false, ""},
      {{"--standalone", "--debug"}, FlagParse::kOk, true, true, ""},
      {{"-standalone=true", "-debug=0"}, FlagParse::kOk, true, false, ""},
      {{"-standalone=F"}, FlagParse::kOk, false, false, ""},
      // The flags end at "--" and at the first argument that is not a flag.
      {{"--", "-debug"}, FlagParse::kOk, false, false, ""},
      {{"run", "-debug"}, FlagParse::kOk, false, false, ""},
      {{"-debug", "-", "-standalone"}, FlagParse::kOk, false, true, ""},
      {{"-h"}, FlagParse::kHelp, false, false, "Usage of ombrel-datasource:"},
      {{"--help"}, FlagParse::kHelp, false, false, "Usage of ombrel-datasource:"},
      {{"-verbose"}, FlagParse::kError, false, false, "flag provided but not defined: -verbose"},
      {{"-standalone", "--nope=1"}, FlagParse::kError, true, false, "flag provided but not defined: -nope"},
      {{"-debug=yes"}, FlagParse::kError, false, false, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"---debug"}, FlagParse::kError, false, false, "bad flag syntax: ---debug"},
      {{"-=1"}, FlagParse::kError, false, false, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    FlagParse r = ParseFlags("ombrel-datasource", c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.flags.standalone, c.standalone);
    EXPECT_EQ(r.flags.debug, c.debug);
    // For kOk the text is empty, find returns npos, and substr gives "" to match the row.
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), c.firstLine);
    // Help and errors both carry the usage, so it is searched for anywhere after the first line.
    if (c.outcome != FlagParse::kOk) {
      EXPECT_NE(r.text.find("  -standalone\n    \tshould this run standalone\n"), std::string::npos) << r.text;
    }
  }
}

TEST(StandaloneNames, AddressVariableAndListenAddress) {
  EXPECT_EQ(AddressVariable("corvane-ombrel-datasource"), "CV_PLUGIN_GRPC_ADDRESS_CORVANE_OMBREL_DATASOURCE");
  // No host part: loopback only; a named host is used as given.
  EXPECT_EQ(ListenAddress(":5000"), "localhost:5000");
  EXPECT_EQ(ListenAddress("0.0.0.0:5000"), "0.0.0.0:5000");
  EXPECT_EQ(ListenAddress("[::1]:5000"), "[::1]:5000");
}

TEST(StandaloneProcesses, CheckPIDIsRunning) {
  EXPECT_TRUE(CheckPIDIsRunning(::getpid()));
  // 0 and negative ids would signal process groups.
  EXPECT_FALSE(CheckPIDIsRunning(0));
  EXPECT_FALSE(CheckPIDIsRunning(-1));
  // 0x3fffffff is 1073741823, far above the largest pid Linux hands out (4194304 at most), so no
  // process can have it.
  EXPECT_FALSE(CheckPIDIsRunning(0x3fffffff));
}

TEST(StandaloneManifest, PluginExecutable) {
  namespace fs = std::filesystem;
  // A null manifest means the file is not created, which differs from one that exists with bad
  // content.
  struct Case {
    const char* name;
    const char* root;    // plugin.json content, or null for none
    const char* nested;  // datasource/plugin.json content, or null
    std::string want;    // the name, or "error: TEXT"
  };
  const Case cases[] = {
      {"root manifest", R"({"executable": "ombrel-datasource"})", nullptr, "ombrel-datasource"},
      {"root manifest wins", R"({"executable": "a"})", R"({"executable": "../b"})", "a"},
      {"nested manifest in the root folder", nullptr, R"({"executable": "../ombrel-datasource"})",
       "ombrel-datasource"},
      {"nested manifest elsewhere", nullptr, R"({"executable": "ombrel-datasource"})",
       "error: datasource should reference executable in root folder"},
      {"empty member, then the nested one", R"({"executable": ""})", R"({"executable": "../x"})", "x"},
      {"first failure counts", R"({"executable": 5})", nullptr, "error: plugin.json is missing: executable"},
      {"not an object", R"([1])", "{}", "error: plugin.json is missing: executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp replaces the X characters in place, so it needs a writable array, made anew for each
    // row.
    char tmpl[] = "/tmp/ombrel-manifest-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // PluginExecutable reads it.
    if (c.root) std::ofstream(dir / "plugin.json") << c.root;
    if (c.nested) {
      fs::create_directory(dir / "datasource");
      std::ofstream(dir / "datasource" / "plugin.json") << c.nested;
    }
    Result<std::string> got = PluginExecutable(dir.string());
    // Folds success and failure into one string, so that a single column can expect either.
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace ombrel::runtime
