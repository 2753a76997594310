/*
 * Runs one query from its JSON to its frames. Query::Exec reads the model and expands the macros;
 * execQuery then gets a QueryHandler, freshly parsed or copied from ParsedQueries, and lets it
 * call the Client. Documents come back through a DocSink: BuilderSink turns them into rows as they
 * arrive, while CollectingSink keeps them for facets and for other query types. Both sinks report
 * their size to a ResultMeter, whose error ends the Add in progress. Listings bypass the sinks and
 * return plain names. The only state shared between queries is in ParsedQueries, behind its mutex.
 */
#include "mongo/exec/query.h"

#include <bson/bson.h>

#include <algorithm>
#include <utility>

#include "frame/meta.h"
#include "model/result_memory.h"
#include "tracing/trace.h"
#include "mongo/convert/bson_value.h"

namespace ombrel::mongo {
namespace {


// Appends the value at it under key.
void appendValue(bson_t* out, std::string_view key, const bson_iter_t& it) {
  // The length is passed because a string_view need not end in a NUL. libbson copies the value's
  // bytes into out, so out does not depend on the iterator afterwards.
  bson_append_iter(out, key.data(), static_cast<int>(key.size()), &it);
}

// Ends the life of b: its buffer is freed here, so a caller neither uses nor destroys b
// afterwards, and closes any open child document beforehand.
BsonDoc takeDoc(bson_t* b) {
  BsonDoc doc(b);
  bson_destroy(b);
  return doc;
}

Docs toDocs(const std::vector<BsonDoc>& list) {
  Docs docs;
  for (const BsonDoc& d : list) {
    bson_t b = d.View();
    docs.Append(&b);
  }
  return docs;
}

// The member key of doc, or nullopt when it is absent or null.
std::optional<bson_iter_t> nonNullMember(const BsonDoc& doc, const char* key) {
  // The returned iterator points into doc's bytes, not into b, so a caller keeps doc alive and
  // unchanged for as long as it uses the result.
  bson_t b = doc.View();
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &b, key) || bson_iter_type(&it) == BSON_TYPE_NULL) return std::nullopt;
  return it;
}

// Holds the call's share of the result memory (if any) to what a result
// being read holds, measured after every MiB of documents: the share's
// earlier part (the call's earlier results) plus kFinishing times what
// held() tells, since finishing a result (sorting it, reshaping it, encoding
// it) may copy its columns once.
class ResultMeter {
 public:
  static constexpr size_t kFinishing = 2;
  static constexpr size_t kMeasureBytes = size_t{1} << 20;

  explicit ResultMeter(const Context& ctx)
      : ctx_(ctx), share_(ctx.ResultMemory().get()), base_(share_ ? share_->bytes() : 0) {}
  // Counts a document of n bytes; held() is asked once a MiB has passed.
  template <class Held>
  Error Count(size_t n, Held&& held) {
    // Without a share nothing is limited, and held() is not called at all.
    if (share_ == nullptr) return Error();
    since_ += n;
    if (since_ < kMeasureBytes) return Error();
    // The excess over a MiB is not carried over: with documents of 700 KiB, held() is asked at
    // every second one. What arrives after the last full MiB stays unmeasured.
    since_ = 0;
    // The new size is a total, not an increment: with base_ at 10 MiB and 3 MiB held it is 10 + 2
    // * 3 = 16 MiB, and the next measurement replaces it.
    return share_->Resize(base_ + kFinishing * held(), ctx_);
  }

 private:
  const Context& ctx_;
  ResultMemoryShare* share_;
  // The share's size when the meter was built. Its initialiser reads share_, so it must stay
  // declared after it. Two meters built on one share have the same base, so only one of them may
  // be fed, or each would overwrite the other's size.
  size_t base_;
  size_t since_ = 0;
};

// Feeds a FrameBuilder.
class BuilderSink final : public DocSink {
 public:
  BuilderSink(FrameBuilder& builder, const Context& ctx) : builder_(builder), meter_(ctx) {}
  Error Add(const bson_t& doc) override {
    // The document is added before it is counted, so that HeldBytes already includes it when the
    // meter asks.
    OMBREL_RETURN_IF_ERROR(builder_.Add(doc));
    return meter_.Count(doc.len, [&] { return builder_.HeldBytes(); });
  }
  void Expect(size_t docs) override { builder_.Expect(docs); }

