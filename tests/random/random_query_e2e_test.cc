// Random collections and random queries end to end, on both MongoDB-wire
// test servers.
//
// Each case makes one collection of a random shape (dense, sparse, prefix-
// and suffix-only members, nested documents, arrays, members whose kind
// drifts between number and text or document and number, multi-byte and
// empty text, nulls, dates, many members, or time series with "time" and
// "__metric") and size, seeds it in bulk, and sends random find and
// aggregate queries in one QueryData call to the real executable, started by
// the test host. Every frame comes back as an Arrow file that pyarrow reads.
//
// The expectation of each query is made from the documents of the same query
// read through the MongoDB C driver: a small model of the plugin's column
// rules written here (columns typed by the first value in result order,
// misfits and missing members as nulls, nested members as dotted paths,
// the column order, the plugin's own row sort, one frame per "__metric"
// series, the long-to-wide form of frames with a "time" column) gives the
// columns, their types and labels, and every cell. Where the plugin's row
// sort leaves the order of equal keys open, rows with equal keys are
// compared as multisets.
//
// After each call the plugin must still run, and a plain query must still
// be answered. When the process ends during a call, each query of the call
// is tried alone on a fresh process to name the one that ends it.
//
// Shapes stay where the expectation is certain: no member named "time" or
// "__metric" outside the time series; nested members never null, never
// arrays and never text in some documents (their text form is the server
// codec's); doubles whose shortest form is plain decimal; dotted sort keys
// only inside a pipeline (the query text is cut at every dot); time series
// whose (time, series, host) triples are distinct, sorted by time or not at
// all. A query the server refuses (mongo-java-server's sort of arrays can
// break Java's sort contract) must fail alone with the error frame.
//
// The default budget (10 cases per server, no new case after 20 s each, one
// collection of more than 40,000 documents on mongo-java-server) fits a CI
// run; a long run, with large collections on both servers now and then:
// OMBREL_RANDOM_E2E_SECONDS=600 OMBREL_RANDOM_E2E_LONG=1.
//
// Environment:
//   OMBREL_RANDOM_SEED=N         the seed (default: a fresh one, printed)
//   OMBREL_RANDOM_E2E_CASES=N    cases per server (default 10)
//   OMBREL_RANDOM_E2E_SECONDS=S  no new case after S seconds per server
//                                (default 20; unlimited when only CASES is set)
//   OMBREL_RANDOM_E2E_LONG=1     also random collections of more than 40,000
//                                documents, and of 200,000 and more
//   OMBREL_RANDOM_E2E_CASE=K     only case K (a failure prints its replay line)
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proto/backend.grpc.pb.h"
#include "reader_harness.h"
#include "test_host.h"
#include "test_server.h"

namespace ombrel::testmongo {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr char kPluginId[] = "corvane-ombrel-datasource";
constexpr char kDb[] = "rnd";

// ---------------------------------------------------------------------------
// Budget

struct Budget {
  uint64_t seed = 0;
  int cases = 10;
  double seconds = 20;
  bool large = false;     // collections of 200,000 documents and more
  int onlyCase = -1;      // run this case alone
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Budget readBudget() {
  Budget b;
  // One seed for the whole run: both servers get the same cases.
  static const uint64_t seed = [] {
    if (auto s = env("OMBREL_RANDOM_SEED")) return static_cast<uint64_t>(std::stoull(*s));
    std::random_device rd;
    return static_cast<uint64_t>((static_cast<uint64_t>(rd()) << 32 | rd()) % 1000000000000ULL);
  }();
  b.seed = seed;
  auto cases = env("OMBREL_RANDOM_E2E_CASES");
  auto seconds = env("OMBREL_RANDOM_E2E_SECONDS");
  if (cases) b.cases = std::stoi(*cases);
  if (seconds) {
    b.seconds = std::stod(*seconds);
    if (!cases) b.cases = 1 << 30;
  } else if (cases) {
    b.seconds = 1e12;
  }
  if (auto l = env("OMBREL_RANDOM_E2E_LONG")) b.large = *l == "1";
  if (auto k = env("OMBREL_RANDOM_E2E_CASE")) b.onlyCase = std::stoi(*k);
  return b;
}

// ---------------------------------------------------------------------------
// Randomness: one generator per case, from the seed and the case number
// alone, so that a case replays on its own and on either server.

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Rng {
  explicit Rng(uint64_t seed) : g(seed) {}
  int64_t range(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(g); }
  int uniform(int lo, int hi) { return static_cast<int>(range(lo, hi)); }
  double real() { return std::uniform_real_distribution<double>(0, 1)(g); }
  bool chance(double p) { return real() < p; }
  // Log-uniform in [lo, hi].
  int logUniform(int lo, int hi) {
    return static_cast<int>(std::lround(std::exp(std::log(lo) + real() * (std::log(hi) - std::log(lo)))));
  }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(range(0, static_cast<int64_t>(v.size()) - 1))];
  }
  std::mt19937_64 g;
};

// ---------------------------------------------------------------------------
// Documents as the server returns them, read through the C driver.

struct Val {
  enum Kind { kNull, kString, kDouble, kInt32, kInt64, kBool, kDate, kDoc, kArray, kOid, kOther };
  Kind kind = kNull;
  std::string s;  // text; object id in hex
  double d = 0;
  int64_t i = 0;  // int32, int64, date (milliseconds)
  bool b = false;
  // A document's or array's members in stored order: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<Val> values;

  bool isNumber() const { return kind == kDouble || kind == kInt32 || kind == kInt64; }
  double number() const { return kind == kDouble ? d : static_cast<double>(i); }
  const Val* member(const std::string& key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
};

void addMembers(Val& v, bson_iter_t& it);

Val valueAt(const bson_iter_t* it) {
  Val v;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      v.kind = Val::kString;
      v.s.assign(s, len);
      break;
    }
    case BSON_TYPE_DOUBLE:
      v.kind = Val::kDouble;
      v.d = bson_iter_double(it);
      break;
    case BSON_TYPE_INT32:
      v.kind = Val::kInt32;
      v.i = bson_iter_int32(it);
      break;
    case BSON_TYPE_INT64:
      v.kind = Val::kInt64;
      v.i = bson_iter_int64(it);
      break;
    case BSON_TYPE_BOOL:
      v.kind = Val::kBool;
      v.b = bson_iter_bool(it);
      break;
    case BSON_TYPE_DATE_TIME:
      v.kind = Val::kDate;
      v.i = bson_iter_date_time(it);
      break;
    case BSON_TYPE_NULL:
      v.kind = Val::kNull;
      break;
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      v.kind = Val::kOid;
      v.s = hex;
      break;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      v.kind = bson_iter_type(it) == BSON_TYPE_DOCUMENT ? Val::kDoc : Val::kArray;
      bson_iter_t child;
      if (bson_iter_recurse(it, &child)) addMembers(v, child);
      break;
    }
    default:
      v.kind = Val::kOther;
      break;
  }
  return v;
}

// Appends the members left at it to v, in stored order.
void addMembers(Val& v, bson_iter_t& it) {
  while (bson_iter_next(&it)) {
    v.keys.emplace_back(bson_iter_key(&it));
    v.values.push_back(valueAt(&it));
  }
}

Val fromBson(const bson_t* doc) {
  Val v;
  v.kind = Val::kDoc;
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) addMembers(v, it);
  return v;
}

