#include "mongo/convert/frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "base/check.h"
#include "frame/long_to_wide.h"
#include "mongo/convert/bson_value.h"
#include "mongo/convert/convert_internal.h"
#include "mongo/convert/trie_internal.h"

namespace ombrel::mongo {

using convert_internal::ExpectedMessage;
using convert_internal::IrregularKey;

namespace {

std::string_view KeyOf(const bson_iter_t& iter) { return {bson_iter_key(&iter), bson_iter_key_len(&iter)}; }

// The first member named key of the document iter is positioned before.
std::optional<bson_iter_t> findMember(const bson_iter_t& start, std::string_view key) {
  bson_iter_t it = start;
  while (bson_iter_next(&it)) {
    if (KeyOf(it) == key) return it;
  }
  return std::nullopt;
}

std::optional<bson_iter_t> getValueIn(std::string_view name, const bson_iter_t& start) {
  std::vector<size_t> dots;
  for (size_t i = name.find('.'); i != std::string_view::npos; i = name.find('.', i + 1)) dots.push_back(i);
  if (dots.empty()) return findMember(start, name);
  // Prefix with `count` pieces: name up to the count-th dot (none: empty).
  for (size_t count = 0; count <= dots.size(); ++count) {
    std::string_view prefix = count == 0 ? std::string_view() : name.substr(0, dots[count - 1]);
    std::optional<bson_iter_t> m = findMember(start, prefix);
    if (!m || bson_iter_type(&*m) == BSON_TYPE_NULL) continue;
    if (bson_iter_type(&*m) != BSON_TYPE_DOCUMENT) return std::nullopt;
    bson_iter_t sub;
    if (!bson_iter_recurse(&*m, &sub)) return std::nullopt;
    std::string_view rest = count == 0 ? name : name.substr(dots[count - 1] + 1);
    return getValueIn(rest, sub);
  }
  return std::nullopt;
}

// How a column's cells are converted: the four converters of the data
// source by a switch straight into typed storage, any other through its
// Converter function.
enum class Conv : uint8_t { kFloat, kTime, kBool, kString, kGeneric };

struct Column {
  Conv conv = Conv::kGeneric;
  const PropInfo* prop = nullptr;
  Field* field = nullptr;
  void* storage = nullptr;  // the NullableVector of conv (known converters)
  std::string_view want;    // the type name in misfit messages
  size_t misfits = 0;
  int64_t stamp = -1;  // generic columns: the last row written
  bool byName = false;  // resolved with getValue rather than by prop
};

// The conversion of a known converter, the storage it writes and the type
// named in its misfit messages; kGeneric for any other converter.
void bindColumn(Column& c, const PropInfo& p, Field& f) {
  c.prop = &p;
  c.field = &f;
  if (p.converter == &NullableFloat64OfNumber) {
    c.conv = Conv::kFloat;
    c.storage = &f.vector().As<FieldTypeNullableFloat64>();
    c.want = "int or float";
  } else if (p.converter == &NullableTimeOfDateTime) {
    c.conv = Conv::kTime;
    c.storage = &f.vector().As<FieldTypeNullableTime>();
    c.want = BsonTypeName(BSON_TYPE_DATE_TIME);
  } else if (p.converter == &NullableBoolOfBool) {
    c.conv = Conv::kBool;
    c.storage = &f.vector().As<FieldTypeNullableBool>();
    c.want = "bool";
  } else if (p.converter == &NullableStringOfAny) {
    c.conv = Conv::kString;
    c.storage = &f.vector().As<FieldTypeNullableString>();
  } else {
    c.conv = Conv::kGeneric;
  }
}

// Writes the cell of row of a column with a known conversion (not kGeneric)
// for the value at iter (nullptr: absent). False when the value does not fit:
// the cell is then null. Hot path: one switch, then typed storage.
bool storeKnown(Conv conv, void* storage, const bson_iter_t* iter, size_t row) {
  bson_type_t t = iter ? bson_iter_type(iter) : BSON_TYPE_EOD;
  switch (conv) {
    case Conv::kFloat: {
      auto* v = static_cast<NullableVector<double>*>(storage);
      switch (t) {
        case BSON_TYPE_DOUBLE: v->SetValueUnchecked(row, bson_iter_double(iter)); return true;
        case BSON_TYPE_INT32: v->SetValueUnchecked(row, bson_iter_int32(iter)); return true;
        case BSON_TYPE_INT64: v->SetValueUnchecked(row, static_cast<double>(bson_iter_int64(iter))); return true;
        default: v->SetNullUnchecked(row); return t == BSON_TYPE_EOD || t == BSON_TYPE_NULL;
      }
    }
    case Conv::kTime: {
      auto* v = static_cast<NullableVector<Instant>*>(storage);
      if (t == BSON_TYPE_DATE_TIME) {
        v->SetValueUnchecked(row, Instant::FromUnixMillis(bson_iter_date_time(iter)));
        return true;
      }
      v->SetNullUnchecked(row);
      return t == BSON_TYPE_EOD || t == BSON_TYPE_NULL;
    }
    case Conv::kBool: {
      auto* v = static_cast<NullableVector<bool>*>(storage);
      if (t == BSON_TYPE_BOOL) {
        v->SetValueUnchecked(row, bson_iter_bool(iter));
        return true;
      }
      v->SetNullUnchecked(row);
      return t == BSON_TYPE_EOD || t == BSON_TYPE_NULL;
    }
    case Conv::kString: {
      auto* v = static_cast<NullableVector<std::string>*>(storage);
      if (t == BSON_TYPE_UTF8) {
        uint32_t n = 0;
        const char* s = bson_iter_utf8(iter, &n);
        v->SetValueUnchecked(row, std::string_view(s, n));
      } else if (t == BSON_TYPE_EOD || t == BSON_TYPE_NULL) {
        v->SetNullUnchecked(row);
      } else if (t == BSON_TYPE_OID) {
        // ObjectID("<24 hex digits>"), written in place: object ids are
        // common enough in text columns to skip the general display path.
        char text[10 + 25 + 2];
        std::memcpy(text, "ObjectID(\"", 10);
        bson_oid_to_string(bson_iter_oid(iter), text + 10);
        std::memcpy(text + 34, "\")", 2);
        v->SetValueUnchecked(row, std::string_view(text, 36));
      } else {
        v->SetValueUnchecked(row, BsonDisplay(*iter));
      }
      return true;
    }
    case Conv::kGeneric: break;
  }
  return false;
}

// True when the cell storeKnown writes for the value at iter gives the value
// back exactly (type and bits): numbers (int64 only within 2^53) in float
// columns, dates in time columns, booleans in bool columns, text and object
// ids in text columns, and null in any known column.
bool exactIn(Conv conv, const bson_iter_t& iter) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_NULL: return conv != Conv::kGeneric;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32: return conv == Conv::kFloat;
    case BSON_TYPE_INT64: {
      constexpr int64_t kExact = int64_t{1} << 53;
      const int64_t v = bson_iter_int64(&iter);
      return conv == Conv::kFloat && v >= -kExact && v <= kExact;
    }
    case BSON_TYPE_DATE_TIME: return conv == Conv::kTime;
    case BSON_TYPE_BOOL: return conv == Conv::kBool;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_OID: return conv == Conv::kString;
    default: return false;
  }
}

