#include <zaminfo/tls/SSLCertVerifyCallback.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <zaminfo/tls/SSLUtils.h>

namespace zam {
namespace info {

int SSLCertVerifyCallback::main(X509_STORE_CTX* context, void* /*data*/) {
  // The issuer test cannot be set on a store context any more; it was put
  // on the context's certificate store when the TLS context was built, and
  // every handshake's store context starts with it.
  return X509_verify_cert(context);
}

int SSLCertVerifyCallback::checkIssued(X509_STORE_CTX* /*context*/, X509* certificate,
                                       X509* issuer) {
  const int result = X509_check_issued(issuer, certificate);
  if (result == X509_V_OK) return 1;
  if (result == X509_V_ERR_KEYUSAGE_NO_CERTSIGN && SSLUtils::isAProxyCertificate(certificate)) {
    return 1;
  }
  // The library no longer offers the flag that asked for issuer failures to
  // be reported through the verify callback, so a refusal is simply 0.
  return 0;
}

}  // namespace info
}  // namespace zam

extern "C" int SSLCertVerifyCallbackFunction(X509_STORE_CTX* context, void* data) {
  return zam::info::SSLCertVerifyCallback::main(context, data);
}
