/*
 * Cuts a request target at its first "?", its query at every "&" and each pair at its first "=".
 * Pieces are decoded only after the cuts, so "a%26b=1" names one parameter, "a&b".
 */
#include "commands/QueryString.h"

#include <zaminfo/common/TextUtil.h>

namespace telod {

bool QueryString::decode(const std::string& text, std::string& decoded) {
  return zam::info::TextUtil::percentDecode(text, decoded);
}

bool QueryString::split(const std::string& target, std::string& path, Params& params,
                        std::string& bad) {
  params.clear();
  const size_t mark = target.find('?');
  const std::string rawPath = target.substr(0, mark);
  if (!decode(rawPath, path)) {
    bad = rawPath;
    return false;
  }
  if (mark == std::string::npos) return true;
  const std::string query = target.substr(mark + 1);
  size_t start = 0;
  // After a trailing "&", start equals the size: substr then gives an empty pair, which is
  // skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      std::string name;
      std::string value;
      // Without "=", equals is npos: the whole pair is the name and the value stays empty.
      if (!decode(pair.substr(0, equals), name) ||
          (equals != std::string::npos && !decode(pair.substr(equals + 1), value))) {
        bad = pair;
        return false;
      }
      params.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return true;
}

}  // namespace telod