// Appends key with the value of type t that row's cell of c holds, where
// exactIn held when the cell was written.
void appendCell(const Column& c, bson_type_t t, size_t row, const char* key, int klen, bson_t* out) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: {
      const double v = static_cast<const NullableVector<double>*>(c.storage)->ValueUnchecked(row);
      if (t == BSON_TYPE_DOUBLE) {
        bson_append_double(out, key, klen, v);
      } else if (t == BSON_TYPE_INT32) {
        bson_append_int32(out, key, klen, static_cast<int32_t>(v));
      } else {
        bson_append_int64(out, key, klen, static_cast<int64_t>(v));
      }
      return;
    }
    case BSON_TYPE_DATE_TIME:
      bson_append_date_time(out, key, klen,
                            static_cast<const NullableVector<Instant>*>(c.storage)->ValueUnchecked(row).UnixMillisFloor());
      return;
    case BSON_TYPE_BOOL:
      bson_append_bool(out, key, klen, static_cast<const NullableVector<bool>*>(c.storage)->ValueUnchecked(row));
      return;
    case BSON_TYPE_UTF8: {
      std::string_view text = static_cast<const NullableVector<std::string>*>(c.storage)->ValueUnchecked(row);
      // (An empty cell's view has no data pointer, which libbson would
      // append as null.)
      bson_append_utf8(out, key, klen, text.empty() ? "" : text.data(), static_cast<int>(text.size()));
      return;
    }
    case BSON_TYPE_OID: {
      // The cell reads ObjectID("<24 hex digits>").
      std::string_view text = static_cast<const NullableVector<std::string>*>(c.storage)->ValueUnchecked(row);
      char hex[25] = {};
      if (text.size() == 36) text.copy(hex, 24, 10);
      bson_oid_t oid;
      bson_oid_init_from_string(&oid, hex);
      bson_append_oid(out, key, klen, &oid);
      return;
    }
    default: bson_append_null(out, key, klen); return;
  }
}

std::string misfitMessage(std::string_view want, const bson_iter_t& iter) {
  return ExpectedMessage(want, BsonTypeName(bson_iter_type(&iter)), BsonDisplay(iter));
}

// The frame's notice for a column with misfits.
Notice misfitNotice(const Column& c) {
  Notice n;
  n.Severity = NoticeSeverityWarning;
  n.Text = std::to_string(c.misfits) + (c.misfits == 1 ? " value" : " values") + " in column \"" + c.prop->name +
           "\"" + (c.misfits == 1 ? " does" : " do") + " not fit its type";
  if (!c.want.empty()) n.Text += " (" + std::string(c.want) + ")";
  n.Text += " and " + std::string(c.misfits == 1 ? "was" : "were") + " left empty";
  return n;
}

// One value that did not fit, kept until its row is known to be final.
struct Misfit {
  size_t column;
  std::string value;
  std::string message;
};

// Fills rows of one frame. A row is first filled by walking the document
// along the trie of column paths (each member touched once); when the walk
// meets an irregular key it is redone by resolving every column by name.
class RowFiller {
 public:
  RowFiller(const std::vector<PropInfo>& props, std::vector<Field>& fields, size_t rows, const WarnLog& warn)
      : warn_(warn) {
    OMBREL_CHECK(props.size() == fields.size(), "doFrame: the fields must match the columns one to one");
    columns_.resize(props.size());
    for (size_t j = 0; j < props.size(); ++j) {
      const PropInfo& p = props[j];
      Field& f = fields[j];
      OMBREL_CHECK(p.converter != nullptr, "doFrame: column '" + p.name + "' has no converter");
      OMBREL_CHECK(f.Type() == p.converter->OutputFieldType && f.Len() == rows,
                   "doFrame: field '" + f.Name + "' does not match its column");
      Column& c = columns_[j];
      bindColumn(c, p, f);
      if (c.conv == Conv::kGeneric) generic_.push_back(j);
      c.byName = p.name.find('.') != std::string::npos && p.name != p.prop;
      AddRoute(j);
    }
  }

  void Fill(size_t row, const Doc& doc) {
    bson_t b = doc.View();
    bson_iter_t iter;
    if (!bson_iter_init(&iter, &b)) return;
    misfits_.clear();
    if (!Walk(root_, iter, row)) [[unlikely]] {
      misfits_.clear();
      FillByName(row, doc);
      return;
    }
    for (size_t j : generic_) {
      if (columns_[j].stamp != static_cast<int64_t>(row)) StoreGeneric(columns_[j], nullptr, row, false);
    }
    for (Misfit& m : misfits_) Report(m);
  }

  std::vector<Notice> Notices() const {
    std::vector<Notice> out;
    for (const Column& c : columns_) {
      if (c.misfits > 0) out.push_back(misfitNotice(c));
    }
    return out;
  }

 private:
  struct Node {
    std::string key;
    std::vector<size_t> columns;
    int64_t stamp = -1;
    // A column's path goes on below this node through an irregular key.
    bool irregularBelow = false;
    convert_internal::Children<Node> children;
  };

