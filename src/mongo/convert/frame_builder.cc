#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "base/check.h"
#include "mongo/bson_reader.h"
#include "mongo/convert/cells_internal.h"
#include "mongo/convert/finish_internal.h"
#include "mongo/convert/frames.h"
#include "mongo/convert/kept_internal.h"
#include "mongo/convert/trie_internal.h"

namespace ombrel::mongo {

using convert_internal::Column;
using convert_internal::ColumnValue;
using convert_internal::IrregularKey;
using convert_internal::StoreKnown;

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
  enum class Walked { kOk, kIrregular, kFailed };

  Impl(WarnLog w, DateProbe p) : warn(std::move(w)), probe(std::move(p)) {}

  WarnLog warn;
  DateProbe probe;
  Error error;
  size_t rows = 0;
  size_t capacity = 0;
  size_t batch = 0;  // the documents of a batch, as the cursor last said
  std::vector<std::unique_ptr<PropInfo>> props;
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<Column> columns;
  SeenNames seen;
  Node root;
  // Misfits of the row being walked, reported once the walk has succeeded.
  std::vector<std::pair<size_t, bson_iter_t>> pending;
  // What a column created later may need of earlier rows: per row, the
  // top-level members that held documents at paths without columns, or the
  // whole document when it took the slow path.
  convert_internal::KeptDocuments kept;
  convert_internal::ShapeWriter shape;
  // Whether the shape written by the walk so far gives its members back.
  bool shapeExact = true;
  // The members of the row being walked that are kept, with their nodes.
  std::vector<std::pair<BsonReader, Node*>> keptMembers;
  convert_internal::SeriesRows series;

  Error Add(const uint8_t* data, uint32_t len) {
    OMBREL_RETURN_IF_ERROR(error);
    BsonReader reader;
    if (!reader.Init(data, len)) {
      error = UnreadableDocument(rows);
      return error;
    }
    if (rows == capacity) Grow();
    const size_t row = rows;
    series.StartRow();
    keptMembers.clear();
    pending.clear();
    shape.Clear();
    shapeExact = true;
    Walked w = Walk(root, reader, row, true, true, false);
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
    kept.KeepImage(row, data, len);
    bson_t b;
    bson_iter_t start;
    if (bson_init_static(&b, data, len) && bson_iter_init(&start, &b)) {
      for (size_t j = 0; j < columns.size(); ++j) {
        std::optional<bson_iter_t> v = ColumnValue(columns[j], start);
        StoreNow(j, v ? &*v : nullptr, row);
      }
      bson_iter_t m;
      if (bson_iter_init_find(&m, &b, "__metric")) series.Note(row, m);
    }
    ++rows;
    return Error();
  }