// ---------------------------------------------------------------------------
// Frames, as pyarrow describes them and as the model expects them. Cells use
// the reader's forms: null, text, a boolean, the hex of a float64's bits,
// a timestamp's nanoseconds in decimal.

struct Col {
  std::string name;
  std::string type;
  bool nullable = true;
  json labels = json::object();
  std::vector<json> cells;
};

struct Frame {
  std::vector<Col> cols;
  size_t rows = 0;
};

std::string header(const Frame& f) {
  std::string out;
  for (const Col& c : f.cols) {
    if (!out.empty()) out += " | ";
    out += c.name + ":" + c.type + (c.nullable ? "" : "!");
    if (!c.labels.empty()) out += c.labels.dump();
  }
  return out;
}

Frame fromDescription(const json& desc) {
  Frame f;
  f.rows = desc["rows"].get<size_t>();
  for (size_t i = 0; i < desc["fields"].size(); ++i) {
    const json& field = desc["fields"][i];
    Col c;
    c.name = field["name"];
    c.type = field["type"];
    c.nullable = field["nullable"];
    for (const auto& kv : field["metadata"]) {
      if (kv[0] == "labels") c.labels = json::parse(kv[1].get<std::string>());
    }
    if (c.labels.is_null()) c.labels = json::object();
    for (const json& cell : desc["columns"][i]) c.cells.push_back(cell);
    f.cols.push_back(std::move(c));
  }
  return f;
}

// ---------------------------------------------------------------------------
// The model of the column rules.

// The display form of a value in a text column.
std::string display(const Val& v) {
  switch (v.kind) {
    case Val::kString:
      return v.s;
    case Val::kInt32:
    case Val::kInt64:
      return std::to_string(v.i);
    case Val::kDouble: {
      // The generator keeps doubles where the shortest form is plain decimal.
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case Val::kBool:
      return v.b ? "true" : "false";
    case Val::kDate: {
      int64_t ms = v.i;
      int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
      int64_t frac = ms - sec * 1000;
      time_t t = static_cast<time_t>(sec);
      struct tm tm;
      gmtime_r(&t, &tm);
      char buf[64];
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      std::string out = buf;
      if (frac != 0) {
        char f[8];
        std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
        std::string fs = f;
        while (fs.back() == '0') fs.pop_back();
        out += fs;
      }
      return out + " +0000 UTC";
    }
    case Val::kOid:
      return "ObjectID(\"" + v.s + "\")";
    case Val::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.values.size(); ++i) {
        if (i > 0) out += " ";
        out += display(v.values[i]);
      }
      return out + "]";
    }
    default:
      // The generator puts no other kinds into text columns.
      return "<unmodelled kind>";
  }
}

struct Prop {
  std::string name;  // dotted path
  std::string prop;  // own key
  std::string kind;  // "string", "date", "float64", "bool" or empty
  std::string type;  // the reader's type name
};

void docProps(const Val& doc, std::set<std::string>& seen, const std::string& prefix, std::vector<Prop>& out) {
  for (size_t i = 0; i < doc.keys.size(); ++i) {
    const std::string& k = doc.keys[i];
    const Val& v = doc.values[i];
    const std::string name = prefix + k;
    if (seen.count(name) != 0) continue;
    Prop p{name, k, "", "utf8"};
    if (v.kind == Val::kString) {
      p.kind = "string";
    } else if (v.kind == Val::kDate) {
      p.kind = "date";
      p.type = "timestamp[ns]";
    } else if (v.kind == Val::kDoc) {
      docProps(v, seen, name + ".", out);
      continue;
    } else if (v.isNumber()) {
      p.kind = "float64";
      p.type = "float64";
    } else if (v.kind == Val::kBool) {
      p.kind = "bool";
      p.type = "bool";
    }
    out.push_back(p);
    seen.insert(name);
  }
}

std::string norm(const Prop& p) {
  if (p.kind != "date") return p.name;
  if (p.name == "timestamp" || p.name == "time") return "aaa_" + p.name;
  if (p.name.find("time") != std::string::npos && p.name.find('.') == std::string::npos) return "aa_" + p.name;
  return "a_" + p.name;
}

std::vector<Prop> findProps(const std::vector<Val>& docs) {
  std::set<std::string> seen;
  std::vector<Prop> props;
  for (const Val& d : docs) docProps(d, seen, "", props);
  std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return norm(a) < norm(b); });
  return props;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

std::string join(const std::vector<std::string>& pieces, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ".";
    out += pieces[i];
  }
  return out;
}

// A nested path through the documents; a non-document on the way gives null.
const Val* getValue(const std::string& name, const Val& doc) {
  std::vector<std::string> pieces = split(name);
  if (pieces.size() == 1) return doc.member(name);
  for (size_t n = 0; n < pieces.size(); ++n) {
    const Val* v = doc.member(join(pieces, 0, n));
    if (v == nullptr || v->kind == Val::kNull) continue;
    if (v->kind != Val::kDoc) return nullptr;
    return getValue(join(pieces, n, pieces.size()), *v);
  }
  return nullptr;
}

json cell(const Val* v, const std::string& type) {
  if (v == nullptr || v->kind == Val::kNull) return nullptr;
  if (type == "float64") return v->isNumber() ? json(ombrel::testing::DoubleBits(v->number())) : json(nullptr);
  if (type == "bool") return v->kind == Val::kBool ? json(v->b) : json(nullptr);
  if (type == "timestamp[ns]") return v->kind == Val::kDate ? json(std::to_string(v->i * 1000000)) : json(nullptr);
  return display(*v);
}