  // Puts column j on the trie: by prop at the root, or along the pieces of
  // its name. Columns whose path has an irregular key stay off the trie: only
  // a document with such a key can fill them, and that document is filled by
  // name. The regular pieces before that key do go on the trie, so that the
  // walk reaches the key and turns to filling by name.
  void AddRoute(size_t j) {
    const Column& c = columns_[j];
    std::vector<std::string_view> path;
    if (!c.byName) {
      path.push_back(c.prop->prop);
    } else {
      std::string_view name = c.prop->name;
      size_t start = 0;
      for (;;) {
        size_t dot = name.find('.', start);
        path.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
      }
    }
    Node* node = &root_;
    for (std::string_view piece : path) {
      if (IrregularKey(piece.data(), static_cast<uint32_t>(piece.size()))) {
        node->irregularBelow = true;
        return;
      }
      size_t hint = 0;
      Node* child = node->children.Find(piece, hint);
      if (!child) {
        auto n = std::make_unique<Node>();
        n->key.assign(piece);
        child = node->children.Add(std::move(n), hint);
      }
      node = child;
    }
    node->columns.push_back(j);
  }

  // False when the document has an irregular key where the walk looks.
  bool Walk(Node& node, bson_iter_t& iter, size_t row) {
    size_t hint = 0;
    const int64_t stamp = static_cast<int64_t>(row);
    while (bson_iter_next(&iter)) {
      uint32_t klen = bson_iter_key_len(&iter);
      const char* k = bson_iter_key(&iter);
      // A key found on the trie is regular; only the others need the check.
      Node* child = node.children.Find(std::string_view(k, klen), hint);
      if (!child) {
        if (IrregularKey(k, klen)) [[unlikely]]
          return false;
        continue;  // no column here
      }
      if (child->stamp == stamp) continue;  // a repeated key: the first counts
      child->stamp = stamp;
      for (size_t j : child->columns) Store(columns_[j], &iter, row, true);
      if ((!child->children.empty() || child->irregularBelow) && bson_iter_type(&iter) == BSON_TYPE_DOCUMENT) {
        bson_iter_t sub;
        if (bson_iter_recurse(&iter, &sub) && !Walk(*child, sub, row)) return false;
      }
    }
    return true;
  }

  void FillByName(size_t row, const Doc& doc) {
    bson_t b = doc.View();
    bson_iter_t start;
    if (!bson_iter_init(&start, &b)) return;
    for (Column& c : columns_) {
      std::optional<bson_iter_t> v = c.byName ? getValueIn(c.prop->name, start) : findMember(start, c.prop->prop);
      Store(c, v ? &*v : nullptr, row, false);
    }
  }

  // Writes the cell of row for the value at iter (nullptr: absent).
  void Store(Column& c, const bson_iter_t* iter, size_t row, bool deferMisfit) {
    if (c.conv == Conv::kGeneric) {
      StoreGeneric(c, iter, row, deferMisfit);
      return;
    }
    if (storeKnown(c.conv, c.storage, iter, row)) [[likely]]
      return;
    // The value does not fit the column.
    Misfit m{static_cast<size_t>(&c - columns_.data()), BsonDisplay(*iter), misfitMessage(c.want, *iter)};
    if (deferMisfit) {
      misfits_.push_back(std::move(m));
    } else {
      Report(m);
    }
  }

  void StoreGeneric(Column& c, const bson_iter_t* iter, size_t row, bool deferMisfit) {
    c.stamp = static_cast<int64_t>(row);
    BsonAnyValue value = iter ? BsonAnyValue(*iter) : BsonAnyValue();
    Result<CellValue> r = c.prop->converter->Converter(value);
    if (r.ok()) {
      c.field->Set(row, std::move(r).value());
      return;
    }
    if (c.field->Nullable()) c.field->Set(row, std::monostate{});
    Misfit m{static_cast<size_t>(&c - columns_.data()), value.DefaultText(), r.error().message()};
    if (deferMisfit) {
      misfits_.push_back(std::move(m));
    } else {
      Report(m);
    }
  }

  void Report(const Misfit& m) {
    ++columns_[m.column].misfits;
    if (warn_) warn_("Error converting value " + m.value, Error::New(m.message));
  }

  const WarnLog& warn_;
  std::vector<Column> columns_;
  std::vector<size_t> generic_;
  std::vector<Misfit> misfits_;
  Node root_;
};

// Meta = a new record with ExecutedQueryString = query, keeping the notices
// the frame already carries.
void setExecutedQuery(Frame& frame, const std::string& query) {
  auto meta = std::make_shared<FrameMeta>();
  meta->ExecutedQueryString = query;
  if (frame.Meta) meta->Notices = frame.Meta->Notices;
  frame.Meta = std::move(meta);
}

// The sorted frame, in wide form when it has a "time" field and the
// conversion accepts it (else the long frame, after a warning).
Frame finishFrame(Frame frame, int sortField, int32_t direction, const WarnLog& warn) {
  if (sortField >= 0) frameSorter(frame, sortField).Sort(direction == 1);
  if (frame.FieldByName("time").second >= 0) {
    Result<Frame> wide = LongToWide(frame, FillMissing{FillModeNull, 0});
    if (wide.ok()) return std::move(wide).value();
    if (warn) warn(wide.error().message(), Error());
  }
  return frame;
}

template <class DocList>
Frame doFrameImpl(const std::string& frameName, const DocList& docs, std::vector<Field> fields, int sortField,
                  const std::vector<PropInfo>& props, int32_t direction, const WarnLog& warn) {
  Frame frame = NewFrame(frameName, std::move(fields));
  {
    RowFiller filler(props, frame.Fields, docs.size(), warn);
    for (size_t row = 0; row < docs.size(); ++row) filler.Fill(row, docs[row]);
    std::vector<Notice> notices = filler.Notices();
    if (!notices.empty()) frame.AppendNotices(std::move(notices));
  }
  return finishFrame(std::move(frame), sortField, direction, warn);
}

// The sort column and direction chosen by the first document of the sort
// call's arguments (see toFrames); sortField stays -1 when none matches.
void sortColumn(const Docs* sort, const std::vector<PropInfo>& props, int& sortField, int32_t& direction) {
  sortField = -1;
  direction = 0;
  if (!sort || sort->empty()) return;
  bson_t b = (*sort)[0].View();
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return;
  while (bson_iter_next(&it)) {
    if (bson_iter_type(&it) != BSON_TYPE_INT32) continue;
    direction = bson_iter_int32(&it);
    std::string_view key = KeyOf(it);
    for (size_t j = 0; j < props.size(); ++j) {
      if (props[j].prop == key) sortField = static_cast<int>(j);
    }
  }
}

