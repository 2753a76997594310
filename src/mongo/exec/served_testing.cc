/*
 * Runs a made-up query result through the data source and compares what is served with frames
 * built directly from the same documents. CheckServed puts the case's documents behind a client
 * that looks at nothing of the call but a find's limit, takes the response to wire bytes, parses
 * them and compares each Arrow file with the one encoded from Oracle's frames. CaseFromBytes
 * supplies cases: it draws a list of members from the input, writes one document per row from that
 * list, then draws the query. The query text and the sort, limit and facets fields of a case have
 * to say the same, since the data source reads the text and Oracle the fields.
 */
#include "mongo/exec/served_testing.h"

#include <bson/bson.h>
#include <fcntl.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "encode/arrow.h"
#include "encode/arrow_reader.h"
#include "mongo/convert/frames.h"
#include "mongo/convert/props.h"
#include "mongo/convert/reference_testing.h"
#include "mongo/exec/datasource.h"
#include "proto/backend.pb.h"
#include "rpc/query_data_wire.h"
#include "observe/logger.h"

namespace ombrel::mongo::testing {
namespace {

constexpr char kRefId[] = "A";

// Hands the result's documents to the cursor sink as the driver does: batch
// by batch from a buffer that is overwritten once the next batch arrives, so
// nothing downstream may keep a document's bytes. A find's limit is applied
// as the server applies it.
class ServingClient final : public Client {
 public:
  explicit ServingClient(const Docs& docs) : docs_(docs) {}

  Error Aggregate(const Context&, const std::string&, const std::string&, const bson_t&, const bson_t*,
                  DocSink& sink) override {
    return feed(sink, docs_.size());
  }
  Error Find(const Context&, const std::string&, const std::string&, const bson_t&, const bson_t* opts,
             DocSink& sink) override {
    size_t n = docs_.size();
    bson_iter_t it;
    // A limit of 0 means none, and a negative one counts by its magnitude: with 10 documents, 3
    // and -3 both feed three, while 50 feeds all ten.
    if (opts != nullptr && bson_iter_init_find(&it, opts, "limit")) {
      const int64_t limit = bson_iter_as_int64(&it);
      if (limit != 0) n = std::min(n, static_cast<size_t>(limit < 0 ? -limit : limit));
    }
    return feed(sink, n);
  }
  Error Disconnect(const Context&) override { return Error(); }
  std::string GetDatabase() const override { return "db"; }
  Result<std::vector<std::string>> ListCollections(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return std::vector<std::string>{}; }
  Error Ping(const Context&) override { return Error(); }
  SingleResult RunCommand(const Context&, const std::string&, const bson_t&) override {
    bson_t empty = BSON_INITIALIZER;
    return SingleResult(&empty);
  }

 private:
  static constexpr size_t kBatch = 101;

  Error feed(DocSink& sink, size_t n) const {
    std::vector<uint8_t> batch;
    for (size_t first = 0; first < n; first += kBatch) {
      const size_t last = std::min(n, first + kBatch);
      batch.clear();
      std::vector<std::pair<size_t, uint32_t>> at;
      for (size_t i = first; i < last; ++i) {
        Doc d = docs_[i];
        // Offsets, not pointers, are noted while the batch grows, since a later insert may move
        // the vector's storage. The views are made only after the last insert.
        at.emplace_back(batch.size(), d.size());
        batch.insert(batch.end(), d.data(), d.data() + d.size());
      }
      sink.Expect(last - first);
      for (auto [offset, len] : at) {
        bson_t b;
        if (!bson_init_static(&b, batch.data() + offset, len)) return Error::New("bad test document");
        if (Error err = sink.Add(b); !err.ok()) return err;
      }
      // A sink that kept a view instead of the content would read 0xa5 bytes from here on, and its
      // cells would differ from the oracle's.
      std::fill(batch.begin(), batch.end(), 0xa5);
    }
    return Error();
  }

