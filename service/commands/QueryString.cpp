#include "commands/QueryString.h"

namespace telod {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool QueryString::decode(const std::string& text, std::string& decoded) {
  decoded.clear();
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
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
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      std::string name;
      std::string value;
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
