#include "mongo/convert/props.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "mongo/convert/bson_value.h"
#include "mongo/convert/convert_internal.h"
#include "mongo/convert/trie_internal.h"

namespace ombrel::mongo {

using convert_internal::ExpectedMessage;
using convert_internal::IrregularKey;

const FieldConverter NullableFloat64OfNumber{
    FieldTypeNullableFloat64,
    [](const AnyValue& v) -> Result<CellValue> {
      if (v.IsNull()) return MakeCell<FieldTypeNullableFloat64>(std::nullopt);
      if (auto* b = dynamic_cast<const BsonAnyValue*>(&v)) {
        if (auto n = b->Number()) return MakeCell<FieldTypeNullableFloat64>(*n);
      }
      return Error::New(ExpectedMessage("int or float", v.TypeName(), v.DefaultText()));
    },
};

const FieldConverter NullableTimeOfDateTime{
    FieldTypeNullableTime,
    [](const AnyValue& v) -> Result<CellValue> {
      if (v.IsNull()) return MakeCell<FieldTypeNullableTime>(std::nullopt);
      if (auto* b = dynamic_cast<const BsonAnyValue*>(&v)) {
        if (auto ms = b->DateMillis()) return MakeCell<FieldTypeNullableTime>(Instant::FromUnixMillis(*ms));
      }
      return Error::New(ExpectedMessage(BsonTypeName(BSON_TYPE_DATE_TIME), v.TypeName(), v.DefaultText()));
    },
};

bool SeenNames::contains(std::string_view name) const { return names_.find(name) != names_.end(); }
void SeenNames::insert(std::string_view name) { names_.emplace(name); }

PropInfo getPropFromKV(std::string_view name, std::string_view key, const bson_iter_t& iter) {
  PropInfo p;
  p.prop.assign(key);
  p.name.assign(name);
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_UTF8:
      p.converter = &NullableStringOfAny;
      p.kind = "string";
      break;
    case BSON_TYPE_DATE_TIME:
      p.converter = &NullableTimeOfDateTime;
      p.kind = "date";
      break;
    case BSON_TYPE_DOCUMENT:
      p.kind = "object";
      break;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      p.converter = &NullableFloat64OfNumber;
      p.kind = "float64";
      break;
    case BSON_TYPE_BOOL:
      p.converter = &NullableBoolOfBool;
      p.kind = "bool";
      break;
    default:
      p.converter = &NullableStringOfAny;
      break;
  }
  return p;
}

namespace {

std::string_view KeyOf(const bson_iter_t& iter) { return {bson_iter_key(&iter), bson_iter_key_len(&iter)}; }

// Called with the name of every column added, so that a cache of the seen
// set can follow it.
using OnAdded = void (*)(void* self, std::string_view name);

// The member at iter under prefix, by the rules of getDocProps.
void literalMember(std::string name, const bson_iter_t& iter, SeenNames& seen, std::vector<PropInfo>& out,
                   OnAdded onAdded, void* self) {
  if (seen.contains(name)) return;
  PropInfo p = getPropFromKV(name, KeyOf(iter), iter);
  if (p.converter) {
    seen.insert(name);
    if (onAdded) onAdded(self, name);
    out.push_back(std::move(p));
    return;
  }
  if (p.kind != "object") return;
  bson_iter_t child;
  if (!bson_iter_recurse(&iter, &child)) return;
  name += '.';
  while (bson_iter_next(&child)) {
    literalMember(name + std::string(KeyOf(child)), child, seen, out, onAdded, self);
  }
}

void literalDoc(bson_iter_t& iter, std::string_view prefix, SeenNames& seen, std::vector<PropInfo>& out,
                OnAdded onAdded, void* self) {
  while (bson_iter_next(&iter)) {
    std::string name(prefix);
    name.append(KeyOf(iter));
    literalMember(std::move(name), iter, seen, out, onAdded, self);
  }
}

// findProps over a trie of the key paths met so far. A trie node stands for
// one path of regular keys (see IrregularKey), so its name is its keys joined
// by "." and `seen` caches whether that name is in the seen set. Members
// with irregular keys take the literal path above, which tells the trie about
// every name it adds.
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
          literalMember(std::move(name), iter, seen_, out, &Discovery::Added, this);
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
  static void Added(void* self, std::string_view name) {
    auto* d = static_cast<Discovery*>(self);
    Node* node = &d->root_;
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

}  // namespace

void getDocProps(const Doc& doc, SeenNames& seen, std::string_view prefix, std::vector<PropInfo>& out) {
  bson_t b = doc.View();
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &b)) return;
  literalDoc(iter, prefix, seen, out, nullptr, nullptr);
}

std::vector<PropInfo> findProps(const Docs& docs) { return Discovery().Run(docs); }

Result<bool> isDateType(const Context& ctx, Client& client, const std::string& db, const std::string& col,
                        const std::string& key) {
  bson_t filter = BSON_INITIALIZER;
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(&filter, key.c_str(), &cond);
  BSON_APPEND_INT32(&cond, "$type", 9);
  bson_append_document_end(&filter, &cond);

  bson_t options = BSON_INITIALIZER;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(&options, "projection", &projection);
  BSON_APPEND_INT32(&projection, key.c_str(), 1);
  bson_append_document_end(&options, &projection);
  BSON_APPEND_INT64(&options, "limit", 1);

  Result<Docs> found = client.Find(ctx, db, col, filter, &options);
  bson_destroy(&filter);
  bson_destroy(&options);
  if (!found.ok()) return found.error();
  return !found->empty();
}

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

std::string norm(const PropInfo& prop) {
  if (prop.kind != "date") return prop.name;
  if (prop.name == "timestamp" || prop.name == "time") return "aaa_" + prop.name;
  if (prop.name.find("time") != std::string::npos && prop.name.find('.') == std::string::npos) {
    return "aa_" + prop.name;
  }
  return "a_" + prop.name;
}

std::vector<size_t> byNameOrder(const std::vector<PropInfo>& props) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(props.size());
  for (size_t i = 0; i < props.size(); ++i) keys.emplace_back(norm(props[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  order.reserve(keys.size());
  for (auto& k : keys) order.push_back(k.second);
  return order;
}

void byName(std::vector<PropInfo>& props) {
  std::vector<PropInfo> sorted;
  sorted.reserve(props.size());
  for (size_t i : byNameOrder(props)) sorted.push_back(std::move(props[i]));
  props = std::move(sorted);
}

}  // namespace ombrel::mongo
