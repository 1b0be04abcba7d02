// The service's TLS server context: its certificate chain and key, TLS 1.3
// and, for TLS 1.2, only forward-secret AEAD suites (ECDHE with AES-GCM or
// ChaCha20-Poly1305) in the server's order.
//
// With a client CA directory, every client must present a certificate that
// the client library's own verification accepts against that directory
// (hashed names, as `openssl rehash` makes them): the same proxy rules, CRLs
// and signing policies the library applies to servers, so a legacy grid
// proxy signed by its owner is accepted. The client's identity is the
// subject of the first certificate of its verified chain that is not a
// proxy. Sessions are then resumed only within 10 minutes of their full
// handshake and while the directory's CRL files are unchanged (a change
// also makes new handshakes read the directory afresh); a resumed session
// keeps the identity of its full handshake.
//
// With a ticket key file, session tickets are made and read with that key
// instead of one drawn at random per process, so that replicas given the
// same file resume each other's sessions (a client's session survives the
// balancer). It is refused together with client checking: a verified
// client's session keeps its identity in this process's cache only.
//
// prepare() and clientIdentity() may be called from several threads.
#pragma once

#include <openssl/x509_vfy.h>

#include <chrono>
#include <mutex>
#include <string>

#include "common/OpenSslHandles.h"

namespace telod {

class ServerTlsContext {
 public:
  // chainPath: PEM, the server's certificate first, then its intermediates.
  // Throws TELOException naming the file and OpenSSL's reason on failure.
  // ticketKeyPath: empty, or a file of exactly kTicketKeyBytes random bytes
  // (`head -c 80 /dev/urandom`), readable by its owner only.
  ServerTlsContext(const std::string& chainPath, const std::string& keyPath,
                   const std::string& clientCaDir, const std::string& ticketKeyPath = "");
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  // Owned by this object; valid while it lives.
  SSL_CTX* get() const { return ctx_.get(); }

  // Before ssl's handshake: its verification store and session context.
  // False when they cannot be set (the connection should be dropped).
  bool prepare(SSL* ssl);
  // After ssl's handshake: the verified client's identity; empty without
  // client checking.
  std::string clientIdentity(SSL* ssl);

  // A ticket key: a 16-byte name, a 32-byte HMAC secret, a 32-byte AES key.
  static constexpr size_t kTicketKeyBytes = 80;

 private:
  // The CRL files' names, sizes and times, hashed; looked at once a second
  // at most. REQUIRES: mutex_ held.
  void refreshCrlState();

  SslCtxPtr ctx_;
  const std::string caDir_;  // empty: clients are not checked

  std::mutex mutex_;
  X509StorePtr store_;         // the verification store of new handshakes
  std::string crlState_;       // SHA-256 of the CRL files' state (32 bytes)
  std::chrono::steady_clock::time_point crlChecked_;
};

}  // namespace telod
