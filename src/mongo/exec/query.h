// Query execution: one query of a data request, from its JSON to frames.
//
// Query::Exec reads the query model and expands the time macros
// (query/query_model.h), NewQueryHandler cuts the text into its pieces and
// reads the arguments (query/parser.h), QueryHandler::Exec runs the action
// through the Client as a find, an aggregate, a statistics command, a
// diagnostic command or a listing, and the documents become frames
// (convert/frames.h).
//
// A failed query is never a failed request: its response holds the error
// frame (name "error", no fields, the executed query string in its Meta) and
// the error, whose text the host shows to the user.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "frame/frame.h"
#include "model/context.h"
#include "model/model.h"
#include "mongo/client.h"
#include "mongo/convert/frames.h"
#include "mongo/convert/props.h"
#include "mongo/documents.h"
#include "mongo/query/bson_doc.h"
#include "mongo/query/parser.h"
#include "mongo/query/query_model.h"
#include "observe/logger.h"

namespace ombrel::mongo {

// What a query gives: frames, an error, or both (the error frame with the
// error of a failed query).
struct QueryResult {
  ombrel::Frames Frames;
  ombrel::Error Error;
};

// The only frame of a failed query: Name "error", no fields, and a Meta whose
// ExecutedQueryString is query.
Frame errorFrame(const std::string& query);

// One query ready to run. Lives for one query; read-only but for facets,
// which handleAggregate sets before execQuery reads it.
class QueryHandler {
 public:
  Client* client = nullptr;
  QueryModel model;
  std::string db;
  // Empty for database-level commands.
  std::string col;
  // "find", "aggregate", "stats", a command name, or empty.
  std::string action;
  std::optional<std::vector<BsonDoc>> args;
  std::optional<std::vector<BsonDoc>> sort;
  std::optional<int64_t> limit;
  std::vector<BsonDoc> pipeline;
  std::optional<AggregateOptions> aggOpts;
  bool detect = false;
  // {"$facet": <value>} of a last-stage facet, once handleAggregate ran.
  std::optional<BsonDoc> facets;

  // Whether the aggregate's last stage is a facet (its result is framed
  // facet by facet).
  bool HasFacets() const;

  // Whether the model's Type lists names ("databases", "collections").
  bool ListsNames() const;
  // The names a listing lists, in the order received: the databases, or the
  // collections of the model's Database (not db).
  Result<std::vector<std::string>> Names(const Context& ctx);
  // Runs the query text (execRawQuery), or fails with "Invalid Query" when
  // the model's Query is empty. The documents go to sink as they arrive.
  Error Exec(const Context& ctx, DocSink& sink);
  // Dispatches on action; fails with "Invalid action - %s" for an action that
  // is none of find, stats, aggregate or a command.
  Error execRawQuery(const Context& ctx, DocSink& sink);
  // A find with args[0] as the filter (plus the model's Filter member),
  // args[1] as the projection, the limit, and the sort documents merged.
  Error handleFind(const Context& ctx, DocSink& sink);
  // The pipeline (after a first {"$match": {Key: Value}} stage for the
  // model's Filter) with aggOpts. A sort call is not sent: it orders rows.
  Error handleAggregate(const Context& ctx, DocSink& sink);
  // {"collStats": col}, or {"dbStats": 1} without a collection.
  Error handleStats(const Context& ctx, DocSink& sink);
  // The command {name: value}, value from the "arg" or "args" member of the
  // argument documents (the last non-null one wins), else the integer 1.
  Error runCmd(const Context& ctx, const std::string& name, DocSink& sink);
  // Runs command on db; the reply, filtered by args when present, becomes one
  // document, or one per element when its only member is an array.
  Error runCommand(const Context& ctx, const bson_t& command, DocSink& sink);
};

// Builds the handler of model (whose macros are already expanded). Parse
// errors are returned; an unrecognised action is not an error here.
Result<QueryHandler> NewQueryHandler(Client& client, const QueryModel& model);

// The handlers of the query texts one data source parsed last: dashboards
// send the same texts again on every refresh, and parsing an aggregation
// takes longer than framing a small result. An entry holds what depends on
// the text alone (not the client, not the model). Bounded in entries and in
// text length; safe for concurrent use.
class ParsedQueries {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxTextBytes = 16 * 1024;

  // NewQueryHandler, through the entry of the model's text when there is
  // one; a successful parse of a text within the bound becomes an entry
  // (the least recently used one goes when full). Errors are not kept.
  Result<QueryHandler> Handler(Client& client, const QueryModel& model);

  size_t size() const;

 private:
  struct Entry {
    std::string text;
    QueryHandler parsed;  // without client and model
  };
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byText_;
};

// The members of doc picked by the selection documents: a selection member
// named n (other than "arg" and "args"; values are not looked at) picks the
// member named by n's part before its first "." and becomes the output
// member n holding traverse(n, value). Without any pick, doc itself. Fails
// for a path that runs through a missing member or a value that is not a
// document before its last piece.
Result<BsonDoc> filter(const Doc& doc, const std::vector<BsonDoc>& selections);

// Appends to out, under key, the value at path inside value (the first piece
// of the path names value itself). A missing last member appends null.
Error traverse(std::string_view path, const bson_iter_t& value, bson_t* out, std::string_view key);

// The stateless executor of one query. The logger receives the conversion
// warnings and the facets that cannot be framed.
class Query {
 public:
  // parsed (optional) keeps the parses of the data source's texts.
  explicit Query(std::shared_ptr<log::Logger> logger = log::Default(), ParsedQueries* parsed = nullptr)
      : logger_(std::move(logger)), parsed_(parsed) {}

  // One query of a request: a query JSON that does not read gives the error
  // alone; an empty text of type "query" gives nothing; otherwise the macros
  // are expanded and execQuery runs.
  QueryResult Exec(Client& client, const Context& ctx, const DataQuery& dataQuery) const;
  QueryResult execQuery(Client& client, const Context& ctx, const QueryModel& model) const;
  // One frame per facet (a member of a result document holding a non-empty
  // array of documents), named after the facet, columns in discovery order.
  QueryResult handleFacetedResults(Client& client, const Docs& docs, const std::string& query) const;

 private:
  WarnLog warnLog() const;

  std::shared_ptr<log::Logger> logger_;
  ParsedQueries* parsed_;
};

}  // namespace ombrel::mongo