double floatOf(const json& c) {
  uint64_t bits = std::stoull(c.get<std::string>(), nullptr, 16);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// What a query's frame must be. keyCol >= 0: the rows were sorted by that
// column; strict: the order of its keys is defined (rows with equal keys
// still are not). keyCol < 0: the row order is the result order.
struct Expect {
  Frame frame;
  int keyCol = -1;
  bool strict = true;
  std::string note;  // how the model built it (wide, long, ...)
};

struct SortKey {
  std::string key;
  int direction = 1;
};

// The long-to-wide form with null fill; nullopt where the plugin keeps the
// long frame.
std::optional<Frame> longToWide(const Frame& f) {
  int ti = -1;
  for (size_t j = 0; j < f.cols.size(); ++j) {
    if (f.cols[j].type == "timestamp[ns]") {
      ti = static_cast<int>(j);
      break;
    }
  }
  if (ti < 0) return std::nullopt;
  std::vector<size_t> factors, values;
  for (size_t j = 0; j < f.cols.size(); ++j) {
    if (static_cast<int>(j) == ti) continue;
    const std::string& t = f.cols[j].type;
    (t == "utf8" || t == "bool" ? factors : values).push_back(j);
  }
  if (values.empty() || factors.empty() || f.rows == 0) return std::nullopt;
  const Col& tc = f.cols[static_cast<size_t>(ti)];
  for (size_t r = 0; r < f.rows; ++r) {
    if (tc.cells[r].is_null()) return std::nullopt;
    if (r > 0 && std::stoll(tc.cells[r].get<std::string>()) < std::stoll(tc.cells[r - 1].get<std::string>())) {
      return std::nullopt;
    }
  }
  Frame w;
  Col time{tc.name, "timestamp[ns]", false, json::object(), {}};
  struct Series {
    std::vector<std::string> key;
    Col col;
  };
  std::vector<Series> series;
  std::map<std::pair<size_t, std::vector<std::string>>, size_t> index;
  std::set<std::vector<std::string>> seen;
  int64_t last = 0;
  for (size_t r = 0; r < f.rows; ++r) {
    int64_t t = std::stoll(tc.cells[r].get<std::string>());
    if (r == 0 || t > last) {
      time.cells.push_back(tc.cells[r]);
      if (r > 0) {
        for (Series& s : series) s.col.cells.push_back(nullptr);
      }
      last = t;
    }
    std::vector<std::string> key;
    json labels = json::object();
    for (size_t fi : factors) {
      const json& c = f.cols[fi].cells[r];
      std::string s;
      if (f.cols[fi].type == "bool") {
        s = c.is_boolean() && c.get<bool>() ? "true" : "false";
      } else {
        s = c.is_null() ? "" : c.get<std::string>();
      }
      key.push_back(s);
      labels[f.cols[fi].name] = s;
    }
    if (seen.insert(key).second) {
      for (size_t x : values) {
        index[{x, key}] = series.size();
        Col c{f.cols[x].name, f.cols[x].type, true, labels, std::vector<json>(time.cells.size(), nullptr)};
        series.push_back({key, std::move(c)});
      }
    }
    for (size_t x : values) series[index[{x, key}]].col.cells[time.cells.size() - 1] = f.cols[x].cells[r];
  }
  std::stable_sort(series.begin(), series.end(), [](const Series& a, const Series& b) {
    if (a.col.name != b.col.name) return a.col.name < b.col.name;
    return a.key < b.key;
  });
  w.rows = time.cells.size();
  w.cols.push_back(std::move(time));
  for (Series& s : series) w.cols.push_back(std::move(s.col));
  return w;
}

// One frame of documents: cells, the plugin's row sort, the wide form.
Expect doFrame(const std::vector<const Val*>& docs, const std::vector<Prop>& props,
               const std::optional<SortKey>& sort, const json& labels) {
  Expect e;
  Frame& f = e.frame;
  // A frame's row count is its fields' length: none without fields.
  f.rows = props.empty() ? 0 : docs.size();
  for (const Prop& p : props) {
    Col c{p.name, p.type, true, json::object(), {}};
    if (!labels.empty() && p.name != "time" && p.name != "__metric") c.labels = labels;
    c.cells.reserve(docs.size());
    const bool nested = p.name.find('.') != std::string::npos && p.name != p.prop;
    for (const Val* d : docs) c.cells.push_back(cell(nested ? getValue(p.name, *d) : d->member(p.prop), p.type));
    f.cols.push_back(std::move(c));
  }
  if (sort) {
    for (size_t j = 0; j < props.size(); ++j) {
      if (props[j].prop == sort->key) e.keyCol = static_cast<int>(j);
    }
  }
  if (e.keyCol >= 0) {
    const Col& k = f.cols[static_cast<size_t>(e.keyCol)];
    const bool hasNull = std::any_of(k.cells.begin(), k.cells.end(), [](const json& c) { return c.is_null(); });
    std::function<bool(const json&, const json&)> less;
    if (k.type == "utf8") {
      less = [](const json& a, const json& b) {
        if (a.is_null()) return false;
        if (b.is_null()) return true;
        return a.get<std::string>() < b.get<std::string>();
      };
    } else if (k.type == "float64" && !hasNull) {
      less = [](const json& a, const json& b) { return floatOf(a) < floatOf(b); };
    } else if (k.type == "timestamp[ns]" && !hasNull) {
      less = [](const json& a, const json& b) { return std::stoll(a.get<std::string>()) < std::stoll(b.get<std::string>()); };
    }
    e.strict = static_cast<bool>(less);
    if (e.strict) {
      std::vector<size_t> order(f.rows);
      for (size_t i = 0; i < f.rows; ++i) order[i] = i;
      const int dir = sort->direction;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return dir == 1 ? less(k.cells[a], k.cells[b]) : less(k.cells[b], k.cells[a]);
      });
      for (Col& c : f.cols) {
        std::vector<json> sorted;
        sorted.reserve(f.rows);
        for (size_t i : order) sorted.push_back(std::move(c.cells[i]));
        c.cells = std::move(sorted);
      }
    }
  }
  bool hasTime = std::any_of(f.cols.begin(), f.cols.end(), [](const Col& c) { return c.name == "time"; });
  if (hasTime) {
    // The long order must be defined for the wide form to be.
    if (e.keyCol >= 0 && !e.strict) {
      e.note = "time column, undefined row order";
      return e;
    }
    if (auto w = longToWide(f)) {
      e.frame = std::move(*w);
      e.keyCol = -1;
      e.strict = true;
      e.note = "wide";
    } else {
      e.note = "long";
    }
  }
  return e;
}

// The frames of a query: one, or one per "__metric" series keyed by the
// series name.
std::map<std::string, Expect> expectFrames(const std::vector<Val>& docs, const std::optional<SortKey>& sort) {
  std::vector<Prop> props = findProps(docs);
  std::map<std::string, Expect> out;
  bool series = std::any_of(props.begin(), props.end(), [](const Prop& p) { return p.name == "__metric"; });
  if (!series) {
    std::vector<const Val*> all;
    for (const Val& d : docs) all.push_back(&d);
    out[""] = doFrame(all, props, sort, json::object());
    return out;
  }
  std::map<std::string, std::vector<const Val*>> groups;
  for (const Val& d : docs) {
    const Val* m = d.member("__metric");
    if (m != nullptr && m->kind == Val::kString) groups[m->s].push_back(&d);
  }
  for (const auto& [m, group] : groups) out[m] = doFrame(group, props, sort, json{{"metric", m}});
  return out;
}