// The cells rows[0], rows[1], ... of v, in that order.
template <class V>
V takeRows(const V& v, const std::vector<uint32_t>& rows) {
  V out(rows.size());
  if constexpr (V::kNullable) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (v.IsValid(rows[i])) out.SetValueUnchecked(i, v.ValueUnchecked(rows[i]));
    }
  } else if constexpr (kIsText<typename V::Element>) {
    for (size_t i = 0; i < rows.size(); ++i) out.SetUnchecked(i, v[rows[i]]);
  } else {
    for (size_t i = 0; i < rows.size(); ++i) out[i] = v[rows[i]];
  }
  return out;
}

// A field with the cells rows of src (its name, no labels).
Field gatherRows(const Field& src, const std::vector<uint32_t>& rows) {
  Field out = NewFieldFromFieldType(src.Type(), 0);
  out.Name = src.Name;
  VisitFieldType(src.Type(), [&](auto k) {
    constexpr FieldType K = decltype(k)::value;
    out.vector() = Vector::Of<K>(takeRows(src.vector().As<K>(), rows));
  });
  return out;
}

}  // namespace

// ---- FrameBuilder ------------------------------------------------------------

struct FrameBuilder::Impl {
  // A trie node: one path of regular keys (see IrregularKey), named by its
  // keys joined with ".".
  struct Node {
    std::string key;
    std::string name;
    int64_t column = -1;  // the column the walk fills here
    bool seen = false;    // the name is a column's (here or elsewhere)
    int64_t stamp = -1;   // the last row that held this member
    convert_internal::Children<Node> children;
  };
  struct BuilderColumn {
    Column col;
    std::vector<uint32_t> misfitRows;
  };
  enum class Walked { kOk, kIrregular, kFailed };

  Impl(WarnLog w, DateProbe p) : warn(std::move(w)), probe(std::move(p)) {}

  WarnLog warn;
  DateProbe probe;
  Error error;
  size_t rows = 0;
  size_t capacity = 0;
  std::vector<std::unique_ptr<PropInfo>> props;
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<BuilderColumn> columns;
  SeenNames seen;
  Node root;
  // Misfits of the row being walked, reported once the walk has succeeded.
  std::vector<std::pair<size_t, bson_iter_t>> pending;
  // What a column created later may need of earlier rows: per row, the
  // members that held documents at paths without columns (a path may turn
  // into a column later, and its earlier documents then become its cells),
  // or the whole document when it took the slow path.
  //
  // Most such documents are given back exactly by the cells their members
  // wrote (see exactIn): those rows keep only the shape of their documents
  // (keys, types and the column of each value, in order), shared by every
  // row of that shape, and consecutive rows of one shape are one entry. The
  // others keep a complete BSON image in `kept`.
  PodBuffer<uint8_t> kept;
  static constexpr uint64_t kShape = uint64_t{1} << 63;
  struct KeptRow {
    uint32_t row;    // the first row
    uint32_t rows;   // the rows from there of one shape; 1 for an image
    uint64_t where;  // the image's offset in kept, or kShape | shape index
  };
  PodBuffer<KeptRow> keptRows;
  // A shape: per member its BSON type, key and NUL, then for a document its
  // members and a NUL, for a value the 4-byte index of its column.
  std::vector<std::string> shapes;
  std::unordered_map<std::string, uint32_t> shapeIndex;
  size_t shapeBytes = 0;
  uint32_t lastShape = 0;
  std::string shapeScratch;
  // The members of the row being walked that are kept, with their nodes.
  std::vector<std::pair<bson_iter_t, Node*>> keptMembers;
  // Beyond these, rows of new shapes keep images.
  static constexpr size_t kMaxShapes = 4096;
  static constexpr size_t kMaxShapeBytes = size_t{1} << 20;
  // Series: the index of each row's "__metric" text (-1: none), once any
  // document has had a "__metric" member.
  bool seriesSeen = false;
  std::vector<int32_t> rowSeries;
  std::vector<std::string> seriesNames;
  std::unordered_map<std::string, int32_t> seriesIndex;

  Error Add(const uint8_t* data, uint32_t len) {
    OMBREL_RETURN_IF_ERROR(error);
    bson_t b;
    bson_iter_t iter;
    if (!bson_init_static(&b, data, len) || !bson_iter_init(&iter, &b)) {
      error = UnreadableDocument(rows);
      return error;
    }
    if (rows == capacity) Grow();
    const size_t row = rows;
    if (seriesSeen) rowSeries.push_back(-1);
    keptMembers.clear();
    pending.clear();
    Walked w = Walk(root, iter, row, true, true);
    if (w == Walked::kFailed) return error;
    if (w == Walked::kOk) {
      KeepRow(row);
      for (auto& [j, value] : pending) Report(j, value, row);
      pending.clear();
      ++rows;
      return Error();
    }
    // An irregular or repeated key: discover and fill this row by name, as
    // the literal rules read it, and keep the whole document.
    pending.clear();
    keptMembers.clear();
    std::vector<PropInfo> found;
    getDocProps(Doc(data, len), seen, "", found);
    for (PropInfo& p : found) {
      if (Error err = AddColumn(std::move(p), row, nullptr); !err.ok()) {
        error = err;
        return err;
      }
    }
    keptRows.push_back(KeptRow{static_cast<uint32_t>(row), 1, kept.size()}, Growth::kQuarter);
    kept.append(data, len, Growth::kQuarter);
    bson_iter_t start;
    if (bson_iter_init(&start, &b)) {
      for (size_t j = 0; j < columns.size(); ++j) {
        Column& c = columns[j].col;
        std::optional<bson_iter_t> v = c.byName ? getValueIn(c.prop->name, start) : findMember(start, c.prop->prop);
        StoreNow(j, v ? &*v : nullptr, row);
      }
      bson_iter_t m;
      if (bson_iter_init_find(&m, &b, "__metric")) NoteSeries(m, row);
    }
    ++rows;
    return Error();
  }

