// The service's TLS server context: its certificate chain and key, TLS 1.3
// and, for TLS 1.2, only forward-secret AEAD suites (ECDHE with AES-GCM or
// ChaCha20-Poly1305) in the server's order; and, when a CA directory is
// given, the demand for a client certificate verified against that
// directory (hashed names, as `openssl rehash` makes them).
#pragma once

#include <string>

#include "OpenSslHandles.h"

namespace telod {

class ServerTlsContext {
 public:
  // chainPath: PEM, the server's certificate first, then its intermediates.
  // Throws TELOException naming the file and OpenSSL's reason on failure.
  ServerTlsContext(const std::string& chainPath, const std::string& keyPath,
                   const std::string& clientCaDir);

  // Owned by this object; valid while it lives.
  SSL_CTX* get() const { return ctx_.get(); }

  // The TLS 1.2 suites offered, in the order the server prefers them.
  static const char* const kTls12Suites;

 private:
  SslCtxPtr ctx_;
};

}  // namespace telod
