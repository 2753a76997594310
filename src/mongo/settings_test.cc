/*
 * Checks three steps between a configured data source and its connection: loading the settings,
 * the message texts for connection problems, and building the connection URI. The loading tests
 * pass literal JSON and, where needed, a map of secure settings, which is applied after the JSON
 * and so overrides it for most text fields. Tests with failing input also check that secret values
 * stay out of the error text. The target tests fill a Settings by hand, so they do not depend on
 * the loader.
 */
#include "mongo/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mongo/client_internal.h"
#include "base/check.h"
#include "mongo/messages.h"

namespace ombrel::mongo {
namespace {

using ::testing::HasSubstr;

// Without secure settings nothing can fill Password: neither spelling of the key is in the
// loader's JSON table, so both are skipped like any unknown key.
TEST(LoadSettingsTest, DecodesJsonKeys) {
  auto s = LoadSettingsFromParts(R"({
      "connection": "db.example:27017/sales", "user": "ann", "serverName": "db.internal",
      "tlsCACert": "CA", "tlsClientCert": "CERT", "tlsClientKey": "KEY",
      "skipTLSValidation": true, "tlsAuthWithCACert": true, "tlsAuth": true,
      "password": "ignored", "Password": "ignored too", "unknown": [1, 2]})",
                                 nullptr, "uid-7");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Connection, "db.example:27017/sales");
  EXPECT_EQ(s->User, "ann");
  EXPECT_EQ(s->Password, "") << "the password never comes from the settings JSON";
  EXPECT_EQ(s->ServerName, "db.internal");
  EXPECT_EQ(s->TLSCACert, "CA");
  EXPECT_EQ(s->TLSClientCert, "CERT");
  EXPECT_EQ(s->TLSClientKey, "KEY");
  EXPECT_TRUE(s->InsecureSkipVerify);
  EXPECT_TRUE(s->TLSAuthWithCACert);
  EXPECT_TRUE(s->TLSAuth);
  // The JSON has no "enableSecureSocksProxy" key, and a missing key means off.
  EXPECT_FALSE(s->SecureSocksProxyEnabled);
  EXPECT_EQ(s->DatasourceUID, "uid-7");
}

// A value of the wrong type turns the proxy off without an error, unlike "tlsAuth" and the other
// switches, where the string "true" makes loading fail. A bare null document is accepted too and
// leaves the defaults.
TEST(LoadSettingsTest, ProxySwitchOnlyForTheLiteralTrue) {
  struct Case {
    const char* json;
    bool want;
  };
  const Case cases[] = {
      {R"({"enableSecureSocksProxy": true})", true},   {R"({"enableSecureSocksProxy": false})", false},
      {R"({"enableSecureSocksProxy": "true"})", false}, {R"({"enableSecureSocksProxy": 1})", false},
      {R"({"enableSecureSocksProxy": null})", false},   {R"({})", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = LoadSettingsFromParts(c.json, nullptr, "");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->SecureSocksProxyEnabled, c.want);
  }
}

TEST(LoadSettingsTest, JsonErrors) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Each text is compared as a prefix, so the offset after "invalid JSON at offset " is left open.
  // A parse error at or past the end of the input is reported as an unexpected end, which covers
  // the empty text and the object cut off after its colon; an earlier one gives its offset.
  const Case cases[] = {
      {"", "could not unmarshal DataSourceInfo json: unexpected end of JSON input"},
      {R"({"connection": )", "could not unmarshal DataSourceInfo json: unexpected end of JSON input"},
      {R"({"connection": secret})", "could not unmarshal DataSourceInfo json: invalid JSON at offset "},
      {R"({"tlsAuth": "true"})",
       R"(could not unmarshal DataSourceInfo json: cannot unmarshal string into field "tlsAuth" of type bool)"},
      {R"({"user": 5})",
       R"(could not unmarshal DataSourceInfo json: cannot unmarshal number into field "user" of type string)"},
      {R"([1])", "could not unmarshal DataSourceInfo json: cannot unmarshal array into settings object"},
      // Once ended the process: the reader throws another kind of exception.
      {R"({"connection": "secret", "x": 44444448e444})",
       "could not unmarshal DataSourceInfo json: invalid JSON: number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = LoadSettingsFromParts(c.json, nullptr, "");
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.want));
    // Several inputs hold this word where a real connection string would stand; an error may tell
    // the place or the type but must not repeat the input.
    EXPECT_THAT(s.error().message(), ::testing::Not(HasSubstr("secret")));
  }
}

