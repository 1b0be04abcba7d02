// telod's declaration predicate reader.
#include <cstdint>
#include <string>

#include "commands/PredicateParser.h"

// Parses the raw input bytes into fresh terms; the outcome is ignored, only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  telod::PredicateParser::Terms terms;
  telod::PredicateParser::parse(text, terms);
  return 0;
}
