#include "mongo/documents.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::mongo {
namespace {

// A document whose member "a" nests levels documents (or arrays) deep,
// padded so that the size shortcut does not decide.
std::string nested(int levels, bool arrays) {
  std::string s = R"({"pad": ")" + std::string(2000, 'x') + R"(", "a": )";
  for (int i = 0; i < levels; ++i) s += arrays ? "[" : R"({"b": )";
  s += "1";
  for (int i = 0; i < levels; ++i) s += arrays ? "]" : "}";
  return s + "}";
}

TEST(DocumentsTest, DepthLimit) {
  struct Case {
    int levels;
    bool arrays;
    int maxDepth;
    bool within;
  };
  const Case cases[] = {
      {0, false, 100, true},  {3, false, 3, true},   {4, false, 3, false},
      {3, true, 3, true},     {4, true, 3, false},   {90, false, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.arrays ? " arrays" : " documents"));
    std::string json = nested(c.levels, c.arrays);
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &err);
    ASSERT_NE(b, nullptr) << err.message;
    EXPECT_EQ(WithinDepth(bson_get_data(b), b->len, c.maxDepth), c.within);
    bson_destroy(b);
  }
}

// Beyond what the JSON reader builds: 5000 levels written directly, checked
// without recursion.
TEST(DocumentsTest, VeryDeepDocumentIsRefusedWithoutRecursion) {
  bson_t* docs[5001];
  docs[5000] = bson_new();
  BSON_APPEND_INT32(docs[5000], "v", 1);
  for (int i = 4999; i >= 0; --i) {
    docs[i] = bson_new();
    BSON_APPEND_DOCUMENT(docs[i], "d", docs[i + 1]);
    bson_destroy(docs[i + 1]);
  }
  EXPECT_FALSE(WithinDepth(bson_get_data(docs[0]), docs[0]->len));
  bson_destroy(docs[0]);
}

}  // namespace
}  // namespace ombrel::mongo
