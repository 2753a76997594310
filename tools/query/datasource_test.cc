#include "datasource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ombrel::querytool {
namespace {

using ::testing::HasSubstr;

TEST(Uri, CredentialsAreTakenOut) {
  struct Case {
    const char* uri;
    const char* connection;
    const char* user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"mongodb://app:s3cret@db1:27017/plant", "mongodb://db1:27017/plant", "app", "s3cret"},
      {"mongodb+srv://app:p%40ss@cluster0/app?tls=true", "mongodb+srv://cluster0/app?tls=true", "app", "p%40ss"},
      // The last @ of the authority ends the user information.
      {"mongodb://app:a@b@h1,h2/db", "mongodb://h1,h2/db", "app", "a@b"},
      {"app:pw@localhost:27017", "localhost:27017", "app", "pw"},
      // No password: left as it is (X.509 users have none).
      {"mongodb://CN=client@db1/x?authMechanism=MONGODB-X509", "mongodb://CN=client@db1/x?authMechanism=MONGODB-X509",
       "", std::nullopt},
      {"mongodb://db1/x?opt=a:b@c", "mongodb://db1/x?opt=a:b@c", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    SplitUri got = SplitCredentials(c.uri);
    EXPECT_EQ(got.connection, c.connection);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password);
  }
}

TEST(Uri, DatabaseOfThePath) {
  EXPECT_EQ(DatabaseOf("mongodb://h:1/sales?authSource=admin"), "sales");
  EXPECT_EQ(DatabaseOf("mongodb://h:1/"), "");
  EXPECT_EQ(DatabaseOf("mongodb://h:1"), "");
  EXPECT_EQ(DatabaseOf("h:1/plant"), "plant");
}

class DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ombrel-query-ds-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& contents) {
    const auto path = dir_ / ("settings" + std::to_string(++files_) + ".json");
    std::ofstream(path) << contents;
    return path.string();
  }
  Result<DataSource> build(const DataSourceArgs& args) {
    return BuildDataSource(
        args,
        [this](const std::string& name) -> std::optional<std::string> {
          auto it = env_.find(name);
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& prompt) -> Result<std::string> {
          prompts_.push_back(prompt);
          return std::string("typed");
        });
  }
  std::filesystem::path dir_;
  int files_ = 0;
  std::map<std::string, std::string> env_;
  std::vector<std::string> prompts_;
};

TEST_F(DataSourceTest, SourcesCombineInOrder) {
  DataSourceArgs args;
  args.settings_file = file(R"({"jsonData": {"connection": "mongodb://old/x", "user": "u1", "tlsAuth": true},
                                "secureJsonData": {"tlsClientKey": "KEY", "password": "file-pw"}, "uid": "prod"})");
  args.uri = "mongodb://u2:uri-pw@new:27017/plant";
  env_["OMBREL_PASSWORD"] = "env-pw";
  env_["CLIENT_CERT"] = "CERT";
  args.secret_envs = {{"tlsClientCert", "CLIENT_CERT"}};
  auto ds = build(args);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ(ds->json_data["connection"], "mongodb://new:27017/plant");
  EXPECT_EQ(ds->json_data["user"], "u2");
  EXPECT_EQ(ds->json_data["tlsAuth"], true);
  EXPECT_EQ(ds->uid, "prod");
  // The environment's password wins over the connection string's.
  EXPECT_EQ(ds->secure_json_data["password"], "env-pw");
  EXPECT_EQ(ds->secure_json_data["tlsClientKey"], "KEY");
  EXPECT_EQ(ds->secure_json_data["tlsClientCert"], "CERT");
  EXPECT_TRUE(prompts_.empty());

  args.user = "u3";
  args.password_env = "OTHER";
  env_["OTHER"] = "other-pw";
  args.ask_password = true;
  ds = build(args);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ(ds->json_data["user"], "u3");
  EXPECT_EQ(ds->secure_json_data["password"], "typed");
  EXPECT_EQ(prompts_, std::vector<std::string>{"Password for u3: "});
}

TEST_F(DataSourceTest, Refused) {
  struct Case {
    std::string what;
    DataSourceArgs args;
    std::string error;
  };
  auto withFile = [&](const std::string& contents) {
    DataSourceArgs a;
    a.settings_file = file(contents);
    return a;
  };
  DataSourceArgs missingEnv;
  missingEnv.uri = "mongodb://h/x";
  missingEnv.password_env = "NOPE";
  DataSourceArgs missingSecret;
  missingSecret.uri = "mongodb://h/x";
  missingSecret.secret_envs = {{"tlsClientKey", "NOPE"}};
  DataSourceArgs nothing;
  DataSourceArgs noFile;
  noFile.settings_file = (dir_ / "absent.json").string();
  const Case cases[] = {
      {"nothing", nothing, "no data source: give --uri URI or --settings FILE"},
      {"no file", noFile, "cannot open"},
      {"not JSON", withFile("{"), "not valid JSON"},
      {"not an object", withFile("[]"), "want a JSON object"},
      {"secure value not text", withFile(R"({"secureJsonData": {"password": 5}})"),
       "\"secureJsonData\" member \"password\" must be a string"},
      {"unknown member", withFile(R"({"jsonData": {}, "json": {}})"), "unknown member \"json\""},
      {"empty object", withFile("{}"), "no \"jsonData\" or \"secureJsonData\""},
      {"unset password variable", missingEnv, "environment variable NOPE is not set"},
      {"unset secret variable", missingSecret, "--secret tlsClientKey=NOPE: environment variable NOPE is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = build(c.args);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

TEST(Redaction, EverySecretAndItsDecodedForm) {
  DataSource ds;
  ds.secure_json_data = {{"password", "p%40ss"}, {"tlsClientKey", "-----KEY-----"}, {"empty", ""}};
  Redactor redact(ds);
  EXPECT_EQ(redact("auth failed for p%40ss and p@ss; key -----KEY----- twice -----KEY-----"),
            "auth failed for *** and ***; key *** twice ***");
  EXPECT_EQ(redact("nothing secret"), "nothing secret");
}

}  // namespace
}  // namespace ombrel::querytool