// The series a frame of a "__metric" result belongs to.
std::string seriesOf(const Frame& f) {
  for (const Col& c : f.cols) {
    if (c.name == "__metric" && f.rows > 0 && c.cells[0].is_string()) return c.cells[0];
  }
  for (const Col& c : f.cols) {
    if (c.labels.contains("__metric")) return c.labels["__metric"];
    if (c.labels.contains("metric")) return c.labels["metric"];
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Comparison: "" when the frame is as expected, else what differs.

std::string rowText(const Frame& f, size_t r) {
  std::string out;
  for (size_t j = 0; j < f.cols.size(); ++j) {
    if (j > 0) out += " | ";
    out += f.cols[j].cells[r].dump();
  }
  return out;
}

std::string compareRowsAsMultiset(const Frame& want, const Frame& got, size_t from, size_t to) {
  std::vector<std::string> a, b;
  for (size_t r = from; r < to; ++r) {
    a.push_back(rowText(want, r));
    b.push_back(rowText(got, r));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return "rows " + std::to_string(from) + ".." + std::to_string(to - 1) +
             " differ (compared as a multiset); first difference:\n  want " + a[i] + "\n  got  " + b[i];
    }
  }
  return "";
}

std::string compareFrame(const Expect& e, const Frame& got) {
  const Frame& want = e.frame;
  if (header(want) != header(got)) return "columns differ:\n  want " + header(want) + "\n  got  " + header(got);
  if (want.rows != got.rows) {
    return "row count: want " + std::to_string(want.rows) + ", got " + std::to_string(got.rows);
  }
  for (const Col& c : got.cols) {
    if (c.cells.size() != got.rows) return "column " + c.name + " has " + std::to_string(c.cells.size()) + " cells";
  }
  if (e.keyCol < 0) {
    for (size_t j = 0; j < want.cols.size(); ++j) {
      for (size_t r = 0; r < want.rows; ++r) {
        if (want.cols[j].cells[r] != got.cols[j].cells[r]) {
          return "column " + want.cols[j].name + " row " + std::to_string(r) + ": want " +
                 want.cols[j].cells[r].dump() + ", got " + got.cols[j].cells[r].dump() + "\n  want row " +
                 rowText(want, r) + "\n  got row  " + rowText(got, r);
        }
      }
    }
    return "";
  }
  if (!e.strict) return compareRowsAsMultiset(want, got, 0, want.rows);
  const auto& wk = want.cols[static_cast<size_t>(e.keyCol)].cells;
  const auto& gk = got.cols[static_cast<size_t>(e.keyCol)].cells;
  for (size_t r = 0; r < want.rows; ++r) {
    if (wk[r] != gk[r]) {
      return "sort column " + want.cols[static_cast<size_t>(e.keyCol)].name + " row " + std::to_string(r) +
             ": want " + wk[r].dump() + ", got " + gk[r].dump();
    }
  }
  for (size_t from = 0; from < want.rows;) {
    size_t to = from + 1;
    while (to < want.rows && wk[to] == wk[from]) ++to;
    std::string diff = compareRowsAsMultiset(want, got, from, to);
    if (!diff.empty()) return diff;
    from = to;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Collections of random shapes.

enum class Kind { kNumber, kInteger, kText, kBool, kDate, kArray, kNested, kNumOrText, kObjOrNum };
enum class Presence { kDense, kSparse, kPrefix, kSuffix };

struct Member {
  std::string name;
  Kind kind = Kind::kNumber;
  Presence presence = Presence::kDense;
  double share = 1;  // sparse: the chance of presence; prefix, suffix: the part of the seq range
  double nullP = 0;
  double emptyP = 0;
  int distinct = 0;  // text and integers: number of distinct values (0: many)
  std::vector<Member> children;
};

struct Shape {
  std::string kind;  // "mixed", "wide", "series"
  int n = 0;
  bool oidIds = false;
  bool shuffled = false;
  std::vector<Member> members;
  // Series
  int metrics = 0, hosts = 0;
  double metricShare = 1, timeMissing = 0;
  bool valueDrift = false, extraValue = false;
};

const std::vector<std::string>& textPool() {
  static const std::vector<std::string> pool = {
      "alpha", "Beta", "gamma", "", "ä", "é", "ö ü", "日本語", "データ", "🙂", "naïve café", "a b", "x\ty",
      "Zz", "0", "-1", "ÿ", "Ω", "mixed 日本 🙂 text", " ", "z"};
  return pool;
}

std::string randomText(Rng& r, const Member& m) {
  if (r.chance(m.emptyP)) return "";
  const auto& pool = textPool();
  if (m.distinct > 0) {
    size_t k = static_cast<size_t>(r.uniform(0, m.distinct - 1));
    return k < pool.size() ? pool[k] : pool[k % pool.size()] + std::to_string(k);
  }
  if (r.chance(0.01)) return std::string(static_cast<size_t>(r.uniform(100, 600)), 'L') + pool[7];
  std::string s;
  int len = r.uniform(0, 10);
  static const std::vector<std::string> chars = {"a", "b", "c", "x", "Y", "0", "7", " ", "é", "ß", "日", "🙂", "-", "_"};
  for (int i = 0; i < len; ++i) s += r.pick(chars);
  return s;
}

ojson dateJson(int64_t ms) { return ojson{{"$date", ojson{{"$numberLong", std::to_string(ms)}}}}; }

ojson randomNumber(Rng& r, int distinct) {
  if (distinct > 0) return r.uniform(0, distinct - 1);
  double p = r.real();
  if (p < 0.5) return r.uniform(-1000, 1000);
  if (p < 0.8) {
    // Quarters below 100,000: their shortest form is plain decimal.
    return static_cast<double>(r.uniform(-399999, 399999)) / 4.0;
  }
  int64_t big = r.chance(0.2) ? r.range(-(int64_t{1} << 60), int64_t{1} << 60) : r.range(-100000, 100000);
  return ojson{{"$numberLong", std::to_string(big)}};
}

int64_t randomDateMs(Rng& r) {
  // 1965 .. 2035, a third of them with milliseconds.
  int64_t sec = r.range(-157766400, 2082758400);
  return sec * 1000 + (r.chance(0.33) ? r.range(0, 999) : 0);
}

bool present(Rng& r, const Member& m, int seq, int n) {
  switch (m.presence) {
    case Presence::kDense:
      return true;
    case Presence::kSparse:
      return r.chance(m.share);
    case Presence::kPrefix:
      return seq < m.share * n;
    case Presence::kSuffix:
      return seq >= (1 - m.share) * n;
  }
  return true;
}

ojson memberValue(Rng& r, const Member& m, int seq, int n);

ojson nestedValue(Rng& r, const Member& m, int seq, int n) {
  ojson o = ojson::object();
  for (const Member& c : m.children) {
    if (present(r, c, seq, n)) o[c.name] = memberValue(r, c, seq, n);
  }
  return o;
}

ojson memberValue(Rng& r, const Member& m, int seq, int n) {
  if (m.kind != Kind::kNested && m.kind != Kind::kObjOrNum && r.chance(m.nullP)) return nullptr;
  switch (m.kind) {
    case Kind::kNumber:
      return randomNumber(r, m.distinct);
    case Kind::kInteger:
      return m.distinct > 0 ? r.uniform(0, m.distinct - 1) : r.uniform(-1000000, 1000000);
    case Kind::kText:
      return randomText(r, m);
    case Kind::kBool:
      return r.chance(0.5);
    case Kind::kDate:
      return dateJson(randomDateMs(r));
    case Kind::kArray: {
      ojson a = ojson::array();
      int len = r.uniform(0, 4);
      for (int i = 0; i < len; ++i) {
        if (r.chance(0.5)) {
          a.push_back(r.uniform(-50, 50));
        } else {
          a.push_back(r.pick(textPool()));
        }
      }
      return a;
    }
    case Kind::kNested:
      return nestedValue(r, m, seq, n);
    case Kind::kNumOrText:
      return r.chance(0.5) ? randomNumber(r, 0) : ojson(randomText(r, m));
    case Kind::kObjOrNum:
      return r.chance(0.7) ? nestedValue(r, m, seq, n) : ojson(r.uniform(0, 100));
  }
  return nullptr;
}

Member randomMember(Rng& r, int index, int depth, bool allowNested) {
  Member m;
  std::vector<Kind> kinds = {Kind::kNumber, Kind::kInteger, Kind::kText, Kind::kText, Kind::kBool,
                             Kind::kDate,   Kind::kArray,   Kind::kNumOrText};
  if (allowNested && depth < 2) {
    kinds.push_back(Kind::kNested);
    kinds.push_back(Kind::kObjOrNum);
  }
  if (depth > 0) {
    // Nested members hold no arrays and no null (their text forms are left open).
    kinds = {Kind::kNumber, Kind::kText, Kind::kBool, Kind::kDate};
    if (depth < 2) kinds.push_back(Kind::kNested);
  }
  m.kind = r.pick(kinds);
  static const std::map<Kind, std::string> letter = {
      {Kind::kNumber, "n"}, {Kind::kInteger, "i"}, {Kind::kText, "t"},   {Kind::kBool, "b"},    {Kind::kDate, "d"},
      {Kind::kArray, "arr"}, {Kind::kNested, "o"}, {Kind::kNumOrText, "k"}, {Kind::kObjOrNum, "m"}};
  m.name = letter.at(m.kind) + std::to_string(index);
  if (m.kind == Kind::kDate && r.chance(0.3)) {
    static const std::vector<std::string> dateNames = {"when", "logtime", "timestamp", "uptime", "created"};
    m.name = r.pick(dateNames) + (depth > 0 ? "" : std::to_string(index));
    if (depth == 0 && r.chance(0.3)) m.name = "timestamp";
  }
  double p = r.real();
  m.presence = p < 0.45 ? Presence::kDense : p < 0.7 ? Presence::kSparse : p < 0.85 ? Presence::kPrefix : Presence::kSuffix;
  m.share = m.presence == Presence::kSparse ? r.real() * 0.9 + 0.02 : r.real() * 0.8 + 0.1;
  // Prefix and suffix go by the seq member; nested members are sparse instead.
  if (depth > 0 && (m.presence == Presence::kPrefix || m.presence == Presence::kSuffix)) m.presence = Presence::kSparse;
  m.nullP = depth == 0 && r.chance(0.3) ? r.real() * 0.3 : 0;
  if (depth > 0 && m.kind != Kind::kNested) m.nullP = r.chance(0.3) ? 0.1 : 0;
  m.emptyP = r.chance(0.4) ? r.real() * 0.5 : 0;
  m.distinct = r.chance(0.5) ? r.uniform(1, 12) : 0;
  if (m.kind == Kind::kNested || m.kind == Kind::kObjOrNum) {
    int children = r.uniform(1, 4);
    for (int c = 0; c < children; ++c) m.children.push_back(randomMember(r, c, depth + 1, true));
    // Now and then a child shares its key with a top-level member.
    if (r.chance(0.3)) m.children[0].name = "t" + std::to_string(r.uniform(0, 5));
    std::set<std::string> names;
    std::vector<Member> unique;
    for (Member& c : m.children) {
      if (names.insert(c.name).second) unique.push_back(std::move(c));
    }
    m.children = std::move(unique);
  }
  return m;
}

// forceLarge: one collection of more than 40,000 documents whatever the
// draw (the default budget's large case).
Shape randomShape(Rng& r, bool forceLarge, bool large) {
  Shape s;
  double p = r.real();
  s.kind = p < 0.55 ? "mixed" : p < 0.7 ? "wide" : "series";
  double size = r.real();
  if (forceLarge || (large && size < 0.08)) {
    s.n = r.uniform(40001, 45000);
  } else if (large && size < 0.12) {
    s.n = r.uniform(200000, 250000);
  } else {
    s.n = r.logUniform(10, 5000);
  }
  if (s.kind == "wide" && forceLarge) s.kind = "mixed";
  if (s.kind == "wide") s.n = std::min(s.n, 800);
  s.oidIds = r.chance(0.25);
  s.shuffled = r.chance(0.5);
  if (s.kind == "series") {
    s.metrics = r.uniform(1, 5);
    s.hosts = r.uniform(0, 3);
    s.metricShare = r.chance(0.2) ? 0.0 : r.chance(0.2) ? 0.7 : 1.0;
    s.timeMissing = r.chance(0.15) ? 0.01 : 0;
    // Text values make "value" a factor now and then: one wide field per row, so small results only.
    s.valueDrift = s.n <= 1000 && r.chance(0.15);
    s.extraValue = r.chance(0.3);
    return s;
  }
  int members = s.kind == "wide" ? r.uniform(40, 90) : r.uniform(2, 12);
  if (s.n > 100000) members = std::min(members, 6);
  else if (s.n > 40000) members = std::min(members, 10);
  std::set<std::string> names = {"seq", "_id"};
  for (int i = 0; i < members; ++i) {
    Member m = randomMember(r, i, 0, s.n <= 100000);
    if (!names.insert(m.name).second) continue;
    s.members.push_back(std::move(m));
  }
  return s;
}

std::vector<std::string> makeDocs(Rng& r, const Shape& s) {
  std::vector<ojson> docs;
  docs.reserve(static_cast<size_t>(s.n));
  if (s.kind == "series") {
    const int h = std::max(s.hosts, 1);
    const int64_t perTime = static_cast<int64_t>(s.metrics) * h;
    const int64_t times = (s.n + perTime - 1) / perTime * (r.chance(0.5) ? 2 : 1);
    // Distinct (time, series, host) triples, a random selection in time order.
    std::vector<int64_t> combos;
    int64_t total = times * perTime;
    for (int64_t c = 0; c < total; ++c) combos.push_back(c);
    std::shuffle(combos.begin(), combos.end(), r.g);
    combos.resize(static_cast<size_t>(s.n));
    std::sort(combos.begin(), combos.end());
    const int64_t base = 1714550400000 + r.range(0, 1000) * 60000;
    int seq = 0;
    for (int64_t c : combos) {
      ojson d;
      if (!s.oidIds) d["_id"] = seq;
      if (!r.chance(s.timeMissing)) d["time"] = dateJson(base + (c / perTime) * 60000);
      if (r.chance(s.metricShare)) d["__metric"] = "m" + std::to_string((c % perTime) / h);
      if (s.hosts > 0) d["host"] = "h" + std::to_string(c % h);
      if (s.valueDrift && r.chance(0.1)) {
        d["value"] = "n/a";
      } else {
        d["value"] = static_cast<double>(r.uniform(-4000, 4000)) / 4.0;
      }
      if (s.extraValue && r.chance(0.5)) d["v2"] = r.uniform(0, 100);
      d["seq"] = seq++;
      docs.push_back(std::move(d));
    }
  } else {
    for (int seq = 0; seq < s.n; ++seq) {
      ojson d;
      if (!s.oidIds) d["_id"] = seq * 7 + 3;
      d["seq"] = seq;
      for (const Member& m : s.members) {
        if (present(r, m, seq, s.n)) d[m.name] = memberValue(r, m, seq, s.n);
      }
      docs.push_back(std::move(d));
    }
  }
  if (s.shuffled) std::shuffle(docs.begin(), docs.end(), r.g);
  std::vector<std::string> out;
  out.reserve(docs.size());
  for (const ojson& d : docs) out.push_back(d.dump());
  return out;
}

std::string describe(const Shape& s) {
  std::ostringstream o;
  o << s.kind << ", " << s.n << " documents" << (s.oidIds ? ", object ids" : "") << (s.shuffled ? ", shuffled" : "");
  if (s.kind == "series") {
    o << ", " << s.metrics << " series, " << s.hosts << " hosts, __metric share " << s.metricShare
      << (s.timeMissing > 0 ? ", some without time" : "") << (s.valueDrift ? ", text values" : "")
      << (s.extraValue ? ", v2" : "");
  } else {
    o << ", " << s.members.size() << " members";
  }
  return o.str();
}

// ---------------------------------------------------------------------------
// Random queries.

struct QueryCall {
  bool aggregate = false;
  ojson filter = ojson::object();
  ojson projection;  // null: none
  ojson sort;        // find: the sort call; aggregate: the sort call after it (the frame's sort only)
  int64_t limit = -1;
  ojson pipeline = ojson::array();

  std::string text(const std::string& coll) const {
    std::string t = std::string(kDb) + "." + coll;
    if (aggregate) {
      t += ".aggregate(" + pipeline.dump() + ")";
    } else {
      t += ".find(" + filter.dump() + (projection.is_null() ? "" : ", " + projection.dump()) + ")";
    }
    if (!sort.is_null()) t += ".sort(" + sort.dump() + ")";
    if (!aggregate && limit >= 0) t += ".limit(" + std::to_string(limit) + ")";
    return t;
  }
  std::optional<SortKey> sortKey() const {
    if (sort.is_null() || sort.empty()) return std::nullopt;
    return SortKey{sort.begin().key(), sort.begin().value().get<int>()};
  }
};

// Top-level member names and dotted paths of a shape, with their kinds.
struct Paths {
  std::vector<std::pair<std::string, Kind>> top;
  std::vector<std::string> nested;  // dotted paths
  std::vector<std::string> childKeys;
};

Paths pathsOf(const Shape& s) {
  Paths p;
  std::function<void(const Member&, const std::string&)> walk = [&](const Member& m, const std::string& prefix) {
    for (const Member& c : m.children) {
      p.nested.push_back(prefix + c.name);
      p.childKeys.push_back(c.name);
      walk(c, prefix + c.name + ".");
    }
  };
  for (const Member& m : s.members) {
    p.top.emplace_back(m.name, m.kind);
    walk(m, m.name + ".");
  }
  return p;
}

ojson randomFilter(Rng& r, const Shape& s, const Paths& paths) {
  double p = r.real();
  if (p < 0.35) return ojson::object();
  if (s.kind == "series") {
    if (p < 0.55) {
      ojson in = ojson::array();
      for (int m = 0; m < s.metrics; ++m) {
        if (r.chance(0.5)) in.push_back("m" + std::to_string(m));
      }
      return ojson{{"__metric", ojson{{"$in", in}}}};
    }
    if (p < 0.75 && s.hosts > 0) return ojson{{"host", "h" + std::to_string(r.uniform(0, s.hosts - 1))}};
    return ojson{{"seq", ojson{{r.chance(0.5) ? "$lt" : "$gte", r.uniform(0, s.n)}}}};
  }
  if (p < 0.6 || paths.top.empty()) return ojson{{"seq", ojson{{r.chance(0.5) ? "$lt" : "$gte", r.uniform(0, s.n)}}}};
  const auto& [name, kind] = r.pick(paths.top);
  switch (kind) {
    case Kind::kNumber:
    case Kind::kInteger:
      return ojson{{name, ojson{{"$gt", r.uniform(-100, 100)}}}};
    case Kind::kBool:
      return ojson{{name, r.chance(0.5)}};
    case Kind::kText:
      if (r.chance(0.5)) return ojson{{name, r.pick(textPool())}};
      [[fallthrough]];
    default:
      return ojson{{name, ojson{{"$exists", r.chance(0.7)}}}};
  }
}

ojson randomProjection(Rng& r, const Shape& s, const Paths& paths) {
  if (s.kind == "series") {
    // An object id is a factor: one wide field per row. Integer ids are values.
    if (s.oidIds || r.chance(0.8)) return ojson{{"_id", 0}};
    return r.chance(0.5) ? ojson() : ojson{{"seq", 0}};
  }
  double p = r.real();
  if (p < 0.35 || paths.top.empty()) return nullptr;
  if (p < 0.5) return ojson{{"_id", 0}};
  if (p < 0.85) {
    ojson proj = ojson::object();
    if (r.chance(0.5)) proj["_id"] = 0;
    for (const auto& [name, kind] : paths.top) {
      if (r.chance(0.4)) proj[name] = 1;
    }
    if (!paths.nested.empty() && r.chance(0.3)) {
      const std::string& path = r.pick(paths.nested);
      // A path inside a member already taken whole would collide.
      if (!proj.contains(split(path)[0])) proj[path] = 1;
    }
    if (r.chance(0.5)) proj["seq"] = 1;
    if (proj.size() <= (proj.contains("_id") ? 1u : 0u)) proj["seq"] = 1;
    return proj;
  }
  ojson proj = ojson::object();
  for (int i = 0; i < 2; ++i) proj[r.pick(paths.top).first] = 0;
  return proj;
}

// dotted: a dotted path may be the key. Only inside an aggregate's pipeline:
// the query text is cut at every "." and what follows a dot in a sort call
// joins the action.
ojson randomSort(Rng& r, const Shape& s, const Paths& paths, bool dotted) {
  const int dir = r.chance(0.5) ? 1 : -1;
  if (s.kind == "series") return ojson{{"time", dir}};
  double p = r.real();
  std::string key;
  if (p < 0.2) {
    key = "seq";
  } else if (p < 0.8 && !paths.top.empty()) {
    // Mostly members that are missing, empty or null in many documents.
    std::vector<std::string> texts;
    for (const auto& [name, kind] : paths.top) {
      if (kind == Kind::kText || kind == Kind::kNumOrText || kind == Kind::kArray) texts.push_back(name);
    }
    key = !texts.empty() && r.chance(0.8) ? r.pick(texts) : r.pick(paths.top).first;
  } else if (p < 0.88 && !paths.nested.empty()) {
    key = dotted && r.chance(0.5) ? r.pick(paths.nested) : r.pick(paths.childKeys);
  } else if (p < 0.92) {
    key = "nothing";
  } else {
    key = "_id";
  }
  return ojson{{key, dir}};
}

QueryCall randomQuery(Rng& r, const Shape& s) {
  const Paths paths = pathsOf(s);
  QueryCall q;
  q.aggregate = r.chance(0.4);
  const bool series = s.kind == "series";
  const int64_t limit = r.chance(0.5) ? -1 : r.chance(0.3) ? r.range(0, 20) : r.range(1, s.n + 10);
  if (!q.aggregate) {
    q.filter = randomFilter(r, s, paths);
    q.projection = randomProjection(r, s, paths);
    if (r.chance(series ? 0.75 : 0.7)) q.sort = randomSort(r, s, paths, false);
    q.limit = limit;
    return q;
  }
  ojson match = randomFilter(r, s, paths);
  if (!match.empty() || r.chance(0.3)) q.pipeline.push_back(ojson{{"$match", match}});
  // Server-side sorts of any member; the frame keeps the server's order.
  if (r.chance(0.6)) {
    ojson sort = randomSort(r, s, paths, true);
    if (series && r.chance(0.5)) sort = ojson{{r.chance(0.5) ? "value" : "seq", r.chance(0.5) ? 1 : -1}};
    q.pipeline.push_back(ojson{{"$sort", sort}});
  }
  if (limit > 0) q.pipeline.push_back(ojson{{"$limit", limit}});
  ojson proj = randomProjection(r, s, paths);
  if (!proj.is_null()) q.pipeline.push_back(ojson{{"$project", proj}});
  if (r.chance(0.2) && q.pipeline.size() > 1) std::shuffle(q.pipeline.begin(), q.pipeline.end(), r.g);
  // A sort call after the aggregate orders only the frame's rows.
  if (r.chance(0.4)) q.sort = randomSort(r, s, paths, false);
  return q;
}

// ---------------------------------------------------------------------------
// Reading a query's documents through the C driver.

// Owns a bson_t (its alignment attribute makes it a poor template argument).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  bson_t* b_;
};

BsonPtr toBson(const std::string& text, std::string* err) {
  bson_error_t e;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &e);
  if (b == nullptr) *err = std::string("bad JSON for the driver: ") + e.message + ": " + text;
  return BsonPtr(b);
}

bool readDocs(mongoc_client_t* client, const std::string& coll, const QueryCall& q, std::vector<Val>* out,
              std::string* err) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, kDb, coll.c_str());
  mongoc_cursor_t* cursor = nullptr;
  if (q.aggregate) {
    BsonPtr pipeline = toBson(ojson{{"pipeline", q.pipeline}}.dump(), err);
    if (!pipeline) {
      mongoc_collection_destroy(c);
      return false;
    }
    cursor = mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr);
  } else {
    ojson opts = ojson::object();
    if (!q.projection.is_null()) opts["projection"] = q.projection;
    if (!q.sort.is_null()) opts["sort"] = q.sort;
    if (q.limit >= 0) opts["limit"] = q.limit;
    BsonPtr filter = toBson(q.filter.dump(), err);
    BsonPtr options = toBson(opts.dump(), err);
    if (!filter || !options) {
      mongoc_collection_destroy(c);
      return false;
    }
    cursor = mongoc_collection_find_with_opts(c, filter.get(), options.get(), nullptr);
  }
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) out->push_back(fromBson(doc));
  bson_error_t e;
  bool failed = mongoc_cursor_error(cursor, &e);
  if (failed) *err = std::string("driver: ") + e.message;
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(c);
  return !failed;
}

