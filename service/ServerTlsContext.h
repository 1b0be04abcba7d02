// The service's TLS server context: its certificate chain and key, TLS 1.2
// or later, and, when a CA directory is given, the demand for a client
// certificate that OpenSSL's standard verification accepts against that
// directory (hashed names, as `openssl rehash` makes them).
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace telod {

class ServerTlsContext {
 public:
  // chainPath: PEM, the server's certificate first, then its intermediates.
  // Throws TELOException naming the file and OpenSSL's reason on failure.
  ServerTlsContext(const std::string& chainPath, const std::string& keyPath,
                   const std::string& clientCaDir);
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace telod