  // Walks the members at iter below node, filling the columns met and, where
  // discover is set, adding a column for each new path holding a value.
  Walked Walk(Node& node, bson_iter_t& iter, size_t row, bool discover, bool atRoot) {
    size_t hint = 0;
    const int64_t stamp = static_cast<int64_t>(row);
    while (bson_iter_next(&iter)) {
      uint32_t klen = bson_iter_key_len(&iter);
      const char* k = bson_iter_key(&iter);
      std::string_view key(k, klen);
      Node* child = node.children.Find(key, hint);
      if (!child) {
        if (IrregularKey(k, klen)) [[unlikely]]
          return Walked::kIrregular;
        if (!discover) continue;
        auto n = std::make_unique<Node>();
        n->key.assign(key);
        n->name = atRoot ? std::string(key) : node.name + "." + std::string(key);
        n->seen = seen.contains(n->name);
        child = node.children.Add(std::move(n), hint);
      }
      if (child->stamp == stamp) [[unlikely]]
        return Walked::kIrregular;  // a repeated key
      child->stamp = stamp;
      if (atRoot && klen == 8 && key == "__metric") NoteSeries(iter, row);
      if (child->column >= 0) {
        size_t j = static_cast<size_t>(child->column);
        Column& c = columns[j].col;
        if (!storeKnown(c.conv, c.storage, &iter, row)) [[unlikely]]
          pending.emplace_back(j, iter);
      }
      const bool below = discover && !child->seen;
      if (bson_iter_type(&iter) == BSON_TYPE_DOCUMENT) {
        if (below || !child->children.empty()) {
          if (atRoot && below) keptMembers.emplace_back(iter, child);
          bson_iter_t sub;
          if (!bson_iter_recurse(&iter, &sub)) {
            error = UnreadableDocument(row);
            return Walked::kFailed;
          }
          Walked w = Walk(*child, sub, row, below, false);
          if (w != Walked::kOk) return w;
        }
        continue;
      }
      if (!below) continue;
      PropInfo p = getPropFromKV(child->name, key, iter);
      if (Error err = AddColumn(std::move(p), row, child); !err.ok()) {
        error = err;
        return Walked::kFailed;
      }
      size_t j = static_cast<size_t>(child->column);
      Column& c = columns[j].col;
      if (!storeKnown(c.conv, c.storage, &iter, row)) pending.emplace_back(j, iter);
    }
    if (iter.err_off != 0) [[unlikely]] {
      // The walk stopped at a malformed element, not at the end: the row
      // would silently lack its later members.
      error = UnreadableDocument(row);
      return Walked::kFailed;
    }
    return Walked::kOk;
  }

  // A new column p, first met at row (node: its trie node when the walk met
  // it there). Asks the date probe, creates its cells (null), puts it on the
  // trie and fills its earlier rows from what was kept of them.
  Error AddColumn(PropInfo p, size_t row, Node* node) {
    if (probe) {
      OMBREL_ASSIGN_OR_RETURN(bool isDate, probe(p));
      if (isDate) {
        p.kind = "date";
        p.converter = &NullableTimeOfDateTime;
      }
    }
    props.push_back(std::make_unique<PropInfo>(std::move(p)));
    const PropInfo& prop = *props.back();
    seen.insert(prop.name);
    fields.push_back(std::make_unique<Field>(
        NewFieldFromFieldType(prop.converter->OutputFieldType, static_cast<int64_t>(capacity))));
    fields.back()->Name = prop.name;
    const size_t j = columns.size();
    BuilderColumn& bc = columns.emplace_back();
    bindColumn(bc.col, prop, *fields.back());
    bc.col.byName = prop.name.find('.') != std::string::npos && prop.name != prop.prop;
    if (node == nullptr) node = Route(prop.name);
    if (node != nullptr) {
      node->seen = true;
      // A root key with "." in it names no path: regular documents never
      // fill that column.
      if (bc.col.byName || prop.name.find('.') == std::string::npos) node->column = static_cast<int64_t>(j);
    }
    BackFill(j, row);
    return Error();
  }

  // The trie node of a name made of regular keys (created as needed), or
  // nullptr.
  Node* Route(std::string_view name) {
    Node* node = &root;
    size_t start = 0;
    for (;;) {
      size_t dot = name.find('.', start);
      std::string_view piece =
          name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (IrregularKey(piece.data(), static_cast<uint32_t>(piece.size()))) return nullptr;
      size_t hint = 0;
      Node* child = node->children.Find(piece, hint);
      if (!child) {
        auto n = std::make_unique<Node>();
        n->key.assign(piece);
        n->name = node == &root ? std::string(piece) : node->name + "." + std::string(piece);
        n->seen = seen.contains(n->name);
        child = node->children.Add(std::move(n), hint);
      }
      node = child;
      if (dot == std::string_view::npos) return node;
      start = dot + 1;
    }
  }

  // The cells of column j in the kept rows before row, as the literal
  // rules read them.
  void BackFill(size_t j, size_t row) {
    Column& c = columns[j].col;
    auto valueIn = [&](const bson_t& doc) -> std::optional<bson_iter_t> {
      bson_iter_t start;
      if (!bson_iter_init(&start, &doc)) return std::nullopt;
      return c.byName ? getValueIn(c.prop->name, start) : findMember(start, c.prop->prop);
    };
    // Per shape: whether its documents hold the column's path (-1: unknown);
    // that depends on the keys and types alone.
    std::vector<int8_t> shapeHolds(shapes.size(), -1);
    bson_t rebuilt = BSON_INITIALIZER;
    for (const KeptRow& k : keptRows) {
      if (k.row >= row) break;
      if ((k.where & kShape) == 0) {
        uint32_t len;
        std::memcpy(&len, kept.data() + k.where, 4);
        bson_t b;
        if (!bson_init_static(&b, kept.data() + k.where, BSON_UINT32_FROM_LE(len))) continue;
        std::optional<bson_iter_t> v = valueIn(b);
        if (v) StoreNow(j, &*v, k.row);
        continue;
      }
      const size_t shape = static_cast<size_t>(k.where & ~kShape);
      if (shapeHolds[shape] == 0) continue;
      for (size_t r = k.row; r < size_t{k.row} + k.rows && r < row; ++r) {
        bson_reinit(&rebuilt);
        size_t pos = 0;
        Rebuild(shapes[shape], pos, r, &rebuilt);
        std::optional<bson_iter_t> v = valueIn(rebuilt);
        shapeHolds[shape] = v ? 1 : 0;
        if (!v) break;
        StoreNow(j, &*v, r);
      }
    }
    bson_destroy(&rebuilt);
  }

