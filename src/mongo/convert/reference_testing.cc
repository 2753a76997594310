#include "mongo/convert/reference_testing.h"

#include <memory>

#include "base/check.h"
#include "mongo/convert/bson_value.h"
#include "mongo/convert/cells_internal.h"
#include "mongo/convert/finish_internal.h"
#include "mongo/convert/trie_internal.h"

namespace ombrel::mongo {

using convert_internal::Column;
using convert_internal::ColumnValue;
using convert_internal::IrregularKey;
using convert_internal::StoreKnown;

namespace {

// findProps over a trie of the key paths met so far. A trie node stands for
// one path of regular keys (see IrregularKey), so its name is its keys joined
// by "." and `seen` caches whether that name is in the seen set. Members
// with irregular keys take the literal path (getMemberProps), and the trie
// learns every name it adds.
class Discovery {
 public:
  std::vector<PropInfo> Run(const Docs& docs) {
    std::vector<PropInfo> out;
    for (size_t docIdx = 0; docIdx < docs.size(); ++docIdx) {
      Doc doc = docs[docIdx];
      bson_t b = doc.View();
      bson_iter_t iter;
      if (!bson_iter_init(&iter, &b)) continue;
      Walk(root_, iter, out);
    }
    return out;
  }

 private:
  struct Node {
    std::string key;
    std::string name;
    bool seen = false;
    convert_internal::Children<Node> children;
  };

  void Walk(Node& node, bson_iter_t& iter, std::vector<PropInfo>& out) {
    size_t hint = 0;
    while (bson_iter_next(&iter)) {
      uint32_t klen = bson_iter_key_len(&iter);
      const char* k = bson_iter_key(&iter);
      std::string_view key(k, klen);
      // A key found on the trie is regular; only the others need the check.
      Node* child = node.children.Find(key, hint);
      if (!child) {
        if (IrregularKey(k, klen)) [[unlikely]] {
          std::string name = &node == &root_ ? std::string() : node.name + ".";
          name.append(k, klen);
          const size_t before = out.size();
          getMemberProps(std::move(name), iter, seen_, out);
          for (size_t i = before; i < out.size(); ++i) Added(out[i].name);
          continue;
        }
        child = AddChild(node, key, hint);
      }
      if (child->seen) continue;
      if (bson_iter_type(&iter) == BSON_TYPE_DOCUMENT) {
        bson_iter_t sub;
        if (bson_iter_recurse(&iter, &sub)) Walk(*child, sub, out);
        continue;
      }
      out.push_back(getPropFromKV(child->name, key, iter));
      seen_.insert(child->name);
      child->seen = true;
    }
  }

  Node* AddChild(Node& parent, std::string_view key, size_t& hint) {
    auto n = std::make_unique<Node>();
    n->key.assign(key);
    n->name = &parent == &root_ ? std::string(key) : parent.name + "." + std::string(key);
    n->seen = seen_.contains(n->name);
    return parent.children.Add(std::move(n), hint);
  }

