// The readers of the JSON form of frames and of data responses. A frame that
// reads must write back, and what it writes must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encode/frame_json.h"
#include "model/response_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Frame frame;
  if (UnmarshalJSON(text, frame).ok()) {
    auto written = MarshalJSON(frame);
    Frame again;
    if (written.ok() && !UnmarshalJSON(*written, again).ok()) std::abort();
  }
  Frames frames;
  (void)UnmarshalJSON(text, frames);
  QueryDataResponse resp;
  if (UnmarshalJSON(text, resp).ok()) (void)MarshalJSON(resp);
  return 0;
}