 private:
  FrameBuilder& builder_;
  ResultMeter meter_;
};

// Collects the documents (of facets, of listings).
class CollectingSink final : public DocSink {
 public:
  explicit CollectingSink(const Context& ctx) : meter_(ctx) {}
  Error Add(const bson_t& doc) override {
    docs.Append(&doc);
    return meter_.Count(doc.len, [&] { return docs.byte_size(); });
  }
  Docs docs;

 private:
  ResultMeter meter_;
};

}  // namespace

Frame errorFrame(const std::string& query) {
  Frame frame = NewFrame("error");
  frame.Meta = std::make_shared<FrameMeta>();
  frame.Meta->ExecutedQueryString = query;
  return frame;
}

// ---- QueryHandler ----------------------------------------------------------

bool QueryHandler::HasFacets() const {
  // Only the last stage decides. A facet followed by another stage, or one whose value is null,
  // gives false, and the result is then treated like that of any other aggregate.
  return action == "aggregate" && !pipeline.empty() && nonNullMember(pipeline.back(), "$facet").has_value();
}

bool QueryHandler::ListsNames() const { return model.Type == "databases" || model.Type == "collections"; }

// Every Type other than "databases" lists collections, so callers check ListsNames first.
Result<std::vector<std::string>> QueryHandler::Names(const Context& ctx) {
  if (model.Type == "databases") return client->ListDatabases(ctx);
  return client->ListCollections(ctx, model.Database);
}

Error QueryHandler::Exec(const Context& ctx, DocSink& sink) {
  // Tests Query even when the handler was parsed from ParsedQuery: a model with only the latter
  // set fails here.
  if (!model.Query.empty()) return execRawQuery(ctx, sink);
  return Error::New("Invalid Query");
}

// Compares the whole name, whereas NewQueryHandler looks at prefixes only. A text can therefore
// parse as a find and still end in the last line here, and an empty action always does.
Error QueryHandler::execRawQuery(const Context& ctx, DocSink& sink) {
  if (action == "find") return handleFind(ctx, sink);
  if (action == "stats" || action == "stats()") return handleStats(ctx, sink);
  if (action == "aggregate") return handleAggregate(ctx, sink);
  if (!commandPrefix(action).empty()) return runCmd(ctx, action, sink);
  return Error::New("Invalid action - " + action);
}

Error QueryHandler::handleFind(const Context& ctx, DocSink& sink) {
  // The filter: the first argument, with the editor's filter member set
  // (replacing a written member of the same name).
  bson_t filterDoc = BSON_INITIALIZER;
  if (args && !args->empty()) {
    bson_t first = (*args)[0].View();
    bson_iter_t it;
    if (bson_iter_init(&it, &first)) {
      while (bson_iter_next(&it)) {
        // The written member is left out and the editor's one is appended after the loop, so the
        // key occurs once. With the editor's key "n", a written {"n": 1, "m": 2} keeps "m" and
        // then gets the editor's "n".
        if (model.Filter && KeyOf(it) == model.Filter->Key) continue;
        appendValue(&filterDoc, KeyOf(it), it);
      }
    }
  }
  if (model.Filter) {
    if (Error err = model.Filter->AppendTo(&filterDoc); !err.ok()) {
      bson_destroy(&filterDoc);
      return err;
    }
  }
  BsonDoc filterOwned = takeDoc(&filterDoc);

  bson_t opts = BSON_INITIALIZER;
  if (args && args->size() >= 2) {
    bson_t projection = (*args)[1].View();
    BSON_APPEND_DOCUMENT(&opts, "projection", &projection);
  }
  if (limit) BSON_APPEND_INT64(&opts, "limit", *limit);
  // All sort documents go into one, in the order written, since MongoDB sorts by the first key
  // first: {"a": 1} and {"b": -1} become {"a": 1, "b": -1}.
  if (sort) {
    bson_t sortDoc;
    BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sortDoc);
    for (const BsonDoc& s : *sort) {
      bson_t b = s.View();
      bson_iter_t it;
      if (!bson_iter_init(&it, &b)) continue;
      while (bson_iter_next(&it)) appendValue(&sortDoc, KeyOf(it), it);
    }
    bson_append_document_end(&opts, &sortDoc);
  }
  BsonDoc optsOwned = takeDoc(&opts);
  // The views borrow the bytes of filterOwned and optsOwned, which therefore have to live until
  // Find returns.
  bson_t filterView = filterOwned.View();
  bson_t optsView = optsOwned.View();
  return client->Find(ctx, db, col, filterView, &optsView, sink);
}

