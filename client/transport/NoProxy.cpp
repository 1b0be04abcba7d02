/*
 * Walks the comma-separated list once and stops at the first entry that covers the host. The host
 * is lowercased, unbracketed and parsed as an address beforehand, so every entry meets the same
 * prepared forms.
 */
#include <zaminfo/transport/NoProxy.h>

#include <cctype>

#include <zaminfo/transport/ParsedURL.h>

namespace zam {
namespace info {

namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool entryCovers(const std::string& entry, const std::string& host,
                 const std::string& hostAddress) {
  if (entry == "*") return true;
  // An address host is compared by address bytes alone, so the suffix rule below cannot let 0.0.1
  // cover 10.0.0.1.
  if (!hostAddress.empty()) return ParsedURL::literalAddress(entry) == hostAddress;
  const std::string domain = entry[0] == '.' ? entry.substr(1) : entry;
  // A lone dot leaves no domain, which would otherwise match a host ending in a dot.
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool NoProxy::covers(const std::string& list, const std::string& host) {
  const std::string name = lowered(ParsedURL::unbracketed(host));
  if (name.empty()) return false;
  const std::string address = ParsedURL::literalAddress(name);
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string entry =
        lowered(trimmed(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start)));
    if (!entry.empty() && entryCovers(entry, name, address)) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

}  // namespace info
}  // namespace zam