  // Keeps what a later column may need of row (see kept).
  void KeepRow(size_t row) {
    if (keptMembers.empty()) return;
    shapeScratch.clear();
    bool exact = true;
    for (auto& [member, node] : keptMembers) {
      bson_iter_t sub;
      shapeScratch.push_back(static_cast<char>(BSON_TYPE_DOCUMENT));
      shapeScratch.append(bson_iter_key(&member), bson_iter_key_len(&member));
      shapeScratch.push_back('\0');
      if (!bson_iter_recurse(&member, &sub) || !ShapeOf(*node, sub, row)) {
        exact = false;
        break;
      }
      shapeScratch.push_back('\0');
    }
    if (exact && (lastShape >= shapes.size() || shapes[lastShape] != shapeScratch)) {
      auto found = shapeIndex.find(shapeScratch);
      if (found != shapeIndex.end()) {
        lastShape = found->second;
      } else if (shapes.size() < kMaxShapes && shapeBytes + shapeScratch.size() <= kMaxShapeBytes) {
        lastShape = static_cast<uint32_t>(shapes.size());
        shapes.push_back(shapeScratch);
        shapeIndex.emplace(shapeScratch, lastShape);
        shapeBytes += shapeScratch.size();
      } else {
        exact = false;
      }
    }
    if (exact) {
      const uint64_t where = kShape | lastShape;
      if (!keptRows.empty() && keptRows.back().where == where &&
          size_t{keptRows.back().row} + keptRows.back().rows == row) {
        ++keptRows.back().rows;
        return;
      }
      keptRows.push_back(KeptRow{static_cast<uint32_t>(row), 1, where}, Growth::kQuarter);
      return;
    }
    // An image: a BSON document of the kept members, as they came.
    const size_t offset = kept.size();
    keptRows.push_back(KeptRow{static_cast<uint32_t>(row), 1, offset}, Growth::kQuarter);
    const uint8_t zeroLength[4] = {0, 0, 0, 0};
    kept.append(zeroLength, 4, Growth::kQuarter);
    for (auto& [member, node] : keptMembers) {
      kept.append(member.raw + member.off, member.next_off - member.off, Growth::kQuarter);
    }
    kept.push_back(0, Growth::kQuarter);
    uint32_t len = BSON_UINT32_TO_LE(static_cast<uint32_t>(kept.size() - offset));
    std::memcpy(kept.data() + offset, &len, 4);
  }

  // Appends the shape of the members at sub (below node) of row to
  // shapeScratch; false when a member's cell would not give it back.
  bool ShapeOf(Node& node, bson_iter_t& sub, size_t row) {
    size_t hint = 0;
    while (bson_iter_next(&sub)) {
      const uint32_t klen = bson_iter_key_len(&sub);
      const char* k = bson_iter_key(&sub);
      Node* child = node.children.Find(std::string_view(k, klen), hint);
      if (child == nullptr || child->stamp != static_cast<int64_t>(row)) return false;
      const bson_type_t t = bson_iter_type(&sub);
      shapeScratch.push_back(static_cast<char>(t));
      shapeScratch.append(k, klen);
      shapeScratch.push_back('\0');
      if (t == BSON_TYPE_DOCUMENT) {
        bson_iter_t inner;
        if (!bson_iter_recurse(&sub, &inner) || !ShapeOf(*child, inner, row)) return false;
        shapeScratch.push_back('\0');
        continue;
      }
      if (child->column < 0 || !exactIn(columns[static_cast<size_t>(child->column)].col.conv, sub)) return false;
      const auto column = static_cast<uint32_t>(child->column);
      shapeScratch.append(reinterpret_cast<const char*>(&column), sizeof column);
    }
    return true;
  }

  // Appends to out the members that shape describes from pos (up to its end
  // or the NUL that closes a document), with row's cells.
  void Rebuild(const std::string& shape, size_t& pos, size_t row, bson_t* out) const {
    while (pos < shape.size() && shape[pos] != '\0') {
      const auto t = static_cast<bson_type_t>(static_cast<uint8_t>(shape[pos++]));
      const char* key = shape.data() + pos;
      const int klen = static_cast<int>(std::strlen(key));
      pos += static_cast<size_t>(klen) + 1;
      if (t == BSON_TYPE_DOCUMENT) {
        bson_t child;
        bson_append_document_begin(out, key, klen, &child);
        Rebuild(shape, pos, row, &child);
        bson_append_document_end(out, &child);
        ++pos;  // the NUL that closes it
        continue;
      }
      uint32_t column;
      std::memcpy(&column, shape.data() + pos, sizeof column);
      pos += sizeof column;
      appendCell(columns[column].col, t, row, key, klen, out);
    }
  }

  void NoteSeries(const bson_iter_t& iter, size_t row) {
    if (!seriesSeen) {
      seriesSeen = true;
      rowSeries.assign(row + 1, -1);
    }
    if (bson_iter_type(&iter) != BSON_TYPE_UTF8) return;
    uint32_t n = 0;
    const char* s = bson_iter_utf8(&iter, &n);
    std::string metric(s, n);
    auto [pos, added] = seriesIndex.emplace(metric, static_cast<int32_t>(seriesNames.size()));
    if (added) seriesNames.push_back(std::move(metric));
    rowSeries[row] = pos->second;
  }

  void StoreNow(size_t j, const bson_iter_t* iter, size_t row) {
    Column& c = columns[j].col;
    if (!storeKnown(c.conv, c.storage, iter, row)) Report(j, *iter, row);
  }

  void Report(size_t j, const bson_iter_t& value, size_t row) {
    BuilderColumn& bc = columns[j];
    ++bc.col.misfits;
    bc.misfitRows.push_back(static_cast<uint32_t>(row));
    if (warn) warn("Error converting value " + BsonDisplay(value), Error::New(misfitMessage(bc.col.want, value)));
  }

  // Every column one step longer in rows: null cells, written as documents
  // arrive. The step is a quarter of the rows so far, and each column's
  // storage is sized to exactly the new row count (extending alone would
  // double it), so the cells made ahead stay a small part of the result.
  void Grow() {
    size_t step = std::max<size_t>(capacity / 4, 1024);
    capacity += step;
    for (auto& f : fields) {
      f->vector().Visit([&](auto& v) {
        v.Reserve(capacity);
        v.Extend(static_cast<int64_t>(step));
      });
    }
  }

};

FrameBuilder::FrameBuilder(WarnLog warn, DateProbe probe)
    : impl_(std::make_unique<Impl>(std::move(warn), std::move(probe))) {}
