// End-to-end tests of the plugin process through the test host: the real
// executable, started as a host starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "proto/backend.grpc.pb.h"
#include "proto/process.grpc.pb.h"
#include "test_host.h"

namespace ombrel::testhost {
namespace {

using nlohmann::json;

// Runs the built plugin executable as a child process and checks what a host can observe: the
// handshake line, the services, the log records, the socket file and the exit code. Tests built
// around one process use the fixture: StartAndHandshake fills hs_, a channel is opened from it,
// and ShutdownCleanly usually ends the run. Table-driven tests start a local PluginProcess per
// case instead, so no state passes from one case to the next. Log checks made after the exit need
// no waiting, while those on a live process wait for the record.
const char* const kRefusal =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Uses lstat, so a symbolic link counts as present even if its target is gone. Any lstat error
// counts as absent.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every line on standard error is one JSON object (the host's contract),
// except the texts the handshake writes before any logger exists, passed in
// allowedPlain.
void expectJsonLines(PluginProcess& p, const std::string& allowedPlain = "") {
  std::string text = p.StderrText();
  if (!allowedPlain.empty()) {
    // The plain text must occur, and its first occurrence is cut out. A JSON record that follows
    // it on the same line is then still parsed as a line of its own.
    size_t at = text.find(allowedPlain);
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, allowedPlain.size());
  }
  // Walks the text line by line. Empty text passes, a blank line fails as invalid JSON, and a last
  // line without a line feed stops the check.
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line: " << text.substr(start);
    std::string line = text.substr(start, nl - start);
    // With exceptions turned off, bad input yields a discarded value, so the loop can report the
    // line and go on to the next.
    auto j = json::parse(line, nullptr, false);
    EXPECT_TRUE(!j.is_discarded() && j.is_object()) << line;
    start = nl + 1;
  }
}

// GoogleTest builds a new fixture object for each test, so plugin_ starts out without a process.
// hs_ holds real values only after StartAndHandshake has succeeded, and ShutdownCleanly depends on
// its address.
class PluginE2E : public ::testing::Test {
 protected:
  // Starts exe with env and waits for its handshake.
  void StartAndHandshake(std::map<std::string, std::string> env, const char* exe = OMBREL_PLUGIN_EXE) {
    ASSERT_EQ(plugin_.Start(exe, env), "");
    auto hs = plugin_.WaitHandshake();
    ASSERT_TRUE(hs.has_value()) << "no handshake; stderr:\n" << plugin_.StderrText();
    hs_ = *hs;
  }

  // Shuts the plugin down through the controller and checks the clean exit.
  void ShutdownCleanly(const std::shared_ptr<grpc::Channel>& channel) {
    grpc::Status st = Shutdown(channel);
    // The server stops at once: the reply may be cut off.
    EXPECT_TRUE(st.ok() || st.error_code() == grpc::StatusCode::UNAVAILABLE ||
                st.error_code() == grpc::StatusCode::CANCELLED)
        << st.error_code() << " " << st.error_message();
    // The exit has to come first: the socket check and the zero-timeout log lookup below both
    // describe a process that has already ended.
    auto code = plugin_.WaitExit();
    ASSERT_TRUE(code.has_value()) << "still running after Shutdown";
    EXPECT_EQ(*code, 0) << plugin_.StderrText();
    EXPECT_FALSE(pathExists(hs_.address)) << "socket file left behind";
    EXPECT_TRUE(plugin_.WaitForMessage("Plugin server exited", milliseconds(0)).has_value());
  }

  PluginProcess plugin_;
  // Parsed form of the handshake line; its address is the path of the plugin's Unix socket.
  Handshake hs_;
};

