// Who is asking: the client of one command as the caps on live instances
// and the guessing limit count it.
//
// A client with a verified identity is that identity, wherever it connects
// from; any other is its address: an IPv4 address, or the /64 network of an
// IPv6 address (one site's hosts, or one host's privacy addresses, share
// it), an IPv4-mapped IPv6 address ("::ffff:a.b.c.d") being the IPv4
// address it carries.
#pragma once

#include <string>

namespace telod {

struct Client {
  std::string identity;  // the verified subject (its owner's for a grid proxy); empty: none
  std::string address;   // the peer's numeric IP address; empty when unknown (in-process callers)

  // The text the client is counted under: "identity <subject>" or
  // "address <IPv4>" / "address <IPv6 prefix>/64"; also what the log shows.
  // An address that is not numeric is taken as it is.
  std::string key() const;
};

}  // namespace telod