  // A name added by the literal path: mark its trie node, if it has one.
  void Added(std::string_view name) {
    Node* node = &root_;
    size_t start = 0;
    while (node) {
      size_t dot = name.find('.', start);
      std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (piece.empty()) return;
      size_t hint = 0;
      node = node->children.Find(piece, hint);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (node) node->seen = true;
  }

  Node root_;
  SeenNames seen_;
};

// Fills the rows of one frame. A row is first filled by walking the
// document along the trie of column paths (each member touched once); when
// the walk meets an irregular key it is redone by resolving every column by
// name.
class RowFiller {
 public:
  RowFiller(const std::vector<PropInfo>& props, std::vector<Field>& fields, const WarnLog& warn) : warn_(warn) {
    OMBREL_CHECK(props.size() == fields.size(), "RowFiller: the fields must match the columns one to one");
    columns_.resize(props.size());
    for (size_t j = 0; j < props.size(); ++j) {
      convert_internal::BindColumn(columns_[j], props[j], fields[j]);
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
    for (auto& [j, value] : misfits_) Report(j, value, row);
  }

  std::vector<const Column*> Columns() const {
    std::vector<const Column*> out;
    for (const Column& c : columns_) out.push_back(&c);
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
      for (size_t j : child->columns) {
        if (!StoreKnown(columns_[j].conv, columns_[j].storage, &iter, row)) misfits_.emplace_back(j, iter);
      }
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
    for (size_t j = 0; j < columns_.size(); ++j) {
      std::optional<bson_iter_t> v = ColumnValue(columns_[j], start);
      if (!StoreKnown(columns_[j].conv, columns_[j].storage, v ? &*v : nullptr, row)) Report(j, *v, row);
    }
  }

  void Report(size_t j, const bson_iter_t& value, size_t row) {
    Column& c = columns_[j];
    c.misfitRows.push_back(static_cast<uint32_t>(row));
    if (warn_) {
      warn_("Error converting value " + BsonDisplay(value), Error::New(convert_internal::MisfitMessage(c.want, value)));
    }
  }

  const WarnLog& warn_;
  std::vector<Column> columns_;
  std::vector<std::pair<size_t, bson_iter_t>> misfits_;
  Node root_;
};

}  // namespace

std::vector<PropInfo> findProps(const Docs& docs) { return Discovery().Run(docs); }

Result<std::vector<PropInfo>> setDateTypes(const Context& ctx, Client& client, const std::string& db,
                                           const std::string& col, std::vector<PropInfo> props) {
  for (PropInfo& p : props) {
    OMBREL_ASSIGN_OR_RETURN(bool isDate, isDateType(ctx, client, db, col, p.prop));
    if (isDate) {
      p.kind = "date";
      p.converter = &NullableTimeOfDateTime;
    }
  }
  return props;
}

void byName(std::vector<PropInfo>& props) {
  std::vector<PropInfo> sorted;
  sorted.reserve(props.size());
  for (size_t i : byNameOrder(props)) sorted.push_back(std::move(props[i]));
  props = std::move(sorted);
}

Result<Frames> toFrames(const Docs& docs, const std::vector<PropInfo>& props, const Docs* sort,
                        const std::string& frameName, const std::string& query, const WarnLog& warn) {
  std::vector<Field> fields;
  fields.reserve(props.size());
  for (const PropInfo& p : props) {
    OMBREL_CHECK(p.converter != nullptr, "toFrames: column '" + p.name + "' has no converter");
    Field f = NewFieldFromFieldType(p.converter->OutputFieldType, static_cast<int64_t>(docs.size()));
    f.Name = p.name;
    fields.push_back(std::move(f));
  }
  RowFiller filler(props, fields, warn);
  convert_internal::SeriesRows series;
  for (size_t row = 0; row < docs.size(); ++row) {
    filler.Fill(row, docs[row]);
    series.StartRow();
    bson_t b = docs[row].View();
    bson_iter_t m;
    if (bson_iter_init_find(&m, &b, "__metric")) series.Note(row, m);
  }
  return convert_internal::FinishResult(std::move(fields), filler.Columns(), docs.size(), series, sort, frameName,
                                        query, warn);
}

CellValue convertVal(const bson_iter_t* value, const PropInfo& prop, const WarnLog& warn) {
  OMBREL_CHECK(prop.converter != nullptr, "convertVal: column '" + prop.name + "' has no converter");
  BsonAnyValue v = value ? BsonAnyValue(*value) : BsonAnyValue();
  Result<CellValue> r = prop.converter->Converter(v);
  if (r.ok()) return std::move(r).value();
  if (warn) warn("Error converting value " + v.DefaultText(), r.error());
  return std::monostate{};
}

std::optional<bson_iter_t> getValue(std::string_view name, const Doc& doc) {
  bson_t b = doc.View();
  bson_iter_t start;
  if (!bson_iter_init(&start, &b)) return std::nullopt;
  return convert_internal::ValueAtPath(name, start);
}

}  // namespace ombrel::mongo
