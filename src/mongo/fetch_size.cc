#include <mongoc/mongoc.h>

#include <algorithm>

#include "mongo/client_internal.h"

namespace ombrel::mongo {

FetchSizer::FetchSizer(mongoc_cursor_t* cursor)
    : cursor_(cursor), active_(mongoc_cursor_get_batch_size(cursor) == 0) {}

void FetchSizer::Resize() {
  nextAt_ *= 2;
  const uint64_t mean = std::max<uint64_t>(bytes_ / seen_, 1);
  mongoc_cursor_set_batch_size(cursor_, static_cast<uint32_t>(std::max<uint64_t>(kFetchBatchBytes / mean, 1)));
}

}  // namespace ombrel::mongo