FrameBuilder::~FrameBuilder() = default;
FrameBuilder::FrameBuilder(FrameBuilder&&) noexcept = default;
FrameBuilder& FrameBuilder::operator=(FrameBuilder&&) noexcept = default;

Error UnreadableDocument(size_t index) {
  return Error::New("result document " + std::to_string(index + 1) + " is not valid BSON");
}

Error FrameBuilder::Add(const bson_t& doc) { return impl_->Add(bson_get_data(&doc), doc.len); }
Error FrameBuilder::Add(const Doc& doc) { return impl_->Add(doc.data(), doc.size()); }
size_t FrameBuilder::Rows() const { return impl_->rows; }
size_t FrameBuilder::HeldBytes() const {
  const Impl& b = *impl_;
  size_t n = b.kept.held_bytes() + b.keptRows.held_bytes() + b.shapeBytes + b.rowSeries.capacity() * sizeof(int32_t);
  for (const auto& f : b.fields) n += f->vector().HeldBytes();
  return n;
}

Frames FrameBuilder::Finish(const Docs* sort, const std::string& frameName, const std::string& query,
                            bool orderByName) {
  Impl& b = *impl_;
  b.kept = {};
  b.keptRows = {};
  b.shapes = {};
  b.shapeIndex = {};
  for (auto& f : b.fields) {
    f->vector().Visit([&](auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (V::kNullable) v.Truncate(b.rows);
    });
  }
  std::vector<size_t> order(b.props.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (orderByName) {
    std::vector<PropInfo> found;
    found.reserve(b.props.size());
    for (const auto& p : b.props) found.push_back(*p);
    order = byNameOrder(found);
  }
  std::vector<PropInfo> props;
  props.reserve(order.size());
  for (size_t j : order) props.push_back(*b.props[j]);
  int sortField = -1;
  int32_t direction = 0;
  sortColumn(sort, props, sortField, direction);

  bool metric = false;
  for (const PropInfo& p : props) metric = metric || p.name == "__metric";
  Frames frames;
  if (!metric) {
    std::vector<Notice> notices;
    std::vector<Field> fields;
    fields.reserve(order.size());
    for (size_t j : order) {
      if (b.columns[j].col.misfits > 0) notices.push_back(misfitNotice(b.columns[j].col));
      fields.push_back(std::move(*b.fields[j]));
    }
    b.fields.clear();
    Frame frame = NewFrame(frameName, std::move(fields));
    if (!notices.empty()) frame.AppendNotices(std::move(notices));
    frame = finishFrame(std::move(frame), sortField, direction, b.warn);
    setExecutedQuery(frame, query);
    frames.push_back(std::move(frame));
    return frames;
  }

  // One frame per series, in order of first appearance, each with the rows
  // of that series in result order; rows without a series name are left out.
  const size_t series = b.seriesNames.size();
  std::vector<std::vector<uint32_t>> seriesRows(series);
  for (size_t row = 0; row < b.rows && row < b.rowSeries.size(); ++row) {
    if (b.rowSeries[row] >= 0) seriesRows[static_cast<size_t>(b.rowSeries[row])].push_back(static_cast<uint32_t>(row));
  }
  std::vector<std::vector<Field>> seriesFields(series);
  std::vector<std::vector<Notice>> seriesNotices(series);
  for (size_t j : order) {
    Impl::BuilderColumn& bc = b.columns[j];
    std::vector<size_t> misfits(series, 0);
    for (uint32_t row : bc.misfitRows) {
      if (row < b.rowSeries.size() && b.rowSeries[row] >= 0) ++misfits[static_cast<size_t>(b.rowSeries[row])];
    }
    for (size_t s = 0; s < series; ++s) {
      Field f = gatherRows(*b.fields[j], seriesRows[s]);
      if (f.Name != "time" && f.Name != "__metric") f.Labels = Labels{{"metric", b.seriesNames[s]}};
      seriesFields[s].push_back(std::move(f));
      if (misfits[s] > 0) {
        Column c = bc.col;
        c.misfits = misfits[s];
        seriesNotices[s].push_back(misfitNotice(c));
      }
    }
    b.fields[j].reset();  // its cells now live in the series frames
  }
  for (size_t s = 0; s < series; ++s) {
    Frame frame = NewFrame(std::string(), std::move(seriesFields[s]));
    if (!seriesNotices[s].empty()) frame.AppendNotices(std::move(seriesNotices[s]));
    frame = finishFrame(std::move(frame), sortField, direction, b.warn);
    setExecutedQuery(frame, query);
    frames.push_back(std::move(frame));
  }
  return frames;
}

namespace {

}  // namespace

std::optional<bson_iter_t> getValue(std::string_view name, const Doc& doc) {
  bson_t b = doc.View();
  bson_iter_t start;
  if (!bson_iter_init(&start, &b)) return std::nullopt;
  return getValueIn(name, start);
}

CellValue convertVal(const bson_iter_t* value, const PropInfo& prop, const WarnLog& warn) {
  OMBREL_CHECK(prop.converter != nullptr, "convertVal: column '" + prop.name + "' has no converter");
  BsonAnyValue v = value ? BsonAnyValue(*value) : BsonAnyValue();
  Result<CellValue> r = prop.converter->Converter(v);
  if (r.ok()) return std::move(r).value();
  if (warn) warn("Error converting value " + v.DefaultText(), r.error());
  return std::monostate{};
}

Frame doFrame(const std::string& frameName, std::span<const Doc> docs, std::vector<Field> fields, int sortField,
              const std::vector<PropInfo>& props, int32_t direction, const WarnLog& warn) {
  return doFrameImpl(frameName, docs, std::move(fields), sortField, props, direction, warn);
}

Frames getTimeSeriesFrames(const Docs& docs, const std::vector<PropInfo>& props, const std::vector<Field>& fields,
                           int sortField, int32_t direction, const std::string& query, const WarnLog& warn) {
  // Series in order of first appearance, each with its documents in result
  // order.
  std::vector<std::pair<std::string, std::vector<Doc>>> groups;
  std::unordered_map<std::string, size_t> groupOf;
  for (size_t docIdx = 0; docIdx < docs.size(); ++docIdx) {
    Doc doc = docs[docIdx];
    bson_t b = doc.View();
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &b, "__metric") || bson_iter_type(&it) != BSON_TYPE_UTF8) continue;
    uint32_t n = 0;
    const char* s = bson_iter_utf8(&it, &n);
    std::string metric(s, n);
    auto [pos, added] = groupOf.emplace(metric, groups.size());
    if (added) groups.emplace_back(std::move(metric), std::vector<Doc>{});
    groups[pos->second].second.push_back(doc);
  }

  Frames frames;
  frames.reserve(groups.size());
  for (auto& [metric, groupDocs] : groups) {
    std::vector<Field> groupFields;
    groupFields.reserve(fields.size());
    int groupSort = -1;
    for (size_t j = 0; j < fields.size(); ++j) {
      Field f = NewFieldFromFieldType(fields[j].Type(), static_cast<int64_t>(groupDocs.size()));
      f.Name = fields[j].Name;
      if (f.Name != "time" && f.Name != "__metric") f.Labels = Labels{{"metric", metric}};
      if (sortField >= 0 && f.Name == fields[static_cast<size_t>(sortField)].Name) groupSort = static_cast<int>(j);
      groupFields.push_back(std::move(f));
    }
    Frame frame = doFrameImpl(std::string(), std::span<const Doc>(groupDocs), std::move(groupFields), groupSort,
                              props, direction, warn);
    setExecutedQuery(frame, query);
    frames.push_back(std::move(frame));
  }
  return frames;
}