  const Docs& docs_;
};

// Text that does not parse gives an empty Docs rather than an error. The parsed document is
// destroyed right after Append, so Docs must hold the content by itself by then.
Docs DocsOfJson(const std::string& json) {
  Docs docs;
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
  if (b != nullptr) {
    docs.Append(b);
    bson_destroy(b);
  }
  return docs;
}

// The reference frames of the case: the two walks over the whole result.
Result<Frames> Oracle(const ServedCase& c) {
  const WarnLog quiet = [](std::string_view, const Error&) {};
  Frames out;
  if (c.facets) {
    bson_t doc = c.docs[0].View();
    bson_iter_t member;
    if (!bson_iter_init(&member, &doc)) return Error::New("bad facets document");
    while (bson_iter_next(&member)) {
      Docs elements;
      bson_iter_t elem;
      // Each array member is one facet; a member of another type is passed over, and so is an
      // array without elements, which gives no frame.
      if (bson_iter_type(&member) != BSON_TYPE_ARRAY || !bson_iter_recurse(&member, &elem)) continue;
      while (bson_iter_next(&elem)) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&elem, &len, &data);
        bson_t element;
        if (bson_init_static(&element, data, len)) elements.Append(&element);
      }
      if (elements.empty()) continue;
      OMBREL_ASSIGN_OR_RETURN(
          Frames frames, toFrames(elements, findProps(elements), nullptr, bson_iter_key(&member), c.query, quiet));
      for (Frame& f : frames) out.push_back(std::move(f));
    }
  } else {
    Docs docs;
    // The limit cuts the server's order before any sort, as ServingClient does: with limit 2 over
    // rows n = -3, -2, -1 and a descending sort by n, the result is -2, -3 and not -1, -2.
    const size_t n = c.limit > 0 ? std::min(c.docs.size(), static_cast<size_t>(c.limit)) : c.docs.size();
    for (size_t i = 0; i < n; ++i) {
      bson_t b = c.docs[i].View();
      docs.Append(&b);
    }
    std::vector<PropInfo> props = findProps(docs);
    byName(props);
    std::optional<Docs> sort;
    if (!c.sortJson.empty()) sort = DocsOfJson(c.sortJson);
    OMBREL_ASSIGN_OR_RETURN(out, toFrames(docs, props, sort ? &*sort : nullptr, "", c.query, quiet));
  }
  // The request goes out under kRefId, so frames that the conversion left without an id get it
  // here, before they are encoded for the comparison.
  for (Frame& f : out) {
    if (f.RefID.empty()) f.RefID = kRefId;
  }
  return out;
}

// The first cell (or shape) where got differs from want, as text.
std::string FirstDifference(const Frame& got, const Frame& want) {
  // Called once the encoded files are known to differ. Counts are compared before content, because
  // the loops index want by got's field and row numbers.
  if (got.Name != want.Name) return "frame name " + got.Name + " != " + want.Name;
  if (got.Fields.size() != want.Fields.size()) {
    return std::to_string(got.Fields.size()) + " fields, want " + std::to_string(want.Fields.size());
  }
  for (size_t f = 0; f < got.Fields.size(); ++f) {
    const Field& g = got.Fields[f];
    const Field& w = want.Fields[f];
    const std::string where = "field " + std::to_string(f) + " (" + w.Name + ")";
    if (g.Name != w.Name || g.Type() != w.Type()) {
      return where + ": " + g.Name + " " + String(g.Type()) + ", want " + String(w.Type());
    }
    if (g.Len() != w.Len()) return where + ": " + std::to_string(g.Len()) + " rows, want " + std::to_string(w.Len());
    for (size_t row = 0; row < g.Len(); ++row) {
      CellValue gv = g.At(row);
      CellValue wv = w.At(row);
      if (gv != wv) return where + " row " + std::to_string(row) + ": " + CellText(gv) + ", want " + CellText(wv);
    }
  }
  // Names, types and cells all agree here, so the differing bytes must come from something the
  // loops do not look at.
  return "metadata or labels";
}

}  // namespace

// Built on the first call and shared by later ones, so /dev/null is opened once per process
// however many cases run.
std::shared_ptr<log::Logger> NullLogger() {
  static std::shared_ptr<log::Logger> logger = [] {
    log::JsonLogger::Options o;
    o.sink = std::make_shared<log::Sink>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return std::make_shared<log::LoggerWrapper>(std::make_shared<log::JsonLogger>(o));
  }();
  return logger;
}

// If the buffer cannot be dumped the result is an empty string, which CheckServed then fails on,
// as it holds no response under kRefId.
std::string ServedBytes(const runtime::QueryDataWire& wire) {
  grpc::ByteBuffer buffer = wire.ToByteBuffer();
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes;
}

