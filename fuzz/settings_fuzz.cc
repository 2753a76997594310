// The data source settings: the settings JSON, then (after a NUL byte) the
// secure settings as "key=value" lines, and the connection string built from
// them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mongo/client_internal.h"
#include "mongo/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::mongo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view json = in.substr(0, nul);
  SecureSettings secure;
  if (nul != std::string_view::npos) {
    std::string_view rest = in.substr(nul + 1);
    while (!rest.empty()) {
      size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) secure[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 1);
    }
  }
  auto settings = LoadSettingsFromParts(json, nul == std::string_view::npos ? nullptr : &secure, "uid-1");
  if (settings.ok()) (void)buildConnectionTarget(*settings);
  return 0;
}
