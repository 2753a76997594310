// The child list of a node of a key-path trie (column discovery and row
// filling both walk documents along one).
//
// Documents of one result nearly always share their shape, so the walk
// predicts that the next member of a document is the child that followed the
// previous member last time: a hit costs one comparison of the key bytes.
// A miss falls back to a scan (few children) or a hash lookup (many).
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel::mongo::convert_internal {

// Node must have a std::string member `key`.
// Keys are short: a plain loop beats a library call.
inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <class Node>
class Children {
 public:
  // The child with key, or nullptr. hint is the index the caller expects;
  // on a hit it is advanced past the child found.
  Node* Find(std::string_view key, size_t& hint) const {
    // The predicted child, inline: its key's bytes sit in the entry, one
    // load away, rather than behind the node and its string.
    if (hint < list_.size()) {
      const Entry& e = list_[hint];
      if (SameKey(std::string_view(e.key, e.size), key)) {
        ++hint;
        return e.node.get();
      }
    }
    return FindUnpredicted(key, hint);
  }

  // Appends a new child (the caller has checked that key is absent) and
  // returns it; hint is moved past it. The child's key must not change
  // afterwards.
  Node* Add(std::unique_ptr<Node> node, size_t& hint) {
    const std::string& key = node->key;
    list_.push_back(Entry{key.data(), key.size(), std::move(node)});
    size_t idx = list_.size() - 1;
    if (list_.size() > kScanLimit) {
      if (index_.empty()) {
        for (size_t i = 0; i < list_.size(); ++i) index_.emplace(list_[i].node->key, i);
      } else {
        index_.emplace(list_[idx].node->key, idx);
      }
    }
    hint = idx + 1;
    return list_[idx].node.get();
  }

  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  static constexpr size_t kScanLimit = 8;
  struct Entry {
    const char* key;  // the node's key (its string lives in the node, which never moves)
    size_t size;
    std::unique_ptr<Node> node;
  };

  [[gnu::noinline]] Node* FindUnpredicted(std::string_view key, size_t& hint) const {
    if (list_.size() <= kScanLimit) {
      for (size_t i = 0; i < list_.size(); ++i) {
        if (std::string_view(list_[i].key, list_[i].size) == key) {
          hint = i + 1;
          return list_[i].node.get();
        }
      }
      return nullptr;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    hint = it->second + 1;
    return list_[it->second].node.get();
  }

  std::vector<Entry> list_;
  // key (viewing the node's own string, stable behind the unique_ptr) -> index
  std::unordered_map<std::string_view, size_t> index_;
};

// True for a key that the fast walks cannot take as one path step: empty, or
// containing "." (then a column name no longer maps to one key path).
inline bool IrregularKey(const char* key, uint32_t len) {
  return len == 0 || std::memchr(key, '.', len) != nullptr;
}

}  // namespace ombrel::mongo::convert_internal