Error QueryHandler::handleAggregate(const Context& ctx, DocSink& sink) {
  bson_t stages = BSON_INITIALIZER;
  uint32_t index = 0;
  auto appendStage = [&](const bson_t* stage) {
    const char* key;
    char buf[16];
    // A BSON array is a document with the keys "0", "1", "2" and so on, so each appended stage
    // takes the next index. For small numbers key may point to a constant inside libbson instead
    // of buf, hence the use of key below.
    size_t len = bson_uint32_to_string(index++, &key, buf, sizeof buf);
    bson_append_document(&stages, key, static_cast<int>(len), stage);
  };
  // The editor's filter comes first, as stage "0", so the written stages see matching documents
  // only and their own indexes move up by one.
  if (model.Filter) {
    bson_t match = BSON_INITIALIZER;
    bson_t inner;
    BSON_APPEND_DOCUMENT_BEGIN(&match, "$match", &inner);
    Error err = model.Filter->AppendTo(&inner);
    // The child document is closed before err is looked at, because match may not be destroyed or
    // read while inner is still open on it.
    bson_append_document_end(&match, &inner);
    if (!err.ok()) {
      bson_destroy(&match);
      bson_destroy(&stages);
      return err;
    }
    appendStage(&match);
    bson_destroy(&match);
  }
  for (size_t stageIdx = 0; stageIdx < pipeline.size(); ++stageIdx) {
    const BsonDoc& stage = pipeline[stageIdx];
    if (stageIdx + 1 == pipeline.size()) {
      if (auto facet = nonNullMember(stage, "$facet")) {
        bson_t one = BSON_INITIALIZER;
        appendValue(&one, "$facet", *facet);
        facets = takeDoc(&one);
      }
    }
    bson_t view = stage.View();
    appendStage(&view);
  }
  BsonDoc pipelineOwned = takeDoc(&stages);

  std::optional<BsonDoc> options;
  if (aggOpts && !aggOpts->empty()) {
    OMBREL_ASSIGN_OR_RETURN(options, aggOpts->ToBson());
  }
  bson_t pipelineView = pipelineOwned.View();
  bson_t optionsView;
  // optionsView is set only when there are options; without them the client gets a null pointer,
  // never the unset view.
  if (options) optionsView = options->View();
  return client->Aggregate(ctx, db, col, pipelineView, options ? &optionsView : nullptr, sink);
}

Error QueryHandler::handleStats(const Context& ctx, DocSink& sink) {
  bson_t command = BSON_INITIALIZER;
  if (!col.empty()) {
    bson_append_utf8(&command, "collStats", -1, col.data(), static_cast<int>(col.size()));
  } else {
    BSON_APPEND_INT32(&command, "dbStats", 1);
  }
  BsonDoc owned = takeDoc(&command);
  bson_t view = owned.View();
  return runCommand(ctx, view, sink);
}

Error QueryHandler::runCmd(const Context& ctx, const std::string& name, DocSink& sink) {
  bson_t command = BSON_INITIALIZER;
  std::optional<bson_iter_t> value;
  if (args) {
    for (const BsonDoc& a : *args) {
      // Within one document "arg" wins over "args"; across documents the later one wins. For
      // {"arg": 1} followed by {"args": 2}, the value is 2.
      if (auto arg = nonNullMember(a, "arg")) {
        value = arg;
      } else if (auto many = nonNullMember(a, "args")) {
        value = many;
      }
    }
  }
  // The iterators point into args, which outlive this call.
  if (value) {
    appendValue(&command, name, *value);
  } else {
    bson_append_int32(&command, name.data(), static_cast<int>(name.size()), 1);
  }
  BsonDoc owned = takeDoc(&command);
  bson_t view = owned.View();
  return runCommand(ctx, view, sink);
}