// ---------------------------------------------------------------------------
// The test.

std::string qjson(const std::string& text) { return json{{"query", text}}.dump(); }

struct Totals {
  int cases = 0;
  int64_t documents = 0;
  int queries = 0;
  int frames = 0;
  int64_t rows = 0;
  int wide = 0;
  int textSortsWithGaps = 0;  // frames sorted by a text column with empty or missing cells
  int failures = 0;
  int refused = 0;  // queries the server refused
  double seedSeconds = 0, querySeconds = 0, checkSeconds = 0;
};

class RandomQueryE2E : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    budget_ = readBudget();
    ServerOptions options;
    options.kind = GetParam();
    auto server = TestServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    mongoc_init();
    const std::string uri = "mongodb://" + server_->address() + "/?serverSelectionTimeoutMS=5000";
    client_ = mongoc_client_new(uri.c_str());
    ASSERT_NE(client_, nullptr);
    Error err = server_->Insert(kDb, "plain", {R"({"_id": 1, "k": "b"})", R"({"_id": 2, "k": "a"})"});
    ASSERT_TRUE(err.ok()) << err.message();
    startPlugin();
  }

  void TearDown() override {
    if (plugin_) {
      EXPECT_TRUE(plugin_->running()) << "the plugin ended: " << tail(plugin_->StderrText());
      stopPlugin();
    }
    if (client_ != nullptr) mongoc_client_destroy(client_);
  }

  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text;
  }

  void startPlugin() {
    plugin_ = std::make_unique<testhost::PluginProcess>();
    auto env = testhost::HostEnvironment();
    env["TZ"] = "CEST-2";
    ASSERT_EQ(plugin_->Start(OMBREL_PLUGIN_EXE, env), "");
    ASSERT_TRUE(plugin_->WaitHandshake().has_value()) << plugin_->StderrText();
    channel_ = plugin_->Connect(1 << 30);
    data_ = pluginv2::Data::NewStub(channel_);
  }

  void stopPlugin() {
    if (plugin_->running()) {
      testhost::Shutdown(channel_);
      plugin_->WaitExit();
    }
    data_.reset();
    channel_.reset();
    plugin_.reset();
  }

  grpc::Status call(const std::vector<std::pair<std::string, std::string>>& queries,
                    pluginv2::QueryDataResponse* resp) {
    pluginv2::QueryDataRequest req;
    auto* p = req.mutable_plugincontext();
    p->set_orgid(1);
    p->set_pluginid(kPluginId);
    auto* ds = p->mutable_datasourceinstancesettings();
    ds->set_id(11);
    ds->set_uid("uid-11");
    ds->set_jsondata(json{{"connection", server_->address() + "/" + kDb + "?serverSelectionTimeoutMS=5000"}}.dump());
    ds->set_lastupdatedms(1000);
    for (const auto& [refId, text] : queries) {
      auto* dq = req.add_queries();
      dq->set_refid(refId);
      dq->set_querytype("query");
      dq->set_json(qjson(text));
      dq->mutable_timerange()->set_fromepochms(1714555800000);
      dq->mutable_timerange()->set_toepochms(1714563000000);
    }
    auto ctx = testhost::ContextWithTimeout(std::chrono::milliseconds(600000));
    return data_->QueryData(ctx.get(), req, resp);
  }

  std::string replay(int caseIndex) const {
    return "OMBREL_RANDOM_SEED=" + std::to_string(budget_.seed) + " OMBREL_RANDOM_E2E_CASE=" +
           std::to_string(caseIndex) + " OMBREL_RANDOM_E2E_LONG=" + (budget_.large ? "1" : "0") +
           " --gtest_filter='*/" + ServerKindName(GetParam()) + "'";
  }

  void fail(int caseIndex, const std::string& what) {
    ++totals_.failures;
    ADD_FAILURE() << "seed " << budget_.seed << ", case " << caseIndex << ", " << ServerKindName(GetParam())
                  << "\nreplay: " << replay(caseIndex) << "\n" << what;
  }

  // The queries that end the process, each tried alone on a fresh one.
  std::string findKillers(const std::vector<std::pair<std::string, std::string>>& queries) {
    std::string out;
    for (const auto& q : queries) {
      stopPlugin();
      startPlugin();
      pluginv2::QueryDataResponse resp;
      grpc::Status st = call({q}, &resp);
      if (!plugin_->running()) {
        out += "  ends the process alone: " + q.second + "\n  standard error: " + tail(plugin_->StderrText()) + "\n";
      } else if (!st.ok()) {
        out += "  fails the call alone (" + st.error_message() + "): " + q.second + "\n";
      }
    }
    stopPlugin();
    startPlugin();
    return out;
  }

  void runCase(int caseIndex);

  Budget budget_;
  std::unique_ptr<TestServer> server_;
  mongoc_client_t* client_ = nullptr;
  std::unique_ptr<testhost::PluginProcess> plugin_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  Totals totals_;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void RandomQueryE2E::runCase(int caseIndex) {
  Rng r(mix(budget_.seed ^ mix(static_cast<uint64_t>(caseIndex) + 1)));
  // FerretDB takes minutes for a few queries over 40,000 documents, so the
  // default budget's large case runs on mongo-java-server alone.
  const bool forceLarge = caseIndex == 1 && GetParam() == ServerKind::kMongoJavaServer;
  const Shape shape = randomShape(r, forceLarge, budget_.large);
  const std::string coll = "c" + std::to_string(caseIndex);
  auto t0 = Clock::now();
  {
    std::vector<std::string> docs = makeDocs(r, shape);
    Error err = server_->InsertMany(kDb, coll, docs);
    if (!err.ok()) return fail(caseIndex, "seeding " + describe(shape) + ": " + err.message());
  }
  totals_.seedSeconds += since(t0);
  totals_.documents += shape.n;

  const int count = shape.n > 20000 ? r.uniform(2, 3) : r.uniform(5, 9);
  std::vector<QueryCall> calls;
  std::vector<std::pair<std::string, std::string>> queries;
  for (int i = 0; i < count; ++i) {
    calls.push_back(randomQuery(r, shape));
    queries.emplace_back(std::to_string(i), calls.back().text(coll));
  }
  auto t1 = Clock::now();
  pluginv2::QueryDataResponse resp;
  grpc::Status st = call(queries, &resp);
  const bool alive = plugin_->running();
  pluginv2::QueryDataResponse plain;
  grpc::Status plainSt;
  if (alive) plainSt = call({{"plain", std::string(kDb) + R"(.plain.find({}, {"_id": 0}).sort({"k": 1}))"}}, &plain);
  totals_.querySeconds += since(t1);
  std::string all;
  for (const auto& q : queries) all += "  " + q.first + ": " + q.second + "\n";
  if (!alive || !st.ok()) {
    std::string why = !alive ? "the plugin process ended during the call" : "the call failed: " + st.error_message();
    std::string stderrTail = tail(plugin_->StderrText());
    return fail(caseIndex, why + " (" + describe(shape) + ")\nqueries:\n" + all + "standard error: " + stderrTail +
                               "\neach query alone:\n" + findKillers(queries));
  }

  auto t2 = Clock::now();
  std::map<std::string, std::string> files;
  for (const auto& [refId, dr] : resp.responses()) {
    for (int i = 0; i < dr.frames_size(); ++i) files[refId + "-" + std::to_string(i)] = dr.frames(i);
  }
  if (plainSt.ok() && plain.responses().count("plain") != 0 && plain.responses().at("plain").frames_size() == 1) {
    files["plain-0"] = plain.responses().at("plain").frames(0);
  }
  json decoded = ombrel::testing::ReadWithReader(ombrel::testing::ArrowReader::kPyArrow, files);
  ASSERT_TRUE(decoded.is_object()) << decoded.dump();

  // The plain query after the random ones.
  {
    std::string why;
    if (!plainSt.ok()) {
      why = "the plain query's call failed: " + plainSt.error_message();
    } else if (!decoded.contains("plain-0")) {
      why = "the plain query gave no frame";
    } else {
      Frame f = fromDescription(decoded["plain-0"]);
      if (header(f) != "k:utf8" || f.rows != 2 || f.cols[0].cells[0] != "a" || f.cols[0].cells[1] != "b") {
        why = "the plain query gave " + header(f) + " with " + std::to_string(f.rows) + " rows";
      }
    }
    if (!why.empty()) fail(caseIndex, why + " after:\n" + all);
  }

  ++totals_.cases;
  int shown = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    ++totals_.queries;
    const std::string refId = std::to_string(i);
    const std::string& text = queries[i].second;
    auto report = [&](const std::string& what) {
      if (shown++ < 4) fail(caseIndex, "shape: " + describe(shape) + "\nquery " + refId + ": " + text + "\n" + what);
    };
    std::vector<Val> docs;
    std::string err;
    const bool read = readDocs(client_, coll, calls[i], &docs, &err);
    if (resp.responses().count(refId) == 0) {
      report("no response");
      continue;
    }
    const auto& dr = resp.responses().at(refId);
    if (!read) {
      // The server refuses the query (mongo-java-server's sort of arrays
      // can break Java's sort contract): the plugin must fail it alone,
      // with the error frame.
      ++totals_.refused;
      const std::string file = refId + "-0";
      if (dr.error().empty() || dr.status() != 500 || dr.frames_size() != 1 || !decoded.contains(file) ||
          !decoded[file].is_object() || decoded[file]["fields"].size() != 0) {
        report("the driver could not run it (" + err + "), but the plugin answered status " +
               std::to_string(dr.status()) + " with " + std::to_string(dr.frames_size()) + " frames, error \"" +
               dr.error() + "\"");
      }
      continue;
    }
    if (!dr.error().empty() || dr.status() != 200) {
      report("the query failed: status " + std::to_string(dr.status()) + ", " + dr.error());
      continue;
    }
    std::map<std::string, Expect> want = expectFrames(docs, calls[i].sortKey());
    if (static_cast<size_t>(dr.frames_size()) != want.size()) {
      report("frames: want " + std::to_string(want.size()) + ", got " + std::to_string(dr.frames_size()) + " (" +
             std::to_string(docs.size()) + " documents)");
      continue;
    }
    const bool series = !want.empty() && !want.begin()->first.empty();
    for (int fi = 0; fi < dr.frames_size(); ++fi) {
      const std::string file = refId + "-" + std::to_string(fi);
      if (!decoded.contains(file) || !decoded[file].is_object()) {
        report("pyarrow gave nothing for " + file);
        continue;
      }
      const json& desc = decoded[file];
      if (desc.contains("error")) {
        report("pyarrow: " + desc["error"].get<std::string>());
        continue;
      }
      Frame got = fromDescription(desc);
      const std::string key = series ? seriesOf(got) : "";
      auto it = want.find(key);
      if (it == want.end()) {
        report("a frame of no expected series: " + key + " " + header(got));
        continue;
      }
      ++totals_.frames;
      totals_.rows += static_cast<int64_t>(got.rows);
      if (it->second.note == "wide") ++totals_.wide;
      if (it->second.keyCol >= 0) {
        const Col& k = it->second.frame.cols[static_cast<size_t>(it->second.keyCol)];
        if (k.type == "utf8" && std::any_of(k.cells.begin(), k.cells.end(),
                                            [](const json& c) { return c.is_null() || c == ""; })) {
          ++totals_.textSortsWithGaps;
        }
      }
      std::string diff = compareFrame(it->second, got);
      if (!diff.empty()) {
        report((series ? "series " + key + ", " : "") + "frame " + std::to_string(fi) + " (" +
               (it->second.note.empty() ? "table" : it->second.note) + ", " + std::to_string(docs.size()) +
               " documents): " + diff);
      }
      want.erase(it);
    }
  }
  totals_.checkSeconds += since(t2);
  Result<std::string> dropped = server_->Command(kDb, R"({"drop": ")" + coll + R"("})");
  EXPECT_TRUE(dropped.ok()) << dropped.error().message();
  std::cout << "[random] case " << caseIndex << ": " << describe(shape) << ", " << count << " queries, "
            << since(t0) << " s" << std::endl;
}