TEST(LoadSettingsTest, SecureSettingsByFieldName) {
  // The keys are compared with the field names of Settings without regard to case, so "tlsCACert"
  // fills TLSCACert. "unrelated" matches no field and is dropped without an error.
  const SecureSettings secure = {
      {"password", "pw"},         {"tlsCACert", "secure CA"}, {"TLSCLIENTCERT", "secure cert"},
      {"tlsClientKey", "sk"},     {"user", "mallory"},        {"serverName", "secure name"},
      {"unrelated", "x"},         {"datasourceuid", "other"},
  };
  auto s = LoadSettingsFromParts(R"({"user": "ann", "tlsCACert": "json CA", "connection": "h:1"})", &secure, "u1");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The "user" entry does match the User field, but the loader saves the JSON's user before it
  // applies the map and puts it back afterwards.
  EXPECT_EQ(s->User, "ann") << "secure settings never change the user";
  EXPECT_EQ(s->Password, "pw");
  EXPECT_EQ(s->TLSCACert, "secure CA");
  EXPECT_EQ(s->TLSClientCert, "secure cert");
  EXPECT_EQ(s->TLSClientKey, "sk");
  EXPECT_EQ(s->ServerName, "secure name");
  // No secure entry names this field, so the value from the JSON stays.
  EXPECT_EQ(s->Connection, "h:1");
  // The map is applied after the uid argument is stored, so its entry replaces "u1".
  EXPECT_EQ(s->DatasourceUID, "other");
}