Error QueryHandler::runCommand(const Context& ctx, const bson_t& command, DocSink& sink) {
  SingleResult reply = client->RunCommand(ctx, db, command);
  if (!reply.Err().ok()) return reply.Err();
  Doc raw = reply.Raw();
  BsonDoc picked;
  // doc is only a view, of raw here and of picked below, so both are declared outside the branch
  // and stay alive until the rows are sent.
  bson_t doc = raw.View();
  if (args) {
    OMBREL_ASSIGN_OR_RETURN(picked, filter(raw, *args));
    doc = picked.View();
  }

  bson_iter_t it;
  // A server reply normally has further members such as "ok", so this mostly applies after a
  // selection has left one member. {"hosts": ["a", "b"]} gives the rows {"hosts": "a"} and
  // {"hosts": "b"}; an empty array gives no row and no error.
  if (bson_count_keys(&doc) == 1 && bson_iter_init(&it, &doc) && bson_iter_next(&it) &&
      bson_iter_type(&it) == BSON_TYPE_ARRAY) {
    // One row per element of a lone array member, each under the same name.
    std::string_view name = KeyOf(it);
    bson_iter_t elem;
    if (bson_iter_recurse(&it, &elem)) {
      while (bson_iter_next(&elem)) {
        bson_t row = BSON_INITIALIZER;
        appendValue(&row, name, elem);
        Error err = sink.Add(row);
        // Freed before the error check, since the macro below may return.
        bson_destroy(&row);
        OMBREL_RETURN_IF_ERROR(err);
      }
    }
    return Error();
  }
  return sink.Add(doc);
}

// ---- NewQueryHandler ---------------------------------------------------------

Result<QueryHandler> NewQueryHandler(Client& client, const QueryModel& model) {
  QueryHandler h;
  h.client = &client;
  h.model = model;
  h.db = model.Database;
  // A listing needs no text, so the handler is complete with an empty action. Exec fails on such a
  // handler.
  if (model.Query.empty() && model.ParsedQuery.empty()) return h;

  OMBREL_ASSIGN_OR_RETURN(ParsedCommand parsed,
                          parseCommand(model.ParsedQuery.empty() ? model.Query : model.ParsedQuery));
  if (parsed.database == "db") {
    // The connection string's database, without the options that follow it
    // there ("sales?authSource=admin" names the database "sales").
    parsed.database = client.GetDatabase();
    parsed.database.resize(std::min(parsed.database.size(), parsed.database.find('?')));
  }

  // Called after the main action has been parsed, so an error in that action is reported before
  // one in the sort. An absent sort leaves h.sort unset.
  auto parseSort = [&]() -> Error {
    if (parsed.sort.empty()) return Error();
    OMBREL_ASSIGN_OR_RETURN(ParsedAction sort, parseAction(parsed.sort));
    h.sort = std::move(sort.args);
    return Error();
  };

  // A view into parsed.action, which must not be moved from while the branches below still test
  // it.
  const std::string_view action = parsed.action;
  if (action.starts_with("find")) {
    OMBREL_ASSIGN_OR_RETURN(ParsedAction find, parseAction(parsed.action));
    h.action = std::move(find.name);
    h.args = std::move(find.args);
    OMBREL_RETURN_IF_ERROR(parseSort());
    if (!parsed.limit.empty()) {
      OMBREL_ASSIGN_OR_RETURN(h.limit, parseInt(parsed.limit));
    }
    h.detect = parsed.detect;
  } else if (action.starts_with("aggregate")) {
    OMBREL_ASSIGN_OR_RETURN(ParsedAggregate agg, parseAggregate(parsed.action));
    h.action = std::move(agg.name);
    h.pipeline = std::move(agg.pipeline);
    h.aggOpts = std::move(agg.options);
    OMBREL_RETURN_IF_ERROR(parseSort());
    h.detect = parsed.detect;
  } else if (!commandPrefix(action).empty()) {
    OMBREL_ASSIGN_OR_RETURN(ParsedAction command, parseAction(parsed.action));
    h.action = std::move(command.name);
    h.args = std::move(command.args);
  } else {
    // An unrecognised action keeps the model's Database and an empty action; the failure comes
    // later, from execRawQuery.
    return h;
  }
  // The text's database replaces the model's, which was only the starting value.
  h.db = std::move(parsed.database);
  h.col = std::move(parsed.collection);
  return h;
}

// ---- ParsedQueries -----------------------------------------------------------

