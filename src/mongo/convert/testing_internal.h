// Test helpers: result documents written as Extended JSON text.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mongo/documents.h"

namespace ombrel::mongo::testing {

// One document per text (relaxed or canonical Extended JSON).
inline Docs DocsOf(const std::vector<std::string>& jsons) {
  Docs docs;
  for (const std::string& j : jsons) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j.data()), static_cast<ssize_t>(j.size()), &err);
    if (!b) {
      ADD_FAILURE() << "bad test document " << j << ": " << err.message;
      continue;
    }
    docs.Append(b);
    bson_destroy(b);
  }
  return docs;
}

}  // namespace ombrel::mongo::testing
