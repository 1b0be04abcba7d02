// telod's INSERT statement reader.
#include <cstdint>
#include <string>

#include "commands/InsertParser.h"

// Parses the raw input bytes into a fresh statement; the outcome is ignored, only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  telod::InsertParser::Statement statement;
  telod::InsertParser::parse(text, statement);
  return 0;
}