Result<QueryHandler> ParsedQueries::Handler(Client& client, const QueryModel& model) {
  const std::string& text = model.ParsedQuery.empty() ? model.Query : model.ParsedQuery;
  // Longer texts are parsed on every call and never stored; one of exactly kMaxTextBytes is still
  // kept.
  if (text.empty() || text.size() > kMaxTextBytes) return NewQueryHandler(client, model);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto found = byText_.find(text); found != byText_.end()) {
      // Moves the node to the front without copying it. The iterator in byText_ stays valid,
      // because splice relinks list nodes and does not reallocate them.
      entries_.splice(entries_.begin(), entries_, found->second);
      // Each call gets its own copy, made under the lock, since the entry may be dropped by
      // another thread as soon as the lock is released. Running the copy, which may set facets,
      // leaves the entry untouched.
      QueryHandler h = found->second->parsed;
      h.client = &client;
      h.model = model;
      return h;
    }
  }
  // Parsed without the lock, so a slow parse does not hold up lookups of other texts. Two threads
  // may parse the same text at once; the check under the second lock keeps only one entry.
  Result<QueryHandler> parsed = NewQueryHandler(client, model);
  if (!parsed.ok()) return parsed;
  Entry entry{text, *parsed};
  // The entry may outlive this call's client, so it keeps no pointer to it; a lookup fills in
  // client and model afresh.
  entry.parsed.client = nullptr;
  entry.parsed.model = QueryModel{};
  std::lock_guard<std::mutex> lock(mu_);
  if (byText_.contains(text)) return parsed;  // parsed meanwhile by another call
  if (entries_.size() == kMaxEntries) {
    // The map's key is a view of the entry's text, so it is erased while that text still exists,
    // and only then is the entry removed.
    byText_.erase(entries_.back().text);
    entries_.pop_back();
  }
  entries_.push_front(std::move(entry));
  // The key must view the text inside the list node, not the local entry: moving a short string
  // changes where its characters are stored.
  byText_.emplace(entries_.front().text, entries_.begin());
  return parsed;
}

size_t ParsedQueries::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// ---- filter and traverse ---------------------------------------------------

Error traverse(std::string_view path, const bson_iter_t& value, bson_t* out, std::string_view key) {
  // Each call drops the first piece of path, which names value itself. For "a.b" with the value
  // {"b": 1}, rest is "b"; the nested call finds no dot and appends 1 under key, which stays the
  // full "a.b".
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    appendValue(out, key, value);
    return Error();
  }
  std::string_view rest = path.substr(dot + 1);
  std::string_view piece = rest.substr(0, rest.find('.'));
  bson_iter_t child;
  // Only documents are entered. An array on the way is an error, even for a numeric piece such as
  // "a.0".
  if (bson_iter_type(&value) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&value, &child)) {
    return Error::New("cannot select \"" + std::string(rest) + "\" in a value of type " +
                      std::string(BsonTypeName(bson_iter_type(&value))));
  }
  while (bson_iter_next(&child)) {
    if (KeyOf(child) == piece) return traverse(rest, child, out, key);
  }
  if (rest.find('.') == std::string_view::npos) {
    // A missing last member selects null.
    bson_append_null(out, key.data(), static_cast<int>(key.size()));
    return Error();
  }
  return Error::New("cannot select \"" + std::string(rest) + "\": no member \"" + std::string(piece) + "\"");
}

