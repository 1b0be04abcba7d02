// Splits a request target ("/path?name=value&...") into its decoded path
// and its parameters, in order. Decoding is strict percent-decoding: "%XX"
// is the byte XX (any byte, zero included) and every other character stands
// for itself, "+" too, since the client escapes every byte but "." and the
// ASCII letters and digits. A "%" without two hexadecimal digits after it
// makes the target invalid.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace telod {

class QueryString {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  // False when the target holds a malformed escape; `bad` then is the
  // offending path or parameter as received.
  static bool split(const std::string& target, std::string& path, Params& params,
                    std::string& bad);

  // The decoding above, of one path or value: the client library's
  // TextUtil::percentDecode, the one percent-decoder of the project.
  static bool decode(const std::string& text, std::string& decoded);
};

}  // namespace telod
