// The hosts that a no_proxy (or NO_PROXY) setting sends past the proxy.
//
// The setting is a comma-separated list, read without regard to case, with
// blanks around entries ignored. An entry is
//   *                   every host;
//   a host name         that name and every name below it (example.org
//                       covers example.org and www.example.org; a leading
//                       dot, .example.org, means the same);
//   an IP address       that address exactly (IPv6 with or without brackets,
//                       compared as addresses, so ::1 and 0::1 are one).
// Address ranges and ports are not understood: such an entry matches
// nothing. Stateless; safe from any thread.
#pragma once

#include <string>

namespace zam {
namespace info {

class NoProxy {
 public:
  NoProxy() = delete;

  // True when list names host (as a URL gives it, an IPv6 literal in
  // brackets or not).
  static bool covers(const std::string& list, const std::string& host);
};

}  // namespace info
}  // namespace zam