// Returns at the first mismatch, going from the outside in: call, wire form, response map, frame
// count, then frame by frame. Later steps lean on earlier ones: at(kRefId) needs the contains
// test, and frames(i) needs the equal counts.
std::string CheckServed(const ServedCase& c) {
  // The served path.
  auto client = std::make_shared<ServingClient>(c.docs);
  Datasource ds(client, runtime::kMaxWireMessageBytes, NullLogger());
  QueryDataRequest req;
  DataQuery q;
  q.RefID = kRefId;
  q.QueryType = "query";
  q.JSON = nlohmann::json{{"query", c.query}}.dump();
  req.Queries.push_back(q);
  Result<QueryDataResponse> resp = ds.QueryData(Context::Background(), req);
  if (!resp.ok()) return "QueryData failed: " + resp.error().message();
  Result<runtime::QueryDataWire> wire = runtime::QueryDataResponseToWire(std::move(*resp));
  if (!wire.ok()) return "wire form failed: " + wire.error().message();
  pluginv2::QueryDataResponse served;
  if (!served.ParseFromString(ServedBytes(*wire))) return "the served bytes are not a QueryDataResponse";
  if (served.responses_size() != 1 || !served.responses().contains(kRefId)) return "not one response under refId A";
  const pluginv2::DataResponse& dr = served.responses().at(kRefId);
  if (!dr.error().empty()) return "served error: " + dr.error();

  // The oracle.
  Result<Frames> want = Oracle(c);
  if (!want.ok()) return "oracle failed: " + want.error().message();
  if (static_cast<size_t>(dr.frames_size()) != want->size()) {
    return std::to_string(dr.frames_size()) + " frames served, want " + std::to_string(want->size());
  }
  for (size_t i = 0; i < want->size(); ++i) {
    const std::string& file = dr.frames(static_cast<int>(i));
    const std::string frame = "frame " + std::to_string(i) + ": ";
    Result<Frame> got = UnmarshalArrow(file);
    if (!got.ok()) return frame + "served file unreadable: " + got.error().message();
    Result<std::string> wantFile = MarshalArrow((*want)[i]);
    if (!wantFile.ok()) return frame + "oracle file failed: " + wantFile.error().message();
    if (file != *wantFile) return frame + "served bytes differ from the oracle's: " + FirstDifference(*got, (*want)[i]);
    // The file read back writes the same bytes again: every cell came back.
    Result<std::string> again = MarshalArrow(*got);
    if (!again.ok() || *again != file) return frame + "the served file does not read back to itself";
  }
  return "";
}