Result<BsonDoc> filter(const Doc& doc, const std::vector<BsonDoc>& selections) {
  // Output members in the order first set; a later pick of the same path
  // replaces the value in place.
  std::vector<std::pair<std::string, BsonDoc>> picked;
  bson_t in = doc.View();
  bson_iter_t member;
  // A document that cannot be iterated is returned as it is, without any selection applied.
  if (!bson_iter_init(&member, &in)) return BsonDoc(&in);
  // The document's members lead and the selections follow, so the output keeps the document's
  // order: {"a": {"b": 1, "c": 2}, "d": 3} with the selection {"d": 1, "a.c": 1} gives {"a.c": 2,
  // "d": 3}.
  while (bson_iter_next(&member)) {
    std::string_view k = KeyOf(member);
    for (const BsonDoc& selection : selections) {
      bson_t sel = selection.View();
      bson_iter_t s;
      if (!bson_iter_init(&s, &sel)) continue;
      while (bson_iter_next(&s)) {
        std::string_view n = KeyOf(s);
        if (n == "arg" || n == "args") continue;
        // A selection whose first piece matches no member of the document is passed over here
        // without an error; only the later pieces can fail, in traverse.
        if (n.substr(0, n.find('.')) != k) continue;
        bson_t one = BSON_INITIALIZER;
        Error err = traverse(n, member, &one, n);
        if (!err.ok()) {
          bson_destroy(&one);
          return Error::Wrap("select " + std::string(n), err);
        }
        BsonDoc value = takeDoc(&one);
        bool replaced = false;
        for (auto& [name, v] : picked) {
          if (name == n) {
            v = value;
            replaced = true;
          }
        }
        if (!replaced) picked.emplace_back(std::string(n), std::move(value));
      }
    }
  }
  if (picked.empty()) return BsonDoc(&in);
  bson_t out = BSON_INITIALIZER;
  for (const auto& [name, value] : picked) {
    bson_t one = value.View();
    // Each value is a document of one member already named by its full path, so joining them gives
    // the output.
    bson_concat(&out, &one);
  }
  return takeDoc(&out);
}

// ---- Query -----------------------------------------------------------------

WarnLog Query::warnLog() const {
  // The callback holds its own shared pointer to the logger, so it does not depend on this Query
  // staying alive.
  return [logger = logger_](std::string_view message, const Error& error) {
    if (error.ok()) {
      logger->Warn(message);
    } else {
      logger->Warn(message, {"error", error});
    }
  };
}

QueryResult Query::Exec(Client& client, const Context& ctx, const DataQuery& dataQuery) const {
  Result<QueryModel> model = ReadQuery(dataQuery);
  // Without a model there is no query text to show, so this error comes without the error frame.
  if (!model.ok()) return QueryResult{{}, model.error()};
  // An empty editor gives an empty response, not an error.
  if (model->Query.empty() && model->Type == "query") return QueryResult{};
  return execQuery(client, ctx, replaceMacros(std::move(*model)));
}

QueryResult Query::execQuery(Client& client, const Context& ctx, const QueryModel& model) const {
  // The frame shows model.Query, even when ParsedQuery is the text that was parsed.
  auto failed = [&](Error err) {
    Frames frames;
    frames.push_back(errorFrame(model.Query));
    return QueryResult{std::move(frames), std::move(err)};
  };
  Result<QueryHandler> handler = [&] {
    tracing::ScopedSpan parse(ctx.Span(), "query.parse");
    Result<QueryHandler> parsed = parsed_ ? parsed_->Handler(client, model) : NewQueryHandler(client, model);
    parse.Fail(parsed.error());
    return parsed;
  }();
  if (!handler.ok()) return failed(handler.error());

  // A query's documents become rows as they arrive; the listings are names,
  // and facets (framed facet by facet) and the documents of other query
  // types (one "name" column) are collected first.
  const bool lists = handler->ListsNames();
  const bool faceted = !lists && handler->HasFacets();
  const bool streamed = !lists && !faceted && model.Type == "query";
  FrameBuilder::DateProbe probe;
  if (handler->detect) {
    probe = [&](const PropInfo& column) {
      // Runs while documents are being read, with references to handler, client and ctx. handler
      // is declared before builder and so outlives it.
      return isDateType(ctx, client, handler->db, handler->col, column.prop);
    };
  }
  FrameBuilder builder(warnLog(), streamed ? std::move(probe) : nullptr);
  BuilderSink toBuilder(builder, ctx);
  // Both sinks are built, but only the one chosen below receives documents, so only one meter ever
  // sets the share's size.
  CollectingSink collected(ctx);
  DocSink& sink = streamed ? static_cast<DocSink&>(toBuilder) : static_cast<DocSink&>(collected);
  std::vector<std::string> names;
  // The lambda bounds the span: it closes once the server has been read, before
  // "documents.to_frames" opens. For a streamed query, building the rows falls within this span,
  // and the later one covers only Finish.
  Error err = [&] {
    // The server round trips: names only, never filter values.
    std::string operation = lists ? model.Type : handler->action;
    tracing::ScopedSpan round(ctx.Span(), "mongodb." + operation,
                              {{"db.system", std::string("mongodb")},
                               {"db.operation", operation},
                               {"db.name", handler->db.empty() ? model.Database : handler->db}});
    if (!handler->col.empty()) round.SetAttribute("db.mongodb.collection", handler->col);
    Error result;
    if (lists) {
      Result<std::vector<std::string>> listed = handler->Names(ctx);
      if (listed.ok()) {
        names = std::move(*listed);
      } else {
        result = listed.error();
      }
    } else {
      result = handler->Exec(ctx, sink);
    }
    round.Fail(result);
    if (result.ok()) {
      size_t count = lists ? names.size() : streamed ? builder.Rows() : collected.docs.size();
      round.SetAttribute("db.mongodb.documents", static_cast<int64_t>(count));
    }
    return result;
  }();
  if (!err.ok()) return failed(err);
  tracing::ScopedSpan convert(ctx.Span(), "documents.to_frames");
  if (faceted) return handleFacetedResults(client, collected.docs, model.Query);

  std::optional<Docs> sortDocs;
  // A find has already sent its sort to the server, where it decides which documents a limit
  // keeps. For an aggregate this is the only place it is applied. sort below points into sortDocs,
  // which must live until the frames are finished.
  if (handler->sort) sortDocs = toDocs(*handler->sort);
  const Docs* sort = sortDocs ? &*sortDocs : nullptr;
  Frames frames;
  if (streamed) {
    frames = builder.Finish(sort, "", model.Query);
  } else if (lists) {
    frames.push_back(NamesFrame(names, sort, model.Query));
  } else {
    frames.push_back(NameMembersFrame(collected.docs, sort, model.Query));
  }
  return QueryResult{std::move(frames), Error()};
}

