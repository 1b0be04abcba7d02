// The chain check that the TLS context runs in place of the library's own
// entry into chain verification. No instances.
//
// checkIssued is the store's issuer test: a candidate issues a certificate
// when the library says so, and also when only the candidate's key usage
// forbids certificate signing and the certificate is a proxy, which its
// owner (an end-entity certificate) signs. The TLS context installs it on
// its certificate store; main then runs the library's chain verification,
// whose per-certificate verdicts go through SSLVerifyCallback::main.
#pragma once

#include <zaminfo/common/Export.h>

typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace zam {
namespace info {

class ZAMINFO_API SSLCertVerifyCallback {
 public:
  SSLCertVerifyCallback() = delete;

  static int main(X509_STORE_CTX* context, void* data);
  // 1 when issuer issued certificate, else 0.
  static int checkIssued(X509_STORE_CTX* context, X509* certificate, X509* issuer);
};

}  // namespace info
}  // namespace zam

// The entry handed to SSL_CTX_set_cert_verify_callback; forwards to
// SSLCertVerifyCallback::main.
extern "C" ZAMINFO_API int SSLCertVerifyCallbackFunction(X509_STORE_CTX* context, void* data);
