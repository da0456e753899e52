// Fuzz target: the configuration document from its bytes, as `vorn run` and `vorn check`
// load it minus the file read: ${NAME} expansion against a fixed environment, decoding under
// the reading rules, defaults and validation. Validation reads no referenced file, so any
// document can be fed.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/process.h"

using namespace vorn::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EnvLookup env = MapEnv({{"UPSTREAM", "http://127.0.0.1:9000"},
                                       {"SECRET", "s3cr3t-\"quoted\"\\-\xe2\x80\xa8"},
                                       {"PORT", "8080"},
                                       {"EMPTY", ""}});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto g = ParseGatewayEnv(in, env);
  (void)g;
  return 0;
}