// Facets that cannot be framed are logged and skipped, and the others go on. An unreadable
// document or a builder error instead drops the frames made so far and returns the error alone. A
// facet found in two result documents gives two frames.
QueryResult Query::handleFacetedResults(Client&, const Docs& docs, const std::string& query) const {
  QueryResult result;
  const WarnLog warn = warnLog();
  for (size_t docIdx = 0; docIdx < docs.size(); ++docIdx) {
    bson_t doc = docs[docIdx].View();
    bson_iter_t member;
    if (!bson_iter_init(&member, &doc)) return QueryResult{{}, UnreadableDocument(docIdx)};
    while (bson_iter_next(&member)) {
      std::string name(KeyOf(member));
      if (bson_iter_type(&member) != BSON_TYPE_ARRAY) {
        logger_->Error("error framing facet: " + name, {BsonDisplay(member)});
        continue;
      }
      Docs elements;
      bson_iter_t elem;
      bool allDocuments = true;
      if (bson_iter_recurse(&member, &elem)) {
        while (bson_iter_next(&elem)) {
          if (bson_iter_type(&elem) != BSON_TYPE_DOCUMENT) {
            // Stops at the first element that is not a document; the whole facet is then skipped,
            // including the elements already taken.
            allDocuments = false;
            break;
          }
          uint32_t len = 0;
          const uint8_t* data = nullptr;
          bson_iter_document(&elem, &len, &data);
          bson_t element;
          if (!bson_init_static(&element, data, len)) return QueryResult{{}, UnreadableDocument(docIdx)};
          elements.Append(&element);
        }
        // bson_iter_next returns false both at the end and on corrupt bytes; err_off tells them
        // apart, so a damaged array is not taken for a short one.
        if (elem.err_off != 0) return QueryResult{{}, UnreadableDocument(docIdx)};
      }
      if (!allDocuments) {
        // A facet holds documents; one that holds anything else has no frame.
        logger_->Error("error framing facet: " + name, {BsonDisplay(member)});
        continue;
      }
      if (elements.empty()) continue;
      // A new builder for each facet, so that the columns of one do not show up in the frame of
      // another.
      FrameBuilder builder(warn);
      for (size_t i = 0; i < elements.size(); ++i) {
        if (Error err = builder.Add(elements[i]); !err.ok()) return QueryResult{{}, err};
      }
      // No sort is passed, so a sort call in the query text does not reach the facets.
      for (Frame& f : builder.Finish(nullptr, name, query, false)) result.Frames.push_back(std::move(f));
    }
    if (member.err_off != 0) return QueryResult{{}, UnreadableDocument(docIdx)};
  }
  return result;
}

}  // namespace ombrel::mongo
