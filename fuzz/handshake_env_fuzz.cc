// The handshake's environment inputs: the host's protocol versions and its
// client certificate PEM.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "process/autotls.h"
#include "process/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::runtime;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)NegotiateVersion(text, {2});
  (void)NegotiateVersion(text, {1, 2, 3});
  (void)ParseCertPool(text);
  return 0;
}
