// telod's request target reader: path and parameters, percent-decoded.
#include <cstdint>
#include <string>

#include "commands/QueryString.h"

// Runs the same bytes through split and, as a whole, through decode; results are ignored, so only
// crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  std::string path, bad, decoded;
  telod::QueryString::Params params;
  telod::QueryString::split(target, path, params, bad);
  telod::QueryString::decode(target, decoded);
  return 0;
}