namespace {

// Reads choices off the input; once it runs out every choice is 0.
class Picks {
 public:
  Picks(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  // A number in [0, bound).
  uint32_t Below(uint32_t bound) {
    // A bound of 0 or 1 leaves no choice, so no input is used up and a modulo by 0 is avoided.
    if (bound <= 1) return 0;
    uint32_t v = 0;
    // Takes as many bytes as the bound needs, high byte first: Below(65) reads one, and 200 gives
    // 200 % 65 = 5; Below(40000) reads two, and 1 then 2 give 258. If the input ends midway, the
    // bytes read so far decide.
    for (uint32_t range = 1; range < bound && p_ < end_; range <<= 8) v = (v << 8) | *p_++;
    return v % bound;
  }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Drawn as Below(kKinds), so kKinds has to stay last. Adding or moving a kind changes which case a
// given input stands for, and the numbers shown in describe.
enum Kind : uint32_t {
  kInt32,
  kInt64,
  kBigInt64,  // past 2^53, not exact as a double
  kDouble,
  kText,
  kMultiByte,
  kEmptyText,
  kBool,
  kDate,
  kNull,
  kObjectId,
  kArray,
  kDocument,
  kKinds
};

enum Presence : uint32_t { kAll, kEveryK, kPrefix, kSuffix, kFirstOnly, kLastOnly, kScattered, kPresences };

// The recipe for one key of the documents: which rows have it and what value each of them gets.
// Both follow from the row number and these fields alone, so a row does not depend on the rows
// before it.
struct Member {
  std::vector<std::string> path;  // one or more keys (nested documents)
  Kind kind = kInt32;
  Kind drift = kInt32;  // the kind from row driftAt on
  // SIZE_MAX lies past the last row and so means no drift; 0 gives the drift kind from the first
  // row on.
  size_t driftAt = 0;
  Presence presence = kAll;
  // The step less 2 for kEveryK, the boundary row for kPrefix and kSuffix; the other presences
  // ignore it.
  size_t param = 0;
  uint32_t mod = 1;
};

constexpr const char* kKeys[] = {"s", "a", "b", "v", "label", "x", "é", "long name with spaces", "a.b", "time",
                                 "__metric", ""};
constexpr const char* kParents[] = {"m", "deep", "info"};

bool Present(const Member& m, size_t row, size_t rows) {
  switch (m.presence) {
    case kAll: return true;
    // The 2 keeps the divisor above 0 and the step above 1: param 0 gives rows 0, 2, 4, and param
    // 1 gives rows 0, 3, 6.
    case kEveryK: return row % (m.param + 2) == 0;
    case kPrefix: return row < m.param;
    case kSuffix: return row >= m.param;
    case kFirstOnly: return row == 0;
    case kLastOnly: return row + 1 == rows;
    case kScattered: return ((row * 2654435761u) >> 7) % 5 == 0;
    case kPresences: break;
  }
  return true;
}

void AppendValue(bson_t* doc, const std::string& key, Kind kind, size_t row, uint32_t mod) {
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  // Values that vary do so by v, which runs from 0 to mod - 1 and starts over: with mod 3, row 7
  // gives v = 1, so -2 as kInt32, "text-1" as kText and -1.25 as kDouble.
  const int64_t v = static_cast<int64_t>(row % mod);
  switch (kind) {
    case kInt32: bson_append_int32(doc, k, klen, static_cast<int32_t>(v) - 3); return;
    case kInt64: bson_append_int64(doc, k, klen, v * 1000003); return;
    case kBigInt64: bson_append_int64(doc, k, klen, (int64_t{1} << 53) + 1 + v); return;
    case kDouble: bson_append_double(doc, k, klen, static_cast<double>(v) / 4 - 1.5); return;
    case kText: {
      const std::string s = "text-" + std::to_string(v);
      bson_append_utf8(doc, k, klen, s.data(), static_cast<int>(s.size()));
      return;
    }
    case kMultiByte: {
      std::string s = "ünï-" + std::to_string(v) + "-✓";
      if (v % 3 == 0) s.clear();
      bson_append_utf8(doc, k, klen, s.data(), static_cast<int>(s.size()));
      return;
    }
    case kEmptyText: bson_append_utf8(doc, k, klen, "", 0); return;
    case kBool: bson_append_bool(doc, k, klen, v % 2 == 0); return;
    case kDate: bson_append_date_time(doc, k, klen, 1714555800000 + v * 60000); return;
    case kNull: bson_append_null(doc, k, klen); return;
    case kObjectId: {
      bson_oid_t oid;
      char hex[25];
      std::snprintf(hex, sizeof hex, "65%022llx", static_cast<unsigned long long>(v));
      bson_oid_init_from_string(&oid, hex);
      bson_append_oid(doc, k, klen, &oid);
      return;
    }
    case kArray: {
      bson_t arr;
      bson_append_array_begin(doc, k, klen, &arr);
      for (int64_t i = 0; i < v % 3; ++i) bson_append_int64(&arr, i == 0 ? "0" : i == 1 ? "1" : "2", -1, i);
      bson_append_array_end(doc, &arr);
      return;
    }
    case kDocument: {
      bson_t sub;
      bson_append_document_begin(doc, k, klen, &sub);
      if (v % 2) bson_append_int32(&sub, "in", 2, static_cast<int32_t>(v));
      bson_append_document_end(doc, &sub);
      return;
    }
    case kKinds: break;
  }
}

// Appends the members of the row whose path continues below prefix (depth
// keys in), in member order, nesting documents as the paths say.
void AppendMembers(bson_t* doc, const std::vector<Member>& members, const std::vector<bool>& here, size_t depth,
                   const std::vector<std::string>& prefix, size_t row) {
  std::vector<std::string> done;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    // Members absent from this row drop out first, so a parent with none of its members present is
    // not written at all. The size test has to precede std::equal, which reads as many keys of the
    // path as prefix has.
    if (!here[i] || m.path.size() <= depth || !std::equal(prefix.begin(), prefix.end(), m.path.begin())) continue;
    const std::string& key = m.path[depth];
    if (m.path.size() == depth + 1) {
      const Kind kind = row >= m.driftAt ? m.drift : m.kind;
      AppendValue(doc, key, kind, row, m.mod);
      continue;
    }
    // The first member below a key writes the whole nested document, including later members that
    // share it: m/a, n, m/b becomes {m: {a, b}, n}. Opening it again for m/b would repeat the key
    // m.
    if (std::find(done.begin(), done.end(), key) != done.end()) continue;
    done.push_back(key);
    bson_t sub;
    bson_append_document_begin(doc, key.data(), static_cast<int>(key.size()), &sub);
    std::vector<std::string> deeper = prefix;
    deeper.push_back(key);
    AppendMembers(&sub, members, here, depth + 1, deeper, row);
    bson_append_document_end(doc, &sub);
  }
}

}  // namespace

// The order of the draws is the input format: a draw added, removed or moved changes what the
// bytes after it mean. With no input every choice is 0, which gives 64 rows (if maxRows allows), a
// series, rotated members and a single facet.
ServedCase CaseFromBytes(const uint8_t* data, size_t size, size_t maxRows) {
  Picks pick(data, size);
  ServedCase c;

  size_t rows = 0;
  // Two of the 16 outcomes make large results, 2000 to 41999 rows or 40000 to 439999, before
  // maxRows cuts them. Of the others, one choice in four gives 64 to 2063 rows and the rest at
  // most 64.
  switch (pick.Below(16)) {
    case 14: rows = 2000 + pick.Below(40000); break;
    case 15: rows = 40000 + pick.Below(400000); break;
    default: rows = pick.Below(4) == 0 ? 64 + pick.Below(2000) : pick.Below(65); break;
  }
  rows = std::min(rows, maxRows);

  // "n" numbers the rows; then up to 7 members of their own.
  std::vector<Member> members;
  // Present in every row, with a mod above any row count drawn here, so its value is row - 3 and
  // does not repeat: a sort by n has no ties.
  members.push_back(Member{{"n"}, kInt32, kInt32, SIZE_MAX, kAll, 0, UINT32_MAX});
  const bool series = pick.OneIn(5);
  if (series) {
    const uint32_t metrics = 1 + pick.Below(4);
    members.push_back(Member{{"time"}, kDate, kDate, SIZE_MAX, kAll, 0, 1 + pick.Below(static_cast<uint32_t>(rows) + 1)});
    members.push_back(Member{{"__metric"}, kText, kText, SIZE_MAX, kAll, 0, metrics});
  }
  const uint32_t count = pick.Below(8);
  for (uint32_t i = 0; i < count; ++i) {
    Member m;
    const std::string key = kKeys[pick.Below(std::size(kKeys))];
    if (pick.OneIn(3)) {
      m.path.push_back(kParents[pick.Below(std::size(kParents))]);
      if (pick.OneIn(4)) m.path.push_back("inner");
    }
    m.path.push_back(key);
    m.kind = static_cast<Kind>(pick.Below(kKinds));
    m.drift = pick.OneIn(4) ? static_cast<Kind>(pick.Below(kKinds)) : m.kind;
    m.driftAt = rows == 0 ? 0 : pick.Below(static_cast<uint32_t>(rows));
    m.presence = static_cast<Presence>(pick.Below(kPresences));
    m.param = rows == 0 ? 0 : pick.Below(static_cast<uint32_t>(rows) + 1);
    m.mod = 1 + pick.Below(pick.OneIn(2) ? 7 : 100000);
    members.push_back(std::move(m));
  }
  // Sorted by a time, the rows become a wide frame whose columns are the
  // values of its text members (labels): a few values each, or the frame
  // would have as many columns as rows.
  const bool timed = std::any_of(members.begin(), members.end(), [](const Member& m) { return m.path.back() == "time"; });
  if (timed) {
    for (Member& m : members) {
      // Leaves 1 to 5 values, e.g. a mod of 7 becomes 3.
      if (m.path.back() != "time" && m.path[0] != "n") m.mod = 1 + m.mod % 5;
    }
  }
  // Documents of one collection mostly repeat their members' order; some
  // results rotate it from row to row.
  const bool rotate = pick.OneIn(6);

  Docs docs;
  std::vector<bool> here(members.size());
  std::vector<Member> order;
  for (size_t row = 0; row < rows; ++row) {
    order = members;
    if (rotate && !order.empty()) std::rotate(order.begin(), order.begin() + row % order.size(), order.end());
    // Goes by position in order, not in members, so it is worked out after the rotation.
    for (size_t i = 0; i < order.size(); ++i) here[i] = Present(order[i], row, rows);
    bson_t doc = BSON_INITIALIZER;
    // The series members keep their values row by row (time rises, the
    // metrics take turns).
    AppendMembers(&doc, order, here, 0, {}, row);
    docs.Append(&doc);
    bson_destroy(&doc);
  }

  // The query.
  std::string describe = std::to_string(rows) + " rows, members:";
  // An entry such as m/a(3>4 p2) reads: key a inside m, kind 3 (kDouble) drifting to 4 (kText),
  // presence 2 (kPrefix).
  for (const Member& m : members) {
    std::string path;
    for (const std::string& p : m.path) path += (path.empty() ? "" : "/") + p;
    describe += " " + path + "(" + std::to_string(m.kind) + (m.drift != m.kind ? ">" + std::to_string(m.drift) : "") +
                " p" + std::to_string(m.presence) + ")";
  }
  const uint32_t shape = pick.Below(10);
  if (shape == 0 && rows > 0) {
    // Facets: the aggregate's one result document holds the rows split in
    // up to three facets.
    c.facets = true;
    c.query = R"(db.c.aggregate([{"$facet": {"a": [], "b": []}}]))";
    const uint32_t parts = 1 + pick.Below(3);
    bson_t one = BSON_INITIALIZER;
    for (uint32_t part = 0; part < parts; ++part) {
      const std::string name = std::string("facet ") + static_cast<char>('a' + part);
      bson_t arr;
      bson_append_array_begin(&one, name.data(), static_cast<int>(name.size()), &arr);
      size_t idx = 0;
      // Deals the rows out in turn: with three parts, facet a gets rows 0, 3, 6 and facet b rows
      // 1, 4, 7. With fewer rows than parts the last arrays stay empty, and Oracle skips them.
      for (size_t row = part; row < rows; row += parts) {
        const std::string k = std::to_string(idx++);
        bson_t element = docs[row].View();
        bson_append_document(&arr, k.data(), static_cast<int>(k.size()), &element);
      }
      bson_append_array_end(&one, &arr);
    }
    Docs facet;
    facet.Append(&one);
    bson_destroy(&one);
    c.docs = std::move(facet);
    c.describe = describe + "; facets " + std::to_string(parts);
    // Leaves before a sort or limit is drawn, so both stay unset; Oracle's facets branch reads
    // neither.
    return c;
  }
  c.docs = std::move(docs);
  switch (pick.Below(6)) {
    case 0: break;
    case 1: c.sortJson = R"({"n": 1})"; break;
    case 2: c.sortJson = R"({"n": -1})"; break;
    case 3: c.sortJson = series ? R"({"time": 1})" : R"({"n": 1})"; break;
    default: {
      // A top-level member of its own (the query text is cut at every "."
      // outside brackets, so a sort by a nested path is not a query).
      const Member& m = members[pick.Below(static_cast<uint32_t>(members.size()))];
      const bool plain = m.path.size() == 1 && m.path[0].find('.') == std::string::npos;
      c.sortJson = nlohmann::json{{plain ? m.path[0] : "n", pick.OneIn(2) ? 1 : -1}}.dump();
      break;
    }
  }
  // Shapes 1 and 2, and 0 when there are no rows, are aggregates; 3 to 9 are finds, and only a
  // find can get a limit.
  if (shape <= 2) {
    c.query = R"(db.c.aggregate([{"$match": {}}]))";
  } else {
    c.query = "db.c.find({})";
    if (rows > 0 && pick.OneIn(3)) c.limit = 1 + pick.Below(static_cast<uint32_t>(rows));
  }
  if (!c.sortJson.empty()) c.query += ".sort(" + c.sortJson + ")";
  if (c.limit > 0) c.query += ".limit(" + std::to_string(c.limit) + ")";
  c.describe = describe + "; " + c.query;
  return c;
}

}  // namespace ombrel::mongo::testing