// In the map's order "PASSWORD" comes first, so a search that ignores case would return "upper".
// The exact name therefore has to be looked up before that search.
TEST(LoadSettingsTest, ExactFieldNameWinsOverOtherCase) {
  const SecureSettings secure = {{"PASSWORD", "upper"}, {"Password", "exact"}, {"password", "lower"}};
  auto s = LoadSettingsFromParts("{}", &secure, "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Password, "exact");
}

// An empty map, unlike nullptr, does go through the secure step, but each lookup finds nothing and
// the fields keep their JSON values.
TEST(LoadSettingsTest, EmptySecureMapChangesNothing) {
  const SecureSettings secure;
  auto s = LoadSettingsFromParts(R"({"tlsCACert": "json CA"})", &secure, "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->TLSCACert, "json CA");
}

// Secure values are strings and are not converted to bool, so the mere presence of such a key
// fails the load, whatever its value and letter case. The error gives the field's own name, such
// as 'TLSAuth' for the key "tlsAuth".
TEST(LoadSettingsTest, SecureKeyOfABooleanFieldFails) {
  for (const char* key : {"tlsAuth", "InsecureSkipVerify", "tlsauthwithcacert", "SecureSocksProxyEnabled"}) {
    SCOPED_TRACE(key);
    const SecureSettings secure = {{key, "true-secret"}};
    auto s = LoadSettingsFromParts("{}", &secure, "");
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("could not unmarshal secure settings: "));
    EXPECT_THAT(s.error().message(), HasSubstr("expected type 'bool'"));
    EXPECT_THAT(s.error().message(), ::testing::Not(HasSubstr("true-secret")));
  }
}

TEST(MessagesTest, FiveTexts) {
  EXPECT_EQ(MessageText(kInvalidConnection),
            "The connection string cannot be verified. Double check the formatting and/or URL.");
  EXPECT_EQ(MessageText(kInvalidCACert),
            "The CA certificate cannot be verified. Either check the certificate or request a new one.");
  EXPECT_EQ(MessageText(kMissingConfigInformation),
            "Your data source configuration is incomplete and missing certain fields. Please view inline errors "
            "above.");
  EXPECT_EQ(MessageText(kInvalidUsernameOrPassword), "The username and/or password cannot be verified.");
  EXPECT_EQ(MessageText(kInvalidClientCert),
            "The client certificate cannot be verified. Either check the certificate or request a new one.");
  // A message can also be asked for by its name, with the same text as through the constant.
  EXPECT_EQ(MessageError("invalidCACert").message(), MessageText(kInvalidCACert));
  // An unknown name is a mistake in the calling code, so it throws instead of returning an error.
  EXPECT_THROW(MessageText("nope"), ProgrammingError);
}

TEST(MessagesTest, MessagesThatNameAPlace) {
  EXPECT_EQ(MessageError(kServerUnreachable, "db1:27017").message(),
            "The server db1:27017 cannot be reached. Double check the host and port, and that the server is running.");
  EXPECT_EQ(MessageError(kHostNotResolved, "db1").message(),
            "The host name db1 cannot be resolved. Double check the host name and/or DNS records.");
  // A place that looks like a placeholder is inserted as it is.
  EXPECT_EQ(MessageError(kTlsHandshakeFailed, "%s:1").message(),
            "The TLS handshake with %s:1 failed. Either check the CA certificate, the server name and the client "
            "certificate, or request new ones.");
  // A message error is recognized by what it is, not by its wording: it is still found inside a
  // wrapping error, while a plain error with the very same text does not count.
  EXPECT_TRUE(IsMessageError(MessageError(kServerSelectionTimeout)));
  EXPECT_TRUE(IsMessageError(Error::Wrap("ping", MessageError(kInvalidUsernameOrPassword))));
  EXPECT_FALSE(IsMessageError(Error::New(MessageText(kInvalidUsernameOrPassword))));
}

TEST(ConnectionTargetTest, Table) {
  struct Case {
    const char* connection;
    const char* user;
    const char* password;
    const char* uri;
    // The part after the last slash, once the scheme is removed: "x" for "localhost:27017/db1/x",
    // and empty for "localhost:27017", which has no slash left.
    const char* database;
  };
  const Case cases[] = {
      {"mongodb+srv://cluster0/app", "ann", "pw", "mongodb+srv://ann:pw@cluster0/app", "app"},
      {"localhost:27017", "", "", "mongodb://localhost:27017", ""},
      {"localhost:27017/db1/x", "", "", "mongodb://localhost:27017/db1/x", "x"},
      {"mongodb://h:1/sales?authSource=admin", "", "", "mongodb://h:1/sales?authSource=admin",
       "sales?authSource=admin"},
      {"h:1/db", "ann", "", "mongodb://ann:@h:1/db", "db"},
      {"h:1/db", "", "pw", "mongodb://h:1/db", "db"},
      {"", "", "", "mongodb://", ""},
      {"", "ann", "pw", "mongodb://ann:pw@", ""},
      // Only the first occurrence of the prefix goes.
      {"mongodb://mongodb://h", "", "", "mongodb://mongodb://h", "h"},
      // User information already in the string stays after the inserted one.
      {"mongodb://old:pw@h/db", "ann", "x", "mongodb://ann:x@old:pw@h/db", "db"},
      // A prefix-like start shorter than 11 bytes is no srv prefix.
      {"mongodb+sr", "", "", "mongodb://mongodb+sr", ""},
      // Safe form: user information is percent-encoded ...
      {"h/db", "a@b", "p@ss:w/rd?x#y", "mongodb://a%40b:p%40ss%3Aw%2Frd%3Fx%23y@h/db", "db"},
      // ... keeping escapes that are already there; a lone % is encoded.
      {"h", "ann", "p%40ss%zz%4", "mongodb://ann:p%40ss%25zz%254@h", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    // A fresh Settings for each case, so that no user or password carries over from the row
    // before.
    Settings s;
    s.Connection = c.connection;
    s.User = c.user;
    s.Password = c.password;
    ConnectionTarget t = buildConnectionTarget(s);
    EXPECT_EQ(t.uri, c.uri);
    EXPECT_EQ(t.database, c.database);
  }
}

TEST(ConnectionTargetTest, HostList) {
  struct Case {
    const char* connection;
    const char* hosts;
  };
  // The host list runs from behind the user information to the first slash or question mark, so
  // "u:p@h?x" gives "h" even without a slash. Several hosts stay together as one text with their
  // ports, and a missing host gives an empty text, not an error.
  const Case cases[] = {
      {"", ""}, {"mongodb:///db", ""}, {"a:1,b:2/db?x=1", "a:1,b:2"}, {"u:p@h?x", "h"}, {"u@/db", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    Settings s;
    s.Connection = c.connection;
    EXPECT_EQ(buildConnectionTarget(s).hosts, c.hosts);
  }
}

}  // namespace
}  // namespace ombrel::mongo