// Follows one process from handshake to exit. The steps share a channel, so each one also shows
// that the calls before it left the server usable.
TEST_F(PluginE2E, ServesAsTheHostExpectsAndShutsDown) {
  StartAndHandshake(HostEnvironment());

  // The handshake line.
  EXPECT_EQ(plugin_.handshake_line(), "1|2|unix|" + hs_.address + "|grpc|");
  // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
  // the name varies.
  EXPECT_EQ(hs_.address.rfind("/tmp/plugin", 0), 0u) << hs_.address;
  EXPECT_EQ(plugin_.StdoutText(), plugin_.handshake_line() + "\n") << "nothing but the handshake on stdout";
  struct stat st;
  ASSERT_EQ(::stat(hs_.address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and keeps the permissions: 0600 means read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is for its owner only";

  auto channel = plugin_.Connect();

  // Health and reflection.
  EXPECT_EQ(CheckServing(channel, ""), "SERVING");
  EXPECT_EQ(CheckServing(channel, "plugin"), "SERVING");
  std::string err;
  std::vector<std::string> listed = ListServices(channel, &err);
  EXPECT_EQ(err, "");
  // A set makes the order of the listing irrelevant, and services beyond the wanted ones do not
  // fail the test.
  std::set<std::string> services(listed.begin(), listed.end());
  for (const char* want : {"pluginv2.Data", "pluginv2.Diagnostics", "pluginv2.Resource", "pluginv2.Stream",
                           "plugin.GRPCController", "plugin.GRPCStdio", "plugin.GRPCBroker", "grpc.health.v1.Health",
                           "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_EQ(services.count(want), 1u) << want;
  }

  // The application services route by data source: a request without data
  // source settings cannot reach an instance. (tests/routing covers routing.)
  const std::string noSettings = "data source instance settings cannot be nil";
  {
    auto stub = pluginv2::Diagnostics::NewStub(channel);
    pluginv2::CheckHealthRequest req;
    pluginv2::CheckHealthResponse resp;
    auto ctx = ContextWithTimeout();
    ASSERT_TRUE(stub->CheckHealth(ctx.get(), req, &resp).ok());
    // CheckHealth puts the missing settings into its response while the call itself is OK. The
    // query, stream and resource calls below fail with status UNKNOWN and the same text.
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(resp.message(), noSettings);

    // Metrics belong to the process rather than to a data source, so this call succeeds without
    // settings.
    pluginv2::CollectMetricsRequest mreq;
    pluginv2::CollectMetricsResponse mresp;
    auto mctx = ContextWithTimeout();
    EXPECT_TRUE(stub->CollectMetrics(mctx.get(), mreq, &mresp).ok());
  }
  {
    auto stub = pluginv2::Data::NewStub(channel);
    pluginv2::QueryDataRequest req;
    pluginv2::QueryDataResponse resp;
    auto ctx = ContextWithTimeout();
    grpc::Status st = stub->QueryData(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), noSettings);
  }
  {
    auto stub = pluginv2::Stream::NewStub(channel);
    pluginv2::SubscribeStreamRequest req;
    pluginv2::SubscribeStreamResponse resp;
    auto ctx = ContextWithTimeout();
    grpc::Status st = stub->SubscribeStream(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), noSettings);
  }
  {
    auto stub = pluginv2::Resource::NewStub(channel);
    pluginv2::CallResourceRequest req;
    auto ctx = ContextWithTimeout();
    auto reader = stub->CallResource(ctx.get(), req);
    pluginv2::CallResourceResponse resp;
    // A false first Read means the stream ended without a message; only Finish then tells why.
    EXPECT_FALSE(reader->Read(&resp));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), noSettings);
  }

  // The broker takes connection offers and answers nothing.
  {
    auto stub = plugin::GRPCBroker::NewStub(channel);
    // The short deadline bounds the test if the broker never ends the stream. Finish would then
    // report DEADLINE_EXCEEDED, so the OK below shows that the server closed it.
    auto ctx = ContextWithTimeout(milliseconds(500));
    auto stream = stub->StartStream(ctx.get());
    plugin::ConnInfo offer;
    offer.set_service_id(7);
    offer.set_network("unix");
    offer.set_address("/tmp/elsewhere");
    EXPECT_TRUE(stream->Write(offer));
    // Half-closes the stream, telling the server that no more offers follow; the Read below then
    // waits for the server's side to end.
    stream->WritesDone();
    plugin::ConnInfo back;
    EXPECT_FALSE(stream->Read(&back));
    EXPECT_TRUE(stream->Finish().ok());
  }

  // An interrupt is counted and ignored.
  plugin_.Signal(SIGINT);
  auto interrupt = plugin_.WaitForMessage("plugin received interrupt signal, ignoring");
  ASSERT_TRUE(interrupt.has_value());
  EXPECT_EQ((*interrupt)["@level"], "trace");
  EXPECT_EQ((*interrupt)["count"], 1);
  // Sent only after the first interrupt was logged. Pending signals of the same kind can merge
  // into one, and the count would then stay at 1.
  plugin_.Signal(SIGINT);
  // Records without a count field read as 0, so they are passed over until the one with 2 appears.
  EXPECT_TRUE(plugin_.WaitForRecord([](const json& r) { return r.value("count", 0) == 2; }).has_value());
  EXPECT_TRUE(plugin_.running());
  EXPECT_EQ(CheckServing(channel, "plugin"), "SERVING");

  // What the process logged on the way.
  auto serving = plugin_.WaitForMessage("Serving plugin");
  ASSERT_TRUE(serving.has_value());
  EXPECT_EQ((*serving)["@level"], "debug");
  std::vector<std::string> names = (*serving)["plugins"];
  // Sorted because the test fixes which plugins are named, not the order in which they are logged.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data", "diagnostics", "resource", "stream"}));
  auto address = plugin_.WaitForMessage("plugin address");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ((*address)["network"], "unix");
  EXPECT_EQ((*address)["address"], hs_.address);

  ShutdownCleanly(channel);
  expectJsonLines(plugin_);
  // Calls after Shutdown fail at the gRPC layer.
  EXPECT_NE(CheckServing(channel, "", milliseconds(500)), "SERVING");
}

