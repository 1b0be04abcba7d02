// The PROXY protocol header a balancer puts before the client's bytes:
// version 1, one text line of at most 107 bytes ("PROXY TCP4 SRC DST
// SPORT DPORT\r\n", TCP6, or UNKNOWN), or version 2, a 16-byte binary
// header and its length of addresses and TLVs (skipped).
#pragma once

#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

namespace telod {

struct ProxyHeader {
  enum class Status { NeedMore, Done, Bad };
  Status status = Status::NeedMore;
  size_t length = 0;       // Done: the header's bytes
  bool local = false;      // Done: no client named (a balancer's own check)
  bool absent = false;     // Bad: the bytes are not a PROXY header at all
  boost::asio::ip::tcp::endpoint source;  // Done and not local: the client
  const char* why = "";    // Bad: for the log

  // The header at the start of data (size bytes so far, at least one).
  // NeedMore while what came is the beginning of one, which is bounded:
  // both versions are decided within 16 + 2048 bytes. Never throws.
  static ProxyHeader parse(const char* data, size_t size);
};

}  // namespace telod
