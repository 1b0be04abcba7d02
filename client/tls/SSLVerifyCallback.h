// The per-certificate verdict of a handshake's server verification, on top
// of the library's own checks. No instances.
//
// A TLS server may use the same checks for its clients' certificates: on a
// server's connection the host-name step is left out, and the CA directory
// (for signing policies) is the one set on the context's certificate store
// with setCADirectory, so that each server context carries its own and
// handshakes may run on several threads at once. Such a server may also
// let the library accept RFC 3820 proxies (X509_V_FLAG_ALLOW_PROXY_CERTS):
// they pass as the library judges them, and their owner is checked as the
// owner of a legacy proxy is. A client never accepts them from a server.
//
// A proxy certificate passes only as the server's own certificate and only
// when signed by its owner; every other certificate is checked against its
// issuer's CRL in the CA directory and, unless self-signed, against the
// issuer's signing policy. The server's own certificate (its owner's, when
// it is a proxy) must also name the host the client asked for. A failed
// check logs why, sets its error code in the store context and fails the
// handshake. None of these functions throws.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

#include <zaminfo/common/APILogging.h>

typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_store_st X509_STORE;

namespace zam {
namespace info {

class ZAMINFO_API SSLVerifyCallback {
 public:
  static const APILogging cat;

  SSLVerifyCallback() = delete;

  // The callback given to SSL_CTX_set_verify.
  static int main(int ok, X509_STORE_CTX* context);

  static bool proxyCertificateOk(X509* certificate, X509_STORE_CTX* context);
  static bool CRLCheckOk(X509* certificate, X509_STORE_CTX* context);
  static bool CRLValid(X509* certificate, X509_CRL* crl, X509_STORE_CTX* context);
  static bool CertificateNotRevoked(X509* certificate, X509_CRL* crl, X509_STORE_CTX* context);
  static bool signingPolicyCheckOk(X509* certificate, X509_STORE_CTX* context);

  // The host name the server's certificate must carry, for one connection.
  // The text must stay valid until the handshake is over. A connection
  // without one fails verification.
  static bool setExpectedHost(SSL* ssl, const char* host);

  // The CA directory of every verification through store's contexts, in
  // place of the process's client context's one. directory must outlive
  // the store's use. False when it cannot be attached.
  static bool setCADirectory(X509_STORE* store, const std::string* directory);

  // Whether the certificate names host: by its subjectAltName DNS or IP
  // entries or, without any, by a common name ("host/NAME" counts as NAME).
  static bool certificateNamesHost(X509* certificate, const std::string& host);

  // "*" matches any run of characters, "?" one; all else is literal.
  static bool subjectPatternMatches(const char* pattern, const char* subject);

 private:
  static bool acceptedForProxyOwner(X509_STORE_CTX* context);
  static bool serverNameOk(X509_STORE_CTX* context);
  // Whether the handshake is a server's, checking its client.
  static bool verifyingClient(X509_STORE_CTX* context);
  static const std::string& caDirectory(X509_STORE_CTX* context);
};

}  // namespace info
}  // namespace zam
