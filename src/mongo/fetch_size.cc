#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>

#include "mongo/client_internal.h"

namespace ombrel::mongo {

FetchSizer::FetchSizer(mongoc_cursor_t* cursor)
    : cursor_(cursor), active_(mongoc_cursor_get_batch_size(cursor) == 0) {}

void FetchSizer::Resize() {
  nextAt_ *= 2;
  const uint64_t mean = std::max<uint64_t>(bytes_ / seen_, 1);
  mongoc_cursor_set_batch_size(cursor_, static_cast<uint32_t>(std::max<uint64_t>(kFetchBatchBytes / mean, 1)));
}

size_t FetchSizer::Expected() const {
  uint32_t batch = mongoc_cursor_get_batch_size(cursor_);
  if (batch == 0) batch = kServerFirstBatch;
  const int64_t limit = mongoc_cursor_get_limit(cursor_);
  // The limit's magnitude (negative: a single batch), negated as unsigned:
  // a query may set any int64, the most negative one too.
  const uint64_t magnitude = limit < 0 ? 0 - static_cast<uint64_t>(limit) : static_cast<uint64_t>(limit);
  const uint64_t cap = limit == 0 ? UINT64_MAX : magnitude;
  return static_cast<size_t>(std::min<uint64_t>(batch, cap));
}

}  // namespace ombrel::mongo