Result<Frames> toFrames(const Docs& docs, const std::vector<PropInfo>& props, const Docs* sort,
                        const std::string& frameName, const std::string& query, const WarnLog& warn) {
  bool metric = false;
  for (const PropInfo& p : props) metric = metric || p.name == "__metric";
  // Per-series frames take the fields as prototypes only (type and name), so
  // those need no cells.
  const int64_t rows = metric ? 0 : static_cast<int64_t>(docs.size());
  std::vector<Field> fields;
  fields.reserve(props.size());
  for (const PropInfo& p : props) {
    OMBREL_CHECK(p.converter != nullptr, "toFrames: column '" + p.name + "' has no converter");
    Field f = NewFieldFromFieldType(p.converter->OutputFieldType, rows);
    f.Name = p.name;
    fields.push_back(std::move(f));
  }

  int sortField = -1;
  int32_t direction = 0;
  sortColumn(sort, props, sortField, direction);

  if (metric) return getTimeSeriesFrames(docs, props, fields, sortField, direction, query, warn);

  Frame frame = doFrameImpl(frameName, docs, std::move(fields), sortField, props, direction, warn);
  setExecutedQuery(frame, query);
  Frames frames;
  frames.push_back(std::move(frame));
  return frames;
}

Result<Frames> documentsToFrames(const Docs& docs, const Docs* sort, const std::string& frameName,
                                 const std::string& query, const WarnLog& warn) {
  FrameBuilder builder(warn);
  for (size_t docIdx = 0; docIdx < docs.size(); ++docIdx) OMBREL_RETURN_IF_ERROR(builder.Add(docs[docIdx]));
  return builder.Finish(sort, frameName, query);
}

// ---- frameSorter ----------------------------------------------------------

frameSorter::frameSorter(Frame& frame, int sortField) : frame_(frame), sortField_(sortField) {
  OMBREL_CHECK(sortField >= 0 && static_cast<size_t>(sortField) < frame.Fields.size(),
               "frameSorter: sort field index out of range");
}

frameSorter::Key frameSorter::KeyAt(size_t i) const {
  Result<double> r = frame_.Fields[static_cast<size_t>(sortField_)].FloatAt(i);
  if (!r.ok()) return {2, 0};
  if (std::isnan(*r)) return {1, 0};
  return {0, *r};
}

bool frameSorter::Less(size_t i, size_t j) const {
  const Field& f = frame_.Fields[static_cast<size_t>(sortField_)];
  switch (f.Type()) {
    case FieldTypeString: {
      const auto& v = f.vector().As<FieldTypeString>();
      return v.At(i) < v.At(j);
    }
    case FieldTypeNullableString: {
      const auto& v = f.vector().As<FieldTypeNullableString>();
      auto a = v.At(i);
      auto b = v.At(j);
      if (!a) return false;
      if (!b) return true;
      return *a < *b;
    }
    default: {
      Key a = KeyAt(i);
      Key b = KeyAt(j);
      if (a.cls != b.cls) return a.cls < b.cls;
      return a.cls == 0 && a.number < b.number;
    }
  }
}

void frameSorter::Swap(size_t i, size_t j) {
  for (Field& f : frame_.Fields) {
    CellValue a = f.CopyAt(i);
    f.Set(i, f.CopyAt(j));
    f.Set(j, std::move(a));
  }
}

namespace {

// Reorders the cells of f: cell i becomes old cell perm[i].
void permute(Field& f, const std::vector<uint32_t>& perm) {
  if (!f.has_storage()) return;
  f.vector().Visit([&](auto& v) { v = takeRows(v, perm); });
}

}  // namespace

void frameSorter::Sort(bool ascending) {
  size_t n = Len();
  for (const Field& f : frame_.Fields) OMBREL_CHECK(f.Len() == n, "frameSorter: uneven fields");
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  const Field& f = frame_.Fields[static_cast<size_t>(sortField_)];
  auto sortBy = [&](auto less) {
    if (ascending) {
      std::stable_sort(perm.begin(), perm.end(), less);
    } else {
      std::stable_sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) { return less(b, a); });
    }
  };
  if (f.Type() == FieldTypeString) {
    const auto& v = f.vector().As<FieldTypeString>();
    sortBy([&](uint32_t a, uint32_t b) { return v[a] < v[b]; });
  } else if (f.Type() == FieldTypeNullableString) {
    const auto& v = f.vector().As<FieldTypeNullableString>();
    sortBy([&](uint32_t a, uint32_t b) {
      if (!v.IsValid(a)) return false;
      if (!v.IsValid(b)) return true;
      return v.ValueUnchecked(a) < v.ValueUnchecked(b);
    });
  } else {
    std::vector<Key> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = KeyAt(i);
    sortBy([&](uint32_t a, uint32_t b) {
      const Key& x = keys[a];
      const Key& y = keys[b];
      if (x.cls != y.cls) return x.cls < y.cls;
      return x.cls == 0 && x.number < y.number;
    });
  }
  for (Field& field : frame_.Fields) permute(field, perm);
}

}  // namespace ombrel::mongo