TEST_P(RandomQueryE2E, RandomCollectionsAndQueries) {
  std::cout << "[random] seed " << budget_.seed << " (OMBREL_RANDOM_SEED), " << ServerKindName(GetParam())
            << std::endl;
  const auto start = Clock::now();
  const int first = budget_.onlyCase >= 0 ? budget_.onlyCase : 0;
  const int last = budget_.onlyCase >= 0 ? budget_.onlyCase + 1 : budget_.cases;
  for (int c = first; c < last; ++c) {
    if (c > first && since(start) > budget_.seconds) break;
    runCase(c);
    if (HasFatalFailure()) return;
  }
  std::cout << "[random] " << ServerKindName(GetParam()) << ": seed " << budget_.seed << ", " << totals_.cases
            << " cases, " << totals_.documents << " documents seeded, " << totals_.queries << " queries, "
            << totals_.frames << " frames (" << totals_.wide << " wide, " << totals_.textSortsWithGaps
            << " sorted by a text column with empty or missing cells), " << totals_.rows << " rows compared, "
            << totals_.failures << " failures, " << totals_.refused << " queries refused by the server; seeding " << totals_.seedSeconds << " s, queries "
            << totals_.querySeconds << " s, reading and checking " << totals_.checkSeconds << " s, total "
            << since(start) << " s" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Servers, RandomQueryE2E,
                         ::testing::Values(ServerKind::kFerretDB, ServerKind::kMongoJavaServer),
                         [](const ::testing::TestParamInfo<ServerKind>& info) { return ServerKindName(info.param); });

}  // namespace
}  // namespace ombrel::testmongo
