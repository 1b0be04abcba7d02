// TLS session resumption for the process's TLS context. No instances.
//
// A resumed handshake skips the whole verification of the server (chain,
// CRLs, signing policies, host name), so a kept session stands in for that
// verification and is offered again only while it still could not have come
// out differently:
// - it was made by a full handshake of the current context that passed
//   every check, for the same host (as written), port and client credential;
// - it is younger than the lifetime (10 minutes) and the server's chain has
//   not expired (no certificate of it is past its notAfter);
// - the CA directory itself, the CRL and signing policy files of the CAs of
//   the verified chain and the credential's files are unchanged since that
//   handshake (FileIdentity, checked at most once a second), and none of
//   them had changed in the two seconds before it;
// - neither flush (clear) nor a rebuilt context (contextBuilt) came since.
// The newest session a connection yields is kept (TLS 1.3 tickets arrive
// after the handshake, TLS 1.2 sessions at its end), one per host and port.
// A resumed connection still has its host name checked against the
// session's server certificate. After a failed handshake that offered a
// session, no session is offered to that host and port for the lifetime.
//
// Thread-safe: every operation takes the cache's own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zaminfo/common/APILogging.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zam {
namespace info {

class SSLSessionCache {
 public:
  static const APILogging cat;

  SSLSessionCache() = delete;

  // A new context was built with the CA directory and the credential in
  // these files: drops every kept session and makes context keep the
  // sessions of its connections from now on.
  static void contextBuilt(SSL_CTX* context, const std::string& caDirectory,
                           const std::vector<std::string>& credentialFiles);
  // Drops every kept session (the context is flushed). Failed hosts stay
  // refused for their time.
  static void clear();

  // Before SSL_connect of a connection to host and port, host as the
  // server's certificate names it (an address without brackets): offers
  // the kept session when it may still be trusted, and marks the connection
  // so that the sessions it yields are kept.
  static void offer(SSL* ssl, const std::string& host, uint16_t port);
  // After SSL_connect succeeded. A resumed handshake is logged and its
  // server certificate checked for the host name; false when that check
  // fails (the session is dropped and the host refused, as by failed): the
  // caller treats the handshake as failed.
  static bool connected(SSL* ssl);
  // After SSL_connect failed: if a session was offered, it is dropped and
  // no session is offered to that host and port for the lifetime.
  static void failed(SSL* ssl);

  // How long a session is offered after its full handshake, in seconds
  // (600 by default). Values that are not positive and finite set 0, which
  // offers none.
  static void setLifetime(double seconds);
  static double getLifetime();
};

}  // namespace info
}  // namespace zam
