// What the HTTP front end allows its clients and itself: the loops, the
// waits, the sizes of a request's head, the connections open at once, the
// drain, and the balancers trusted to name their clients.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace telod {

struct FrontEndLimits {
  int threads = 1;               // event loops
  int waitSeconds = 5;           // longest wait for one read or write
  int requestSeconds = 20;       // the whole request must arrive within this
  size_t requestLineBytes = 8192;  // a longer request line (CRLF aside) is answered 414
  size_t headerBytes = 32768;    // the header section after the request line, blank line included
  size_t fieldBytes = 8192;      // one header field (CRLF aside); a longer one is answered 431
  int maxConnections = 10000;
  // What the connection bound's log lines name as its source, so that an
  // operator knows which setting to raise.
  std::string connectionBound = "--max-connections";
  int drainSeconds = 5;          // stop(): requests in progress get this long
  // Numeric IPv4 or IPv6 addresses whose connections carry a PROXY
  // protocol header; an IPv4-mapped IPv6 peer matches its IPv4 address.
  std::vector<std::string> trustedProxies;
};

}  // namespace telod
