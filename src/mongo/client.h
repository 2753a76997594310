// The database client of the data source: the Client interface through which
// every database call passes, and NewMongoClient, which turns Settings into a
// connected client.
//
// The C driver's single client is not safe for concurrent use, and requests
// for one data source run concurrently, so mongoClient keeps a small pool of
// single clients of its own (which, unlike the driver's pool, can open every
// connection through a stream initiator of ours: the TLS server name and the
// secure SOCKS proxy need that). A call takes a client from the pool and puts
// it back when done.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mongo/documents.h"
#include "mongo/settings.h"
#include "model/context.h"

namespace ombrel::mongo {

// The reply of a command: the reply document, or the command's error.
class SingleResult {
 public:
  explicit SingleResult(Error err) : err_(std::move(err)) {}
  explicit SingleResult(const bson_t* reply) { reply_.Append(reply); }
  const Error& Err() const { return err_; }
  // The reply document. REQUIRES: Err().ok().
  Doc Raw() const;

 private:
  Error err_;
  Docs reply_;
};

// Every operation takes the caller's context: one that is already done
// (cancelled, or past its deadline) fails with the context's error before any
// database work, and Find and Aggregate stop reading their cursor as soon as
// it is done. A round trip in flight when the context ends is cut short
// within a tenth of a second: the connections of the client that runs it are
// shut down (the server sees the client go away) and that client is thrown
// away; the operation fails with the context's error.
class Client {
 public:
  virtual ~Client() = default;
  // Runs the pipeline (a BSON array document, in order) on database.collection
  // with options (may be nullptr) and hands each document of the cursor to
  // sink as it arrives.
  virtual Error Aggregate(const Context& ctx, const std::string& database, const std::string& collection,
                          const bson_t& pipeline, const bson_t* options, DocSink& sink) = 0;
  // The same, collecting the documents.
  Result<Docs> Aggregate(const Context& ctx, const std::string& database, const std::string& collection,
                         const bson_t& pipeline, const bson_t* options);
  // Closes every pooled connection. The client stays usable (calls reconnect).
  virtual Error Disconnect(const Context& ctx) = 0;
  // Runs a find on database.collection with filter and options (may be
  // nullptr: sort, limit, projection, ...) and hands each document of the
  // cursor to sink as it arrives.
  virtual Error Find(const Context& ctx, const std::string& database, const std::string& collection,
                     const bson_t& filter, const bson_t* options, DocSink& sink) = 0;
  // The same, collecting the documents.
  Result<Docs> Find(const Context& ctx, const std::string& database, const std::string& collection,
                    const bson_t& filter, const bson_t* options);
  // The database named in the connection string (see NewMongoClient).
  virtual std::string GetDatabase() const = 0;
  virtual Result<std::vector<std::string>> ListCollections(const Context& ctx, const std::string& database) = 0;
  virtual Result<std::vector<std::string>> ListDatabases(const Context& ctx) = 0;
  // Pings the deployment. A failure whose cause can be told (see
  // IsMessageError) has that message as its text: refused credentials, a
  // server that cannot be reached or whose name does not resolve, a failed TLS
  // handshake, a server selection that timed out.
  virtual Error Ping(const Context& ctx) = 0;
  // Runs command (ordered) on database with default options.
  virtual SingleResult RunCommand(const Context& ctx, const std::string& database, const bson_t& command) = 0;
};

// Builds the connection string from settings and creates a client for it.
// Fails with the message texts "invalidCACert", "invalidClientCert" (before
// any network activity), "missingConfigInformation" (no host) or
// "invalidConnection" (any other rejected connection string or host); the
// driver's own text, and the connection string, are never passed on. Does
// not wait for a server: an unreachable server shows at the first call.
Result<std::unique_ptr<Client>> NewMongoClient(const Settings& settings);

}  // namespace ombrel::mongo