  // Walks the members at r below node, filling the columns met and, where
  // discover is set, adding a column for each new path holding a value.
  // Inside a kept member (shaping), it also writes the shape of what it
  // walks (see KeepRow). Members are read with BsonReader (it stops where
  // libbson's iterator would); the rarer calls that take a libbson iterator
  // get one made for their member (IterAt).
  Walked Walk(Node& node, BsonReader& r, size_t row, bool discover, bool atRoot, bool shaping) {
    size_t hint = 0;
    const int64_t stamp = static_cast<int64_t>(row);
    while (r.Next()) {
      const uint32_t klen = r.key_size();
      const char* k = r.key_data();
      std::string_view key(k, klen);
      Node* child = node.children.Find(key, hint);
      if (!child) {
        if (IrregularKey(k, klen)) [[unlikely]]
          return Walked::kIrregular;
        if (!discover) {
          shapeExact = shapeExact && !shaping;  // a member no cell gives back
          continue;
        }
        auto n = std::make_unique<Node>();
        n->key.assign(key);
        n->name = atRoot ? std::string(key) : node.name + "." + std::string(key);
        n->seen = seen.contains(n->name);
        child = node.children.Add(std::move(n), hint);
      }
      if (child->stamp == stamp) [[unlikely]]
        return Walked::kIrregular;  // a repeated key
      child->stamp = stamp;
      if (atRoot && klen == 8 && key == "__metric") series.Note(row, IterAt(r));
      if (child->column >= 0) {
        size_t j = static_cast<size_t>(child->column);
        Column& c = columns[j];
        if (!StoreKnown(c.conv, c.storage, &r, row)) [[unlikely]]
          pending.emplace_back(j, IterAt(r));
      }
      const bool below = discover && !child->seen;
      if (r.type() == BSON_TYPE_DOCUMENT) {
        const bool keep = atRoot && below;
        if (below || !child->children.empty()) {
          if (keep) keptMembers.emplace_back(r, child);
          BsonReader sub;
          if (!r.Recurse(sub)) {
            error = UnreadableDocument(row);
            return Walked::kFailed;
          }
          const bool shapes = (shaping || keep) && shapeExact;
          if (shapes) shape.BeginDocument(k, klen);
          Walked w = Walk(*child, sub, row, below, false, shapes);
          if (w != Walked::kOk) return w;
          if (shapes) shape.EndDocument();
        } else if (shaping && shapeExact) {
          // Not walked: only an empty document is all in the shape.
          BsonReader sub;
          shapeExact = r.Recurse(sub) && !sub.Next() && !sub.failed();
          shape.BeginDocument(k, klen);
          shape.EndDocument();
        }
        continue;
      }
      if (!below) {
        if (shaping) ShapeValue(*child, r);
        continue;
      }
      const bson_iter_t iter = IterAt(r);
      PropInfo p = getPropFromKV(child->name, key, iter);
      if (Error err = AddColumn(std::move(p), row, child); !err.ok()) {
        error = err;
        return Walked::kFailed;
      }
      size_t j = static_cast<size_t>(child->column);
      Column& c = columns[j];
      if (!StoreKnown(c.conv, c.storage, &r, row)) pending.emplace_back(j, iter);
      if (shaping) ShapeValue(*child, r);
    }
    if (r.failed()) [[unlikely]] {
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
    Column& c = columns.emplace_back();
    convert_internal::BindColumn(c, prop, *fields.back());
    if (node == nullptr) node = Route(prop.name);
    if (node != nullptr) {
      node->seen = true;
      // A root key with "." in it names no path: regular documents never
      // fill that column.
      if (c.byName || prop.name.find('.') == std::string::npos) node->column = static_cast<int64_t>(j);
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
    kept.ForEachBefore(row, columns, [&](const bson_t& doc, size_t r) {
      bson_iter_t start;
      if (!bson_iter_init(&start, &doc)) return false;
      std::optional<bson_iter_t> v = ColumnValue(columns[j], start);
      if (v) StoreNow(j, &*v, r);
      return v.has_value();
    });
  }

  // Keeps what a later column may need of row (see kept): the shape its
  // walk wrote of the kept members, or their image when a member's cell
  // would not give it back.
  void KeepRow(size_t row) {
    if (keptMembers.empty()) return;
    if (shapeExact && kept.KeepShape(row, shape.shape())) return;
    kept.KeepElements(row, keptMembers, [](const auto& m) { return IterAt(m.first); });
  }

  // Writes the value at r (at node) into the shape, if its column's cell
  // gives it back.
  void ShapeValue(const Node& node, const BsonReader& r) {
    if (!shapeExact) return;
    if (node.column < 0 || !convert_internal::ExactIn(columns[static_cast<size_t>(node.column)].conv, r)) {
      shapeExact = false;
      return;
    }
    shape.Value(r.type(), r.key_data(), r.key_size(), static_cast<uint32_t>(node.column));
  }

  void StoreNow(size_t j, const bson_iter_t* iter, size_t row) {
    Column& c = columns[j];
    if (!StoreKnown(c.conv, c.storage, iter, row)) Report(j, *iter, row);
  }

  void Report(size_t j, const bson_iter_t& value, size_t row) {
    Column& c = columns[j];
    c.misfitRows.push_back(static_cast<uint32_t>(row));
    if (warn) {
      warn("Error converting value " + BsonDisplay(value), Error::New(convert_internal::MisfitMessage(c.want, value)));
    }
  }

  // Every column one step longer in rows: null cells, written as documents
  // arrive. The step is the cursor's batch when it said one (at least a
  // quarter of the rows so far), else a quarter of the rows so far (at least
  // kMinStep), and each column's storage is sized to exactly the new row
  // count (extending alone would double it), so the cells made ahead stay a
  // small part of the result.
  static constexpr size_t kMinStep = 1024;
  void Grow() {
    size_t step = std::max<size_t>(capacity / 4, batch > 0 ? batch : kMinStep);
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
void FrameBuilder::Expect(size_t docs) { impl_->batch = docs; }
size_t FrameBuilder::Rows() const { return impl_->rows; }
size_t FrameBuilder::HeldBytes() const {
  const Impl& b = *impl_;
  size_t n = b.kept.HeldBytes() + b.series.HeldBytes();
  for (const auto& f : b.fields) n += f->vector().HeldBytes();
  return n;
}

Frames FrameBuilder::Finish(const Docs* sort, const std::string& frameName, const std::string& query,
                            bool orderByName) {
  Impl& b = *impl_;
  b.kept = {};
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
  std::vector<Field> fields;
  std::vector<const Column*> columns;
  fields.reserve(order.size());
  columns.reserve(order.size());
  for (size_t j : order) {
    fields.push_back(std::move(*b.fields[j]));
    columns.push_back(&b.columns[j]);
  }
  b.fields.clear();
  return convert_internal::FinishResult(std::move(fields), columns, b.rows, b.series, sort, frameName, query, b.warn);
}

}  // namespace ombrel::mongo
