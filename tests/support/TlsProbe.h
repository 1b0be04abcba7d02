// One GET over TLS to 127.0.0.1, with OpenSSL directly: the server's chain
// checked against a CA file, optionally a client certificate and key, and
// the protocol or TLS 1.2 suites a test wants to offer.
#pragma once

#include <cstdint>
#include <string>

#include "support/HttpProbe.h"

namespace servicetest {

struct TlsRequest {
  std::string caFile;       // the server must verify against this
  std::string certFile;     // client certificate chain (PEM); empty: none
  std::string keyFile;
  int maxVersion = 0;       // e.g. TLS1_2_VERSION; 0: the library's highest
  std::string tls12Suites;  // offered TLS 1.2 suites; empty: the defaults
  std::string session;      // a session to offer (DER, from TlsAnswer::session)
  std::string before;       // sent before the handshake (a balancer's PROXY header)
  std::string from;         // local address to connect from; "" for any
  std::string groups;       // key-exchange groups offered, in order; empty: the defaults
};

struct TlsAnswer {
  bool connected = false;   // the handshake succeeded
  std::string version;      // "TLSv1.3"...
  std::string cipher;
  HttpAnswer http;          // status 0 when no answer came
  bool resumed = false;     // the offered session was taken
  std::string session;      // the session after the answer (DER), to offer later
  std::string group;        // the key exchange's group ("x25519", "secp384r1"...)
  bool helloRetried = false;  // the server asked for another key share first
};

TlsAnswer tlsGet(uint16_t port, const std::string& target, const TlsRequest& request);

}  // namespace servicetest