// Each case must exit with 1, print nothing on standard output and end standard error with the
// refusal text.
TEST_F(PluginE2E, RefusesToRunWithoutTheCookie) {
  struct Case {
    const char* name;
    // nullopt removes the variable from the environment, while an empty string keeps it set
    // without a value; both must be refused.
    std::optional<std::string> cookie;
  };
  const Case cases[] = {{"missing", std::nullopt}, {"wrong", "umbrellaok"}, {"empty", ""}, {"prefix", "parasolke"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = HostEnvironment();
    if (c.cookie) env[kCookieKey] = *c.cookie; else env.erase(kCookieKey);
    PluginProcess p;
    ASSERT_EQ(p.Start(OMBREL_PLUGIN_EXE, env), "");
    auto code = p.WaitExit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(p.StdoutText(), "");
    std::string err = p.StderrText();
    // Guards the subtraction below: with shorter output the unsigned difference would wrap around
    // and substr would throw.
    ASSERT_GE(err.size(), std::strlen(kRefusal));
    // Compares only the tail, so log records may come before the refusal. expectJsonLines then
    // cuts the refusal out and checks what remains.
    EXPECT_EQ(err.substr(err.size() - std::strlen(kRefusal)), kRefusal) << err;
    expectJsonLines(p, kRefusal);
  }
}

TEST_F(PluginE2E, AlwaysSpeaksVersionTwo) {
  struct Case {
    const char* versions;
    const char* complaint;  // written on stderr without a line feed, or null
  };
  // Whatever versions the host offers, the plugin answers with 2, even for \"1\" alone. Entries
  // that are not numbers draw a complaint but do not stop the start: \"x,2\" complains about x,
  // and \",,\" about an empty entry.
  const Case cases[] = {
      {"1", nullptr},
      {"x,2", "server sent invalid plugin version \"x\""},
      {"2,3", nullptr},
      {",,", "server sent invalid plugin version \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions);
    PluginProcess p;
    auto env = HostEnvironment();
    env["PLUGIN_PROTOCOL_VERSIONS"] = c.versions;
    ASSERT_EQ(p.Start(OMBREL_PLUGIN_EXE, env), "");
    auto hs = p.WaitHandshake();
    ASSERT_TRUE(hs.has_value()) << p.StderrText();
    EXPECT_EQ(hs->core_version, 1);
    EXPECT_EQ(hs->app_version, 2);
    // The record after the complaint is logged before the handshake line;
    // wait until the reader has it.
    ASSERT_TRUE(p.WaitForStderr("\"plugin address\"")) << p.StderrText();
    std::string err = p.StderrText();
    if (c.complaint) {
      // No line feed: the next record follows on the same line.
      EXPECT_NE(err.find(std::string(c.complaint) + "{"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("invalid plugin version"), std::string::npos) << err;
    }
    Shutdown(p.Connect());
    EXPECT_EQ(p.WaitExit(), 0);
  }
}

// A socket that cannot be created ends the process before any handshake. The two cases tell a
// missing directory from a path that exists but is not a directory.
TEST_F(PluginE2E, UnusableTempDirEndsWithoutHandshake) {
  struct Case {
    const char* tmpdir;
    const char* error;
  };
  const Case cases[] = {
      {"/nonexistent-ombrel", "open /nonexistent-ombrel/plugin*: no such file or directory"},
      {"/dev/null", "open /dev/null/plugin*: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    auto env = HostEnvironment();
    env["TMPDIR"] = c.tmpdir;
    PluginProcess p;
    ASSERT_EQ(p.Start(OMBREL_PLUGIN_EXE, env), "");
    // The exit code is 0 even though the start failed, so the error record is the only sign of the
    // cause.
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_EQ(p.StdoutText(), "");
    auto rec = p.WaitForMessage("plugin init error", milliseconds(0));
    ASSERT_TRUE(rec.has_value()) << p.StderrText();
    EXPECT_EQ((*rec)["@level"], "error");
    EXPECT_EQ((*rec)["error"], c.error);
    expectJsonLines(p);
  }
}

TEST_F(PluginE2E, TempDirIsHonoured) {
  // A writable array, because mkdtemp replaces the six X characters in place with the name it
  // picked.
  char dir[] = "/tmp/ombrel-tmpdirXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto env = HostEnvironment();
  env["TMPDIR"] = dir;
  StartAndHandshake(env);
  EXPECT_EQ(hs_.address.rfind(std::string(dir) + "/plugin", 0), 0u) << hs_.address;
  // Has to come before rmdir, which removes only empty directories: the clean exit is what takes
  // the socket file out of dir.
  ShutdownCleanly(plugin_.Connect());
  ::rmdir(dir);
}

// Giving the plugin a client certificate switches it to TLS and adds its own certificate as the
// last handshake field. Only a client presenting the given certificate may then get through.
TEST_F(PluginE2E, MutualTlsAcceptsOnlyTheHostsCertificate) {
  ClientIdentity host = ClientIdentity::Generate("host");
  ASSERT_EQ(host.error, "");
  ClientIdentity stranger = ClientIdentity::Generate("stranger");
  ASSERT_EQ(stranger.error, "");
  auto env = HostEnvironment();
  env["PLUGIN_CLIENT_CERT"] = host.cert_pem;
  StartAndHandshake(env);

  ASSERT_FALSE(hs_.server_cert.empty());
  EXPECT_EQ(hs_.server_cert.find('='), std::string::npos) << "unpadded";
  EXPECT_EQ(plugin_.handshake_line(), "1|2|unix|" + hs_.address + "|grpc|" + hs_.server_cert);
  // The field is base64 of the raw DER bytes, without PEM markers. A DER certificate is a
  // sequence, hence the leading byte 0x30.
  auto der = DecodeBase64(hs_.server_cert);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30) << "DER sequence";
  EXPECT_TRUE(plugin_.WaitForMessage("configuring server automatic mTLS").has_value());

  // Checked first: since the right client is served, the failures below come from the credentials
  // and not from a server that is down.
  EXPECT_EQ(CheckServing(plugin_.ConnectTls(&host), "plugin"), "SERVING");
  for (auto [name, channel] : std::vector<std::pair<const char*, std::shared_ptr<grpc::Channel>>>{
           {"plain", plugin_.Connect()},
           {"tls without client certificate", plugin_.ConnectTls(nullptr)},
           {"certificate outside the pool", plugin_.ConnectTls(&stranger)}}) {
    SCOPED_TRACE(name);
    // The deadline is shortened because these channels can never become ready, and each case may
    // use it up.
    std::string got = CheckServing(channel, "plugin", milliseconds(2000));
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  }
  EXPECT_TRUE(plugin_.running());
  // Shutdown is a call like the others, so it too needs the host's certificate to reach the
  // controller.
  ShutdownCleanly(plugin_.ConnectTls(&host));
  // gRPC's own reports of the refused handshakes are JSON records too.
  auto grpcRecord = plugin_.WaitForRecord([](const json& r) { return r.value("@module", "") == "grpc"; });
  ASSERT_TRUE(grpcRecord.has_value()) << plugin_.StderrText();
  EXPECT_EQ((*grpcRecord)["@level"], "error");
  expectJsonLines(plugin_);
}

TEST_F(PluginE2E, UnparsableClientCertTrustsNobody) {
  ClientIdentity host = ClientIdentity::Generate("host");
  ASSERT_EQ(host.error, "");
  auto env = HostEnvironment();
  // Has the PEM markers but no decodable body, so the variable is set and yet gives no certificate
  // to trust.
  env["PLUGIN_CLIENT_CERT"] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  StartAndHandshake(env);
  auto rec = plugin_.WaitForMessage("client cert provided but failed to parse");
  ASSERT_TRUE(rec.has_value()) << plugin_.StderrText();
  EXPECT_EQ((*rec)["@level"], "error");
  EXPECT_EQ((*rec)["cert"], env["PLUGIN_CLIENT_CERT"]);
  EXPECT_FALSE(hs_.server_cert.empty()) << "serving goes on with TLS";
  // Even the host's real certificate is turned away, since the plugin never received it in a
  // usable form.
  std::string got = CheckServing(plugin_.ConnectTls(&host), "plugin", milliseconds(2000));
  EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  // Only a kill ends a plugin nobody can talk to.
  plugin_.Signal(SIGKILL);
  // WaitExit reports death by a signal as 128 plus its number: SIGKILL is 9, so 137.
  EXPECT_EQ(plugin_.WaitExit(), 128 + SIGKILL);
}

TEST_F(PluginE2E, RequestsAboveTheReceiveLimitAreRefused) {
  StartAndHandshake(HostEnvironment());
  auto channel = plugin_.Connect();
  auto stub = pluginv2::Diagnostics::NewStub(channel);
  // The header value alone is 16777217 bytes in the first case, one above 16 MiB before any
  // message overhead. The second, 15 MiB, leaves room for that overhead. Running the refused size
  // first also shows that the channel survives a refusal.
  for (auto [size, want] : std::vector<std::pair<size_t, grpc::StatusCode>>{
           {16 * 1024 * 1024 + 1, grpc::StatusCode::RESOURCE_EXHAUSTED}, {15 * 1024 * 1024, grpc::StatusCode::OK}}) {
    SCOPED_TRACE(size);
    pluginv2::CheckHealthRequest req;
    (*req.mutable_headers())["big"] = std::string(size, 'b');
    pluginv2::CheckHealthResponse resp;
    auto ctx = ContextWithTimeout(milliseconds(20000));
    // OK is the status of the call only; without data source settings the response itself can
    // still say ERROR.
    EXPECT_EQ(stub->CheckHealth(ctx.get(), req, &resp).error_code(), want);
  }
  ShutdownCleanly(channel);
}

// Through the scripted test plugin: what the process writes after the
// handshake reaches the host through plugin.GRPCStdio.
TEST_F(PluginE2E, StandardStreamsArriveAsStdioData) {
  StartAndHandshake(HostEnvironment(), OMBREL_TEST_PLUGIN_EXE);
  auto channel = plugin_.Connect();

  auto stdioStub = plugin::GRPCStdio::NewStub(channel);
  // Has no deadline, because this stream must stay open until Shutdown ends it.
  grpc::ClientContext stdioCtx;
  google::protobuf::Empty empty;
  auto reader = stdioStub->StreamStdio(&stdioCtx, empty);

  // Larger than one chunk on purpose: with its 10-byte first line, standard output carries 5010
  // bytes, which takes at least five messages of up to 1024 bytes.
  const std::string big(5000, 'z');
  auto diag = pluginv2::Diagnostics::NewStub(channel);
  pluginv2::CheckHealthRequest req;
  (*req.mutable_headers())["stdout"] = "to stdout\n" + big;
  (*req.mutable_headers())["stderr"] = "to stderr\n";
  pluginv2::CheckHealthResponse resp;
  auto ctx = ContextWithTimeout();
  ASSERT_TRUE(diag->CheckHealth(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.message(), "scripted");

  std::string out, err;
  size_t maxChunk = 0;
  plugin::StdioData data;
  // Stops as soon as 5010 bytes of output and 10 of error text have arrived. The sizes are tested
  // before Read, since another Read on the open stream would block. Chunks of the two channels may
  // interleave, so each is collected separately.
  while ((out.size() < 10 + big.size() || err.size() < 10) && reader->Read(&data)) {
    EXPECT_FALSE(data.data().empty());
    maxChunk = std::max(maxChunk, data.data().size());
    if (data.channel() == plugin::StdioData::STDOUT) out += data.data();
    else if (data.channel() == plugin::StdioData::STDERR) err += data.data();
    else ADD_FAILURE() << "channel " << data.channel();
  }
  EXPECT_EQ(out, "to stdout\n" + big);
  EXPECT_EQ(err, "to stderr\n");
  EXPECT_LE(maxChunk, 1024u);
  // None of it went to the real standard streams.
  EXPECT_EQ(plugin_.StdoutText(), plugin_.handshake_line() + "\n");
  EXPECT_EQ(plugin_.StderrText().find("to stderr"), std::string::npos);

  // Shutdown ends the open stdio stream too.
  ShutdownCleanly(channel);
  // Reads until the stream reports its end, which also shows that it did end, and only then calls
  // Finish. The final status is not checked.
  while (reader->Read(&data)) {
  }
  reader->Finish();
}

// Contrasts two failures in a handler: an exception costs only its own call, while a programming
// error ends the whole process.
TEST_F(PluginE2E, HandlerExceptionsStayInsideTheCall) {
  StartAndHandshake(HostEnvironment(), OMBREL_TEST_PLUGIN_EXE);
  auto diag = pluginv2::Diagnostics::NewStub(plugin_.Connect());

  pluginv2::CheckHealthRequest req;
  (*req.mutable_headers())["throw"] = "boom";
  pluginv2::CheckHealthResponse resp;
  auto ctx = ContextWithTimeout();
  grpc::Status st = diag->CheckHealth(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The caller gets a fixed text; the exception's own message, \"boom\", appears only in the log
  // record below.
  EXPECT_EQ(st.error_message(), "internal error");
  auto rec = plugin_.WaitForMessage("handler failed");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)["error"], "boom");
  EXPECT_EQ((*rec)["method"], "CheckHealth");
  EXPECT_TRUE(plugin_.running());

  // A programming error ends the process with its fixed message.
  pluginv2::CheckHealthRequest panicReq;
  (*panicReq.mutable_headers())["panic"] = "unsupported protobuf health status type in sdk";
  auto pctx = ContextWithTimeout();
  // The process ends while handling this call, so the client sees an error instead of a response.
  EXPECT_FALSE(diag->CheckHealth(pctx.get(), panicReq, &resp).ok());
  // Exit code 2 sets this apart from the refusal without the cookie, which exits with 1.
  EXPECT_EQ(plugin_.WaitExit(), 2);
  auto fatal = plugin_.WaitForMessage("unsupported protobuf health status type in sdk", milliseconds(0));
  ASSERT_TRUE(fatal.has_value()) << plugin_.StderrText();
  EXPECT_EQ((*fatal)["@level"], "error");
  expectJsonLines(plugin_);
}

}  // namespace
}  // namespace ombrel::testhost
