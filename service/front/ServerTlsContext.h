// The service's TLS server context: its certificate chain and key, TLS 1.3
// and, for TLS 1.2, only forward-secret AEAD suites (ECDHE with AES-GCM or
// ChaCha20-Poly1305) in the server's order.
//
// With a client CA directory, every client must present a certificate that
// the client library's own verification accepts against that directory
// (hashed names, as `openssl rehash` makes them): the same proxy rules, CRLs
// and signing policies the library applies to servers, so a legacy grid
// proxy signed by its owner is accepted; so is a chain of RFC 3820 proxies
// (proxyCertInfo), which the TLS library checks itself (name, issuer, path
// length constraints) and whose owner gets the CRL and signing policy
// checks. The client's identity is the subject of the first certificate of
// its verified chain that is not a proxy of either kind, so that a renewed
// proxy keeps its owner's identity. Sessions are then resumed only within
// 10 minutes of their full handshake and while the directory's CRL files
// are unchanged (a change also makes new handshakes read the directory
// afresh); a resumed session keeps the identity of its full handshake:
// every copy the TLS library makes of a session owns a copy of it.
//
// The key-exchange groups are the machine's OpenSSL configuration's unless
// given. A TLS 1.3 server takes the client's first key share whenever its
// own list holds that group, whatever the list's order; a list without it
// costs the client one more round trip (a HelloRetryRequest) before the
// first group of its own list that the server's holds.
//
// Refused handshakes are counted by reason, for a summary in the log.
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

#include <array>
#include <atomic>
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
  // (`head -c 80 /dev/urandom`), readable by its owner only. groups: the
  // key-exchange groups in OpenSSL's list syntax, or kSystemGroups to keep
  // those of the machine's OpenSSL configuration.
  ServerTlsContext(const std::string& chainPath, const std::string& keyPath,
                   const std::string& clientCaDir, const std::string& ticketKeyPath = "",
                   const std::string& groups = kSystemGroups);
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

  // After ssl's handshake failed in the TLS library with the queued error
  // code sslError (the first of the queue): counts it by its reason.
  void handshakeRefused(SSL* ssl, unsigned long sslError);
  // The refusals counted since the last summary, as a log line ("refused 3
  // TLS handshakes: no certificate 1, unknown CA 2"); false when none were
  // counted or, unless force, when the last summary is less than a second
  // old.
  bool refusalSummary(std::string& line, bool force);

  static constexpr const char* kSystemGroups = "system";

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

  // Refused handshakes since the last summary, by reason (the order of the
  // .cpp's table of reasons).
  static constexpr size_t kRefusalReasons = 6;
  std::array<std::atomic<long>, kRefusalReasons> refusals_{};
  std::atomic<long long> lastSummary_{0};  // steady clock, ms
};

}  // namespace telod
